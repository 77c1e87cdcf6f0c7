/*
 * Runs encoded audio held in memory through decoding and analysis and checks the columns, the
 * error texts and the log lines that come out. Most tests make a signal with sox, FFmpeg or a
 * hand-written WAV and pass it to the analyse helper, which also demands that thread count and
 * block size leave the result unchanged. Expected values come from the signal itself, from
 * analysing the exact samples directly, or from a WAV of the same sound. Tests that need their own
 * options or count log lines call the generator directly.
 */
#include "waveform/generate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <stdexcept>

#include "audio_files.h"
#include "rt/bytes.h"
#include "support/log_capture.h"
#include "waveform/decoder_flag.h"

namespace waveform {
namespace {

using waveform_test::encode;
using waveform_test::float_wav;
using waveform_test::read_bytes;
using waveform_test::scratch_dir;
using waveform_test::sox_signal;

// The colour expected of a column without any signal, which goes with both peaks at 0.
constexpr Rgb kGrey{48, 48, 48};

// Analyses the bytes with one thread, with several on tiny blocks and with the
// pool's default, and checks that all three give the same bytes.
std::expected<WaveformData, std::string> analyse(const std::vector<std::uint8_t>& bytes,
                                                 const std::string& name) {
  GenerateOptions one, many, pool;
  // The first number is the thread count, the second the block size. Blocks of 7 are far smaller
  // than a column of 124 samples, so columns are spread over many blocks and a mistake at a block
  // edge shows up as different bytes.
  one.analysis = {1, 2048};
  many.analysis = {4, 7};
  pool.analysis = {0, 2048};
  auto a = generate_from_bytes(bytes, name, one);
  auto b = generate_from_bytes(bytes, name, many);
  auto c = generate_from_bytes(bytes, name, pool);
  // Success must not depend on the threading either: without these two checks, a run that fails
  // alone would skip both comparisons below.
  EXPECT_EQ(a.has_value(), b.has_value());
  EXPECT_EQ(a.has_value(), c.has_value());
  if (a && b && c) {
    EXPECT_EQ(write_binary(*a), write_binary(*b)) << name;
    EXPECT_EQ(write_binary(*a), write_binary(*c)) << name;
  } else if (!a && !b && !c) {
    EXPECT_EQ(a.error(), b.error());
  }
  return a;
}

// The file name goes along because its extension serves as a hint for probing the format.
std::expected<WaveformData, std::string> analyse_file(const std::filesystem::path& p) {
  return analyse(read_bytes(p), p.filename().string());
}

// The largest difference in any one channel, so a tolerance of 8 bounds red, green and blue
// separately: (10, 250, 4) against (0, 255, 0) is 10 apart and fails.
int channel_distance(Rgb a, Rgb b) {
  return std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
}

// Any format not listed here counts as lossy and gets the wider tolerances, so a new lossless
// format has to be added.
bool lossy(const std::string& format) { return format != "wav" && format != "flac" && format != "aiff"; }

// --- Signals with known answers -------------------------------------------

struct ToneCase {
  double frequency;
  std::uint32_t rate;
  const char* format;
  Rgb colour;
};

class KnownTones : public testing::TestWithParam<ToneCase> {};

TEST_P(KnownTones, ColourAndPeaks) {
  const auto& c = GetParam();
  // Frequency and rate are both part of the name, so that no two different signals share one.
  const std::string name =
      "sine" + std::to_string(static_cast<int>(c.frequency)) + "_" + std::to_string(c.rate);
  const auto wav = sox_signal(name, "sine " + std::to_string(c.frequency), c.rate, 2.0, 0.5);
  const auto result = analyse_file(encode(wav, c.format));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->sample_rate, c.rate);
  const std::size_t n = result->column_count;
  // Two seconds at 44100 Hz are 88200 samples, or 711.3 columns, rounded up to 712; one column of
  // slack covers the rounding. Lossy formats may add padding, and 30 columns allow for 3720
  // samples of it.
  ASSERT_NEAR(static_cast<double>(n), 2.0 * c.rate / 124.0, lossy(c.format) ? 30.0 : 1.0);
  // Lossy encoders smear the first and last frames; skip their delay.
  const std::size_t skip = lossy(c.format) ? 40 : 0;
  // The bound is written as a sum because n is unsigned: n - skip would wrap to a huge number if n
  // were smaller than skip.
  for (std::size_t i = skip; i + skip < n; ++i) {
    const Rgb got = result->colors[i];
    if (lossy(c.format)) {
      ASSERT_LE(channel_distance(got, c.colour), 8) << "column " << i;
    } else {
      ASSERT_EQ(got, c.colour) << "column " << i;
    }
  }
  // Amplitude 0.5 peaks at 63.5, which the samples of the lower tones reach
  // (at 8 kHz they fall on fixed phases below the crest).
  if (c.frequency <= 1000) {
    // Peaks hold two values per column, the lowest and then the highest, so skipping a column
    // means skipping two entries.
    const auto [lo, hi] =
        std::minmax_element(result->peaks.begin() + 2 * skip, result->peaks.end() - 2 * skip);
    EXPECT_NEAR(*lo, -63.5, lossy(c.format) ? 3 : 1);
    EXPECT_NEAR(*hi, 63.5, lossy(c.format) ? 3 : 1);
  }
}

// Eight formats, two rates and three tones make 48 cases. Each tone lies in one band only, low,
// middle or high, and so gives pure red, green or blue.
std::vector<ToneCase> tone_cases() {
  std::vector<ToneCase> v;
  for (const char* f : {"wav", "flac", "aiff", "mp3", "m4a", "aac", "ogg", "webm"})
    for (std::uint32_t rate : {44100u, 48000u}) {
      v.push_back({100, rate, f, {255, 0, 0}});
      v.push_back({1000, rate, f, {0, 255, 0}});
      v.push_back({8000, rate, f, {0, 0, 255}});
    }
  return v;
}

INSTANTIATE_TEST_SUITE_P(Formats, KnownTones, testing::ValuesIn(tone_cases()));

// A constant signal has the same lowest and highest sample, so both peaks of a column are equal.
// The scale is symmetric: -1 gives -127, not -128. A 16-bit file holds at most 32767 / 32768,
// which times 127 is 126.996 and still rounds to 127.
TEST(GenerateFromBytes, FullScaleDcGivesFullPeaks) {
  for (const auto& [expr, peak] : {std::pair{"1", 127}, std::pair{"-1", -127}}) {
    const auto p = scratch_dir() / (std::string("dc") + expr + ".wav");
    waveform_test::run(std::string("ffmpeg -nostdin -loglevel error -y -f lavfi -i aevalsrc=") + expr +
                       ":s=44100:d=0.5 -c:a pcm_s16le '" + p.string() + "'");
    const auto result = analyse_file(p);
    ASSERT_TRUE(result) << result.error();
    for (std::size_t i = 0; i < result->column_count; ++i) {
      ASSERT_EQ(result->peaks[2 * i], peak) << i;
      ASSERT_EQ(result->peaks[2 * i + 1], peak) << i;
    }
  }
}

// The channels are each other's negative, so their mean is zero throughout. Taking just one
// channel, or mixing after the peaks are found, would show a green tone or peaks near 63 instead.
TEST(GenerateFromBytes, OppositeStereoChannelsMixToGreySilence) {
  const auto p = scratch_dir() / "opposite.wav";
  waveform_test::run(
      "ffmpeg -nostdin -loglevel error -y -f lavfi -i "
      "'aevalsrc=0.5*sin(2*PI*1000*t)|-0.5*sin(2*PI*1000*t):s=44100:d=1' -c:a pcm_s16le '" +
      p.string() + "'");
  const auto result = analyse_file(p);
  ASSERT_TRUE(result) << result.error();
  // One second gives 356 columns; without this check a nearly empty result would pass the loop
  // below unnoticed.
  ASSERT_GT(result->column_count, 300u);
  for (std::size_t i = 0; i < result->column_count; ++i) {
    ASSERT_EQ(result->colors[i], kGrey) << i;
    ASSERT_EQ(result->peaks[2 * i], 0) << i;
    ASSERT_EQ(result->peaks[2 * i + 1], 0) << i;
  }
}

// Exact samples through a float WAV: the decode must hand over precisely the
// mean of the channels, so the result equals the analysis of that mean.
struct MixCase {
  unsigned channels;
  std::size_t frames;
};

class ExactMix : public testing::TestWithParam<MixCase> {};

TEST_P(ExactMix, EqualsAnalysisOfTheChannelMean) {
  const auto [channels, frames] = GetParam();
  // The seed comes from the case, so each case has its own samples and a failure repeats on the
  // next run.
  std::mt19937 rng(static_cast<unsigned>(channels * 7919 + frames));
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> interleaved(channels * frames);
  std::vector<double> mono(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    double sum = 0;
    for (unsigned ch = 0; ch < channels; ++ch) {
      // Each channel gets its own level, from 1 / channels up to full scale, so a channel that is
      // left out or weighted differently changes the mean.
      const float v = u(rng) * (ch + 1) / static_cast<float>(channels);
      interleaved[f * channels + ch] = v;
      sum += v;
    }
    mono[f] = sum / channels;
  }
  const auto result = analyse(float_wav(interleaved, channels, 44100), "exact.wav");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(write_binary(*result), write_binary(build_waveform_data(mono, 44100)));
  // A last column that is only partly filled still counts: 1 frame gives 1 column, and 1000 frames
  // give 8.06, so 9.
  EXPECT_EQ(result->column_count, (frames + 123) / 124);
}

INSTANTIATE_TEST_SUITE_P(ChannelsAndLengths, ExactMix,
                         testing::Values(MixCase{1, 1}, MixCase{1, 1000}, MixCase{1, 1025}, MixCase{2, 1000},
                                         MixCase{2, 44100}, MixCase{6, 1025}, MixCase{6, 20000}));

TEST(GenerateFromBytes, SixChannelsAreTheMeanOfSix) {
  // DC per channel 1, 1, 1, -1, 0, 0.5: the mean 2.5 / 6 gives the peak 52.9 → 53.
  std::vector<float> frames;
  // All six channels must weigh the same. Leaving out the one at -1, for example, would give 3.5 /
  // 5 and a peak of 89.
  for (int i = 0; i < 4000; ++i) frames.insert(frames.end(), {1.0f, 1.0f, 1.0f, -1.0f, 0.0f, 0.5f});
  const auto result = analyse(float_wav(frames, 6, 48000), "six.wav");
  ASSERT_TRUE(result) << result.error();
  for (std::size_t i = 0; i < result->column_count; ++i) {
    ASSERT_EQ(result->peaks[2 * i], 53);
    ASSERT_EQ(result->peaks[2 * i + 1], 53);
  }
}

TEST(GenerateFromBytes, NonFiniteSamplesCountAsSilence) {
  std::vector<float> samples(20000);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] =
        0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 1000 * static_cast<double>(i) / 44100));
  // Copied before the bad samples are planted, so the expected signal differs from the clean one
  // only in the two zeros set below.
  std::vector<double> expected(samples.begin(), samples.end());
  samples[5000] = std::numeric_limits<float>::quiet_NaN();
  samples[9000] = std::numeric_limits<float>::infinity();
  expected[5000] = expected[9000] = 0.0;
  const auto result = analyse(float_wav(samples, 1, 44100), "nan.wav");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(write_binary(*result), write_binary(build_waveform_data(expected, 44100)));
  // The last column lies far behind both bad samples, which fall in columns 40 and 72. It is still
  // pure green, so a NaN does not spread into the rest of the track.
  EXPECT_EQ(result->colors.back(), (Rgb{0, 255, 0}));
}

