// The runs of packets decoded on the pool hold a bounded number of samples,
// however few bytes the file packs them into. The largest single allocation
// of the process is tracked here (this replaces operator new for the whole
// test program, which is why it is a program of its own; it only records
// sizes).

#include <gtest/gtest.h>

#include "../audio_files.h"
#include "support/largest_allocation.h"
#include "waveform/audio_decoder.h"

namespace {

// Two minutes of digital silence are a few tens of KiB of FLAC, less than one
// run's 128 KiB of packets: bounded by bytes alone, that run would hold all
// of its five million samples.
TEST(DecodeMemory, ARunOfSilenceHoldsABoundedNumberOfSamples) {
  const auto flac = waveform_test::scratch_dir() / "silence.flac";
  waveform_test::run(
      "ffmpeg -nostdin -loglevel error -y -f lavfi -i anullsrc=r=44100:cl=stereo -t 120 -c:a flac " +
      flac.string());
  const auto bytes = waveform_test::read_bytes(flac);
  ASSERT_LT(bytes.size(), std::size_t{128} << 10);
  auto decoder = waveform::AudioDecoder::open(bytes, "silence.flac");
  ASSERT_TRUE(decoder) << decoder.error();
  (*decoder)->set_threads(0);
  test_support::largest_allocation = 0;
  std::size_t seen = 0;
  EXPECT_EQ((*decoder)->decode([&](std::span<const double> mono) { seen += mono.size(); }), 120u * 44100);
  EXPECT_EQ(seen, 120u * 44100);
  EXPECT_LT(test_support::largest_allocation.load(), std::size_t{16} << 20)
      << "a run's samples in one buffer";
}

// A track of many runs, decoded by many threads: the runs in flight hold a
// bounded number of samples in all, not two runs' worth for every thread.
// Low-rate mono MP3 makes each run its most samples from few bytes.
TEST(DecodeMemory, TheRunsInFlightHoldABoundedNumberOfSamples) {
  const auto wav = waveform_test::scratch_dir() / "long_tone.wav";
  const auto mp3 = waveform_test::scratch_dir() / "long_tone.mp3";
  waveform_test::run("sox -n -r 44100 -c 1 -b 16 " + wav.string() + " synth 200 sine 440 vol 0.5");
  waveform_test::run("lame --quiet -b 32 --resample 44.1 -m m " + wav.string() + " " + mp3.string());
  const auto bytes = waveform_test::read_bytes(mp3);
  auto decoder = waveform::AudioDecoder::open(bytes, "long_tone.mp3");
  ASSERT_TRUE(decoder) << decoder.error();
  ASSERT_EQ((*decoder)->sample_rate(), 44100u);
  (*decoder)->set_threads(16);
  const std::size_t before = test_support::live_bytes.load();
  test_support::peak_live_bytes = before;
  EXPECT_GT((*decoder)->decode([](std::span<const double>) {}), 190u * 44100);
  const std::size_t held = test_support::peak_live_bytes.load() - before;
  EXPECT_LT(held, std::size_t{48} << 20) << (held >> 20) << " MiB held at once";
}

}  // namespace
