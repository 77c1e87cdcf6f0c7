#include "waveform/audio_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "audio_files.h"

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
  auto keep = [&](std::span<const double> mono) { d.mono.insert(d.mono.end(), mono.begin(), mono.end()); };
  d.count = limit ? (*decoder)->decode(keep, *limit) : (*decoder)->decode(keep);
  d.cut = (*decoder)->cut_at_limit();
  return d;
}

bool same_samples(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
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
      }
    }
  }
}

}  // namespace
}  // namespace waveform