// --- Lossy formats against the WAV of the same signal -----------------------

class LossyAgainstWav : public testing::TestWithParam<const char*> {};

// All three tones are multiples of 490 Hz (2, 15 and 5 times), and 44100 / 490 is the period of 90
// samples, shorter than a column's 124.
TEST_P(LossyAgainstWav, PeaksAndColoursWithinTolerance) {
  // The signal repeats every 90 samples, so every column holds a whole period
  // and its extremes do not depend on where an encoder delay that the
  // container does not state (ADTS) puts the column boundaries.
  const auto wav = scratch_dir() / "mixture.wav";
  // The cases of this suite share one reference file; whichever runs first makes it.
  if (!std::filesystem::exists(wav))
    waveform_test::run(
        "ffmpeg -nostdin -loglevel error -y -f lavfi -i "
        "'aevalsrc=0.35*sin(2*PI*980*t)+0.1*sin(2*PI*7350*t)+0.05*sin(2*PI*2450*t):s=44100:d=5' -c:a "
        "pcm_s16le '" +
        wav.string() + "'");
  const auto reference = analyse_file(wav);
  const auto result = analyse_file(encode(wav, GetParam()));
  ASSERT_TRUE(reference) << reference.error();
  ASSERT_TRUE(result) << result.error();
  const std::size_t skip = 40;
  const std::size_t n = std::min(reference->column_count, result->column_count);
  // Five seconds give about 1779 columns. Requiring more than 1080 means that at least 1000 are
  // compared after 40 are skipped at each end.
  ASSERT_GT(n, 2 * skip + 1000);
  for (std::size_t i = skip; i + skip < n; ++i) {
    ASSERT_LE(channel_distance(result->colors[i], reference->colors[i]), 8) << "column " << i;
    ASSERT_NEAR(result->peaks[2 * i], reference->peaks[2 * i], 2) << "column " << i;
    ASSERT_NEAR(result->peaks[2 * i + 1], reference->peaks[2 * i + 1], 2) << "column " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, LossyAgainstWav, testing::Values("mp3", "m4a", "aac", "ogg", "webm"));

// --- Damaged input -----------------------------------------------------------

struct DamageCase {
  const char* format;
  double cut;  // keep this share of the file; 1 = all, with a damaged stretch mid-file
};

class DamagedInput : public testing::TestWithParam<DamageCase> {};

// Damage must cost only the audio it touches: the call still succeeds, with a column count in
// proportion to what is left. Ten seconds make 3557 columns when undamaged.
TEST_P(DamagedInput, DecodesWhatCanBeDecoded) {
  const auto [format, cut] = GetParam();
  const auto wav = sox_signal("long1k", "sine 1000", 44100, 10.0, 0.5);
  auto bytes = read_bytes(encode(wav, format));
  const std::string name = std::string("damaged.") + format;
  const std::size_t full_columns = (441000 + 123) / 124;
  if (cut >= 1.0) {
    std::mt19937 rng(7);
    // Overwrites 1500 bytes from the middle on and leaves the length alone. The file must be at
    // least 3000 bytes long, or the loop would run past its end.
    for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 1500; ++i)
      bytes[i] = static_cast<std::uint8_t>(rng());
  } else {
    // Only the tail goes, so a header that states a length still states the full one, and the
    // decoder has to make do with the bytes that are there.
    bytes.resize(static_cast<std::size_t>(static_cast<double>(bytes.size()) * cut));
  }
  const auto result = analyse(bytes, name);
  ASSERT_TRUE(result) << result.error();
  const auto columns = static_cast<double>(result->column_count);
  if (cut >= 1.0) {
    // Past the damage, though a demuxer may drop more than the damaged bytes
    // (Ogg loses the pages whose checksums fail).
    EXPECT_GT(columns, full_columns * 0.6);
    EXPECT_LT(columns, full_columns * 1.02);
  } else {
    // For half a file this expects 1778.5 columns, give or take 213, since half the bytes of a
    // compressed file are not exactly half the time.
    EXPECT_NEAR(columns, full_columns * cut, full_columns * 0.06);
  }
  // Away from the damage, the tone is still there.
  EXPECT_LE(channel_distance(result->colors[100], Rgb{0, 255, 0}), 8);
  // Counted from the end, this column lies behind the damaged middle of a whole file, and ahead of
  // the broken last frame of a cut one.
  EXPECT_LE(channel_distance(result->colors[result->column_count - 100], Rgb{0, 255, 0}), 8);
}

