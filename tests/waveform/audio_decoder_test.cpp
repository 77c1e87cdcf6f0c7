#include "waveform/audio_decoder.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace waveform
