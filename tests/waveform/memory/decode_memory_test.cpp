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

}  // namespace