INSTANTIATE_TEST_SUITE_P(Formats, DamagedInput,
                         testing::Values(DamageCase{"mp3", 1.0}, DamageCase{"flac", 1.0},
                                         DamageCase{"ogg", 1.0}, DamageCase{"mp3", 0.5},
                                         DamageCase{"flac", 0.5}, DamageCase{"wav", 0.5},
                                         DamageCase{"aac", 0.5}));

TEST(GenerateFromBytes, DataThatIsNoAudioIsAProbeError) {
  std::mt19937 rng(3);
  std::vector<std::uint8_t> noise(20000);
  for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
  // The names cover an extension that says nothing, none at all, one that promises MP3, and a dot
  // that belongs to the directory rather than the file.
  for (const char* name : {"noise.bin", "noise", "noise.mp3", "dir.v2/noise"}) {
    const auto result = analyse(noise, name);
    ASSERT_FALSE(result) << name;
    EXPECT_TRUE(result.error().starts_with("probe error: ")) << result.error();
  }
  const auto empty = analyse({}, "empty.wav");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().starts_with("probe error: ")) << empty.error();
}

// Three inputs get past probing and fail at successive stages: no audio track, no decoder for the
// track, and no samples from the decoder. Each has its own error text.
TEST(GenerateFromBytes, TracksThatCannotBeDecodedSayWhy) {
  const auto video = scratch_dir() / "video.mkv";
  waveform_test::run("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=d=1:s=64x48 -c:v ffv1 '" +
                     video.string() + "'");
  const auto no_audio = analyse(read_bytes(video), "video.mkv");
  ASSERT_FALSE(no_audio);
  EXPECT_EQ(no_audio.error(), "not an audio track");

  // A WAV whose format tag names no codec FFmpeg knows.
  rt::ByteWriter w;
  // The RIFF size counts what follows it: 4 bytes for WAVE, 24 for the format chunk with its
  // header, 8 for the data header and 800 of samples.
  w.text("RIFF").le32(4 + 24 + 8 + 800).text("WAVE");
  // Apart from the tag, the fields agree with each other (44100 frames of 2 bytes are 88200 bytes
  // a second), so the tag alone can cause the error.
  w.text("fmt ").le32(16).le16(0x7777).le16(1).le32(44100).le32(88200).le16(2).le16(16);
  w.text("data").le32(800).zeros(800);
  const auto unknown = analyse(w.take(), "odd.wav");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().starts_with("codec error: ")) << unknown.error();

  // A header with no samples after it.
  const auto empty = analyse(float_wav({}, 1, 44100), "empty.wav");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "no audio samples decoded");
}

