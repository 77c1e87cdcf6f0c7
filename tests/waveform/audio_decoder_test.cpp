#include "waveform/audio_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "audio_files.h"
#include "rt/bytes.h"

namespace waveform {
namespace {

TEST(FileExtension, TextAfterTheLastDotOfTheLastComponent) {
  const struct {
    const char* name;
    const char* ext;
  } cases[] = {{"track.mp3", "mp3"},    {"a.b.flac", "flac"}, {"track", ""},         {"dir.v2/track", ""},
               {"/Music/x.M4A", "M4A"}, {"trailing.", ""},    {".hidden", "hidden"}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(file_extension(c.name), c.ext) << c.name;
}

TEST(AudioDecoder, ReportsTheTrackAndStopsAtTheSampleCap) {
  std::vector<float> frames(2 * 3000, 0.5f);
  const auto wav = waveform_test::float_wav(frames, 2, 22050);
  auto decoder = AudioDecoder::open(wav, "x.wav");
  ASSERT_TRUE(decoder) << decoder.error();
  EXPECT_EQ((*decoder)->sample_rate(), 22050u);
  EXPECT_EQ((*decoder)->channels(), 2u);
  std::size_t seen = 0;
  EXPECT_EQ((*decoder)->decode([&](std::span<const double> mono) { seen += mono.size(); }, 1000), 1000u);
  EXPECT_EQ(seen, 1000u);
}

// Runs of packets a few times a seam's 4096 bytes, so that seconds of audio
// make many of them.
constexpr std::size_t kRunBytes = 32 * 1024;
constexpr std::size_t kRunSamples = 64 * 1024;

struct Decoded {
  std::vector<double> mono;
  std::size_t count = 0;
  bool cut = false;
  std::size_t landed = 0;  // runs committed at the index they were analysed for
};

// Keeps the samples, and has every run of the pool "analysed" ahead, as the
// waveform analysis does, so that runs come back through commit_run.
class KeepingSink final : public MonoSink {
 public:
  explicit KeepingSink(Decoded& d) : d_(d) {}
  std::span<double> prepare(std::size_t n) override {
    room_.resize(n);
    return room_;
  }
  void commit(std::size_t n) override { d_.mono.insert(d_.mono.end(), room_.begin(), room_.begin() + n); }
  void analyse_run(std::span<const double> samples, std::size_t,
                   std::vector<ColumnRecord>& columns) const override {
    columns.assign(samples.empty() ? 0 : 1, ColumnRecord{});
  }
  void commit_run(std::span<const double> samples, std::size_t at, std::span<const ColumnRecord>) override {
    if (at == d_.mono.size()) ++d_.landed;
    d_.mono.insert(d_.mono.end(), samples.begin(), samples.end());
  }

 private:
  Decoded& d_;
  std::vector<double> room_;
};

Decoded decode_with(const std::vector<std::uint8_t>& bytes, const char* name, unsigned threads,
                    std::optional<std::size_t> limit, std::size_t pre_roll = 16) {
  auto decoder = AudioDecoder::open(bytes, name);
  EXPECT_TRUE(decoder) << decoder.error();
  if (!decoder) return {};
  (*decoder)->set_threads(threads);
  (*decoder)->set_pre_roll(pre_roll, pre_roll == 0 ? 0 : 4096);
  (*decoder)->set_run_size(kRunBytes, kRunSamples);
  Decoded d;
  KeepingSink keep(d);
  d.count = limit ? (*decoder)->decode(keep, *limit) : (*decoder)->decode(keep);
  d.cut = (*decoder)->cut_at_limit();
  return d;
}

bool same_samples(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// A PCM WAV (format 1) or float WAV (format 3) whose data chunk holds `data`
// as it is, whole frames or not.
std::vector<std::uint8_t> pcm_wav(std::uint16_t format, std::uint16_t bits, std::uint16_t channels,
                                  const std::vector<std::uint8_t>& data) {
  const auto size = static_cast<std::uint32_t>(data.size());
  const std::uint16_t align = static_cast<std::uint16_t>(channels * bits / 8);
  rt::ByteWriter w;
  w.text("RIFF").le32(4 + 8 + 16 + 8 + size + (size & 1)).text("WAVE");
  w.text("fmt ").le32(16).le16(format).le16(channels).le32(44100).le32(44100u * align).le16(align).le16(bits);
  w.text("data").le32(size);
  std::vector<std::uint8_t> out = w.take();
  out.insert(out.end(), data.begin(), data.end());
  if (size & 1) out.push_back(0);
  return out;
}

// The mono samples the definition gives for little-endian PCM bytes: each
// whole frame's samples as 32-bit float, summed in channel order and divided
// by the channel count; a trailing part of a frame gives nothing.
std::vector<double> expected_mono(std::uint16_t format, std::uint16_t bits, std::uint16_t channels,
                                  const std::vector<std::uint8_t>& data) {
  const std::size_t width = bits / 8;
  auto sample = [&](const std::uint8_t* p) -> float {
    std::uint32_t u = 0;
    for (std::size_t b = 0; b < width; ++b) u |= static_cast<std::uint32_t>(p[b]) << (8 * b);
    if (format == 3) {
      float f;
      std::memcpy(&f, &u, 4);
      return std::isfinite(f) ? f : 0.0f;
    }
    switch (bits) {
      case 8:
        return static_cast<float>(static_cast<int>(u) - 128) * (1.0f / 128.0f);
      case 16:
        return static_cast<float>(static_cast<std::int16_t>(u)) * (1.0f / 32768.0f);
      case 24:
        return static_cast<float>(static_cast<std::int32_t>(u << 8)) * (1.0f / 2147483648.0f);
      default:
        return static_cast<float>(static_cast<std::int32_t>(u)) * (1.0f / 2147483648.0f);
    }
  };
  std::vector<double> mono;
  const std::size_t frame = width * channels;
  for (std::size_t at = 0; at + frame <= data.size(); at += frame) {
    double sum = 0.0;
    for (std::size_t ch = 0; ch < channels; ++ch) sum += static_cast<double>(sample(&data[at + ch * width]));
    mono.push_back(sum / channels);
  }
  return mono;
}

// PCM in WAV and AIFF is read in packets that end at whole frames, and runs
// of them are decoded and mixed on the pool: whatever frame size puts the
// ends of packets and runs where they fall (one byte, odd sizes, several
// channels), and when the data does not end at a whole frame, the samples are
// the definition's, on one thread and on the pool, whole and cut at a limit.
TEST(AudioDecoder, PcmRunsOnThePoolGiveTheSamplesOfTheFile) {
  const struct {
    std::uint16_t format, bits, channels;
    std::size_t extra;  // bytes of a frame begun at the end of the data
  } layouts[] = {{1, 8, 1, 0},  {1, 16, 2, 0}, {1, 24, 3, 0}, {1, 32, 6, 0},
                 {3, 32, 5, 0}, {1, 16, 1, 1}, {1, 24, 2, 5}, {1, 16, 2, 3}};
  std::mt19937 rng(75);
  for (const auto& l : layouts) {
    SCOPED_TRACE(std::to_string(l.bits) + " bits, " + std::to_string(l.channels) + " channels, " +
                 std::to_string(l.extra) + " bytes over");
    const std::size_t frame = l.bits / 8 * l.channels;
    // Past four of the reader's packets.
    std::vector<std::uint8_t> data((4 * 256 * 1024 / frame + 777) * frame + l.extra);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    const auto wav = pcm_wav(l.format, l.bits, l.channels, data);
    const auto expected = expected_mono(l.format, l.bits, l.channels, data);
    const std::size_t limit = expected.size() * 3 / 5 + 1;
    for (unsigned threads : {1u, 0u, 3u}) {
      const Decoded whole = decode_with(wav, "x.wav", threads, std::nullopt);
      EXPECT_EQ(whole.count, expected.size()) << threads << " threads";
      // Each run lands where its packets said it would start.
      if (threads != 1) {
        EXPECT_GT(whole.landed, 2u) << threads << " threads";
      }
      EXPECT_TRUE(same_samples(whole.mono, expected)) << threads << " threads";
      EXPECT_FALSE(whole.cut) << threads << " threads";
      const Decoded cut = decode_with(wav, "x.wav", threads, limit);
      EXPECT_TRUE(same_samples(cut.mono, std::vector<double>(expected.begin(), expected.begin() + limit)))
          << threads << " threads";
      EXPECT_TRUE(cut.cut) << threads << " threads";
    }
  }
  // Big-endian PCM in AIFF, in the reader's own 4 KiB packets.
  std::vector<std::uint8_t> data(2 * 2 * 300'000);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  const auto wav_path = waveform_test::scratch_dir() / "pcm_runs.wav";
  waveform_test::write_bytes(wav_path, pcm_wav(1, 16, 2, data));
  const auto aiff = waveform_test::read_bytes(waveform_test::encode(wav_path, "aiff"));
  const auto expected = expected_mono(1, 16, 2, data);
  for (unsigned threads : {1u, 0u, 3u}) {
    const Decoded whole = decode_with(aiff, "x.aiff", threads, std::nullopt);
    EXPECT_TRUE(same_samples(whole.mono, expected)) << "AIFF, " << threads << " threads";
  }
}

// Runs of FLAC and MP3 packets are decoded on the pool: whatever the thread
// count, the same samples, count and cut as on one thread, whole or damaged,
// and at every kind of limit. An MP3 run that starts too late to match the
// run before (no pre-roll) hands the rest of the stream to the calling thread.
TEST(AudioDecoder, RunsDecodedOnThePoolGiveTheSamplesOfOneThread) {
  const auto wav = waveform_test::scratch_dir() / "stereo_noise.wav";
  waveform_test::run("sox -n -r 44100 -c 2 -b 16 " + wav.string() + " synth 3 whitenoise vol 0.9");
  const struct {
    const char* format;
    const char* name;
    std::size_t pre_roll;
  } kinds[] = {{"flac", "x.flac", 16}, {"mp3", "x.mp3", 16}, {"mp3", "x.mp3", 0}};
  for (const auto& kind : kinds) {
    SCOPED_TRACE(std::string(kind.format) + ", pre-roll " + std::to_string(kind.pre_roll));
    const auto whole = waveform_test::read_bytes(waveform_test::encode(wav, kind.format));
    ASSERT_GT(whole.size(), 3 * kRunBytes);  // several runs of packets

    auto garbled = whole;  // a stretch of frames overwritten mid-file
    for (std::size_t i = garbled.size() * 2 / 5; i < garbled.size() * 2 / 5 + garbled.size() / 10; ++i)
      garbled[i] = static_cast<std::uint8_t>(i * 131);
    const std::vector<std::uint8_t> truncated(whole.begin(),
                                              whole.begin() + static_cast<long>(whole.size() * 7 / 10));

    const std::size_t total = decode_with(whole, kind.name, 1, std::nullopt).count;
    ASSERT_GT(total, 2u * 44100);
    const struct {
      const char* name;
      const std::vector<std::uint8_t>& bytes;
      std::optional<std::size_t> limit;
      bool cut;
    } cases[] = {
        {"whole", whole, std::nullopt, false},           {"garbled", garbled, std::nullopt, false},
        {"truncated", truncated, std::nullopt, false},   {"limit inside a frame", whole, 100'001, true},
        {"limit at the end", whole, total, false},       {"limit one short", whole, total - 1, true},
        {"limit past the end", whole, total + 1, false},
    };
    for (const auto& c : cases) {
      const Decoded one = decode_with(c.bytes, kind.name, 1, c.limit);
      EXPECT_GT(one.count, 0u) << c.name;
      EXPECT_EQ(one.cut, c.cut) << c.name;
      for (unsigned threads : {0u, 3u}) {
        const Decoded pool = decode_with(c.bytes, kind.name, threads, c.limit, kind.pre_roll);
        EXPECT_EQ(pool.count, one.count) << c.name << ", " << threads << " threads";
        EXPECT_EQ(pool.cut, one.cut) << c.name << ", " << threads << " threads";
        EXPECT_TRUE(same_samples(pool.mono, one.mono)) << c.name << ", " << threads << " threads";
        // Runs land where their packets said they would start, an MP3
        // stream's first ones less the encoder's delay the decoder drops.
        if (&c.bytes == &whole && !c.limit && kind.pre_roll > 0) {
          EXPECT_GT(pool.landed, 2u) << c.name << ", " << threads << " threads";
        }
      }
    }
  }
}

}  // namespace
}  // namespace waveform