TEST(GenerateFromBytes, ANameWithoutADotProbesByContent) {
  const auto wav = sox_signal("sine1000_44100", "sine 1000", 44100, 2.0, 0.5);
  for (const char* format : {"wav", "mp3", "flac"}) {
    const auto bytes = read_bytes(encode(wav, format));
    const auto hinted = analyse(bytes, std::string("track.") + format);
    const auto plain = analyse(bytes, "track");
    ASSERT_TRUE(hinted) << hinted.error();
    ASSERT_TRUE(plain) << plain.error();
    // The extension is only a hint: with it or without it, the same bytes must give the same
    // waveform.
    EXPECT_EQ(write_binary(*hinted), write_binary(*plain)) << format;
  }
}

TEST(GenerateFromBytes, ListsAndPlaylistsOpenNothing) {
  // The target is a real file that decodes, so a list that was followed would yield a waveform and
  // fail the test, which a missing target could not show.
  const auto wav = sox_signal("sine1000_44100", "sine 1000", 44100, 2.0, 0.5);
  const std::string target = wav.string();
  const struct {
    std::string name;
    std::string text;
  } cases[] = {
      {"list.ffconcat", "ffconcat version 1.0\nfile '" + target + "'\n"},
      {"list.wav", "ffconcat version 1.0\nfile '" + target + "'\n"},
      {"play.m3u8",
       "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\nfile://" + target + "\n#EXT-X-ENDLIST\n"},
      {"play.m3u", "#EXTM3U\n#EXTINF:2,x\n" + target + "\n"},
      {"x.sdp", "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=x\nc=IN IP4 127.0.0.1\nt=0 0\nm=audio 5004 RTP/AVP 0\n"},
  };
  for (const auto& c : cases) {
    const auto result = analyse(std::vector<std::uint8_t>(c.text.begin(), c.text.end()), c.name);
    ASSERT_FALSE(result) << c.name;
    // The refusal has to come from probing, before any entry is opened, whether the extension
    // admits to a list or claims to be a WAV.
    EXPECT_TRUE(result.error().starts_with("probe error: ")) << c.name << ": " << result.error();
  }
}

// --- Decoder faults and the timing line --------------------------------------

TEST(GenerateFromBytes, AFaultInTheDecoderBecomesTheCrashText) {
  const auto bytes = float_wav(std::vector<float>(5000, 0.25f), 1, 44100);
  bool flag_inside = false;
  GenerateOptions options;
  // The hook runs while the decoder is active, so an exception thrown from it takes the path of a
  // decoder fault. The flag is read first, because nothing after the throw runs.
  options.inside_decoder = [&] {
    flag_inside = IN_DECODER;
    throw std::runtime_error("boom");
  };
  const auto result = generate_from_bytes(bytes, "dir/a \"b\".wav", options);
  ASSERT_FALSE(result);
  // The name is quoted whole, directory included, with the quotes inside it escaped.
  EXPECT_EQ(result.error(), R"(audio decoder crashed on "dir/a \"b\".wav": boom)");
  EXPECT_TRUE(flag_inside);
  // The flag must be cleared even when the decoder is left by an exception, or later code would
  // still count as being inside it.
  EXPECT_FALSE(IN_DECODER);

  // An int carries no message, so the text ends right after the colon, but it must be caught all
  // the same.
  options.inside_decoder = [] { throw 42; };
  const auto silent = generate_from_bytes(bytes, "t.wav", options);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), R"(audio decoder crashed on "t.wav": )");
  EXPECT_FALSE(IN_DECODER);
}

TEST(GenerateFromBytes, LogsOneTimingLine) {
  test_support::LogCapture logs;
  // Called directly, since the analyse helper generates three times and would log three lines.
  const auto result = generate_from_bytes(float_wav(std::vector<float>(3000, 0.1f), 1, 44100), "t.wav");
  ASSERT_TRUE(result) << result.error();
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].target, "VelmaridonBridge::waveform");
  EXPECT_EQ(lines[0].level, spdlog::level::info);
  // The durations differ from run to run, so only the fixed text around them and the sample count
  // are compared.
  EXPECT_TRUE(lines[0].text.starts_with("[WFM] generate_from_bytes: decode ")) << lines[0].text;
  EXPECT_TRUE(lines[0].text.ends_with(" (3000 samples)")) << lines[0].text;
  EXPECT_NE(lines[0].text.find(", build "), std::string::npos);
}

// The analysis stops at ten hours of audio whatever the sample rate. At a
// rate of a few hertz ten hours are a few ten thousand samples, so the
// production cap itself is reached quickly; a track cut there says so at WARN.
TEST(GenerateFromBytes, StopsAtTenHoursWhateverTheSampleRate) {
  constexpr std::size_t kTenHours = 10 * 3600;
  const struct {
    std::uint32_t rate;
    std::size_t frames;
    // Samples expected to reach the analysis: rate times 36000 at most, or all the frames of a
    // shorter track.
    std::size_t analysed;
    bool cut;
  } cases[] = {
      {1, kTenHours + 500, kTenHours, true},
      {3, 3 * kTenHours + 7, 3 * kTenHours, true},
      {2, 2 * kTenHours, 2 * kTenHours, false},  // exactly ten hours: nothing is cut
      {4, 1000, 1000, false},
  };
  for (const auto& c : cases) {
    test_support::LogCapture logs;
    GenerateOptions one;
    one.analysis.threads = 1;
    const auto result =
        generate_from_bytes(float_wav(std::vector<float>(c.frames, 0.25f), 1, c.rate), "long.wav", one);
    ASSERT_TRUE(result) << result.error();
    // At 3 Hz the cap is 108000 samples, which make 870.97 columns and so 871; the 7 frames beyond
    // it leave no trace.
    EXPECT_EQ(result->column_count, (c.analysed + kSamplesPerColumn - 1) / kSamplesPerColumn) << c.rate;
    // The opening bracket is part of the search, so that a longer number with the same ending does
    // not match.
    EXPECT_TRUE(logs.contains("(" + std::to_string(c.analysed) + " samples)")) << c.rate;
    std::size_t warnings = 0;
    for (const auto& line : logs.lines()) {
      if (line.level != spdlog::level::warn) continue;
      ++warnings;
      EXPECT_NE(line.text.find("\"long.wav\""), std::string::npos) << line.text;
      EXPECT_NE(line.text.find("10 hours"), std::string::npos) << line.text;
    }
    // A track of exactly ten hours analyses as many samples as one that was cut, so the count
    // alone cannot decide on the warning; there must have been more audio to come.
    EXPECT_EQ(warnings, c.cut ? 1u : 0u) << c.rate;
  }
}

// The unit is the largest one that gives at least 1, and the fraction keeps every digit but
// trailing zeros: 812500000 ns is 812.5ms, while one nanosecond over a second needs all nine
// places. Zero falls through to nanoseconds.
TEST(FormatDuration, LargestWholeUnit) {
  using std::chrono::nanoseconds;
  const struct {
    std::int64_t ns;
    const char* text;
  } cases[] = {
      {2'413'000'000, "2.413s"},       {812'500'000, "812.5ms"}, {950'000, "950µs"}, {1'000'000'000, "1s"},
      {1'000'000'001, "1.000000001s"}, {999, "999ns"},           {0, "0ns"},         {1'500, "1.5µs"}};
  for (const auto& c : cases) EXPECT_EQ(format_duration(nanoseconds(c.ns)), c.text);
}

}  // namespace
}  // namespace waveform
