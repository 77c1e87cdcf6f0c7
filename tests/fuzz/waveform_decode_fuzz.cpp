// Fuzz entry for the audio decoding and analysis of a file held in memory,
// under the decoder's demuxer and protocol whitelists. The first byte picks
// the file name's extension (the probe hint). Besides not crashing: a failure
// carries a text, and a waveform keeps two peaks and one colour per column.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "rt/bytes.h"
#include "rt/log.h"
#include "waveform/generate.h"

namespace {

const char* const kNames[] = {"t.wav", "t.mp3",  "t.flac", "t.aiff", "t.m4a", "t.aac",
                              "t.ogg", "t.webm", "track",  "t.bin",  "a.b/c"};

std::vector<std::uint8_t> pcm_wav() {
  rt::ByteWriter w;
  const std::uint32_t frames = 600;
  w.text("RIFF").le32(36 + frames * 4).text("WAVE");
  w.text("fmt ").le32(16).le16(1).le16(2).le32(44100).le32(44100 * 4).le16(4).le16(16);
  w.text("data").le32(frames * 4);
  for (std::uint32_t i = 0; i < frames; ++i) {
    const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(12000 * std::sin(i * 0.14)));
    w.le16(v).le16(static_cast<std::uint16_t>(-static_cast<std::int16_t>(v) / 2));
  }
  return w.take();
}

std::vector<std::uint8_t> pcm_aiff() {
  rt::ByteWriter w;
  const std::uint32_t frames = 500;
  w.text("FORM").be32(4 + 26 + 16 + frames * 2).text("AIFF");
  w.text("COMM").be32(18).be16(1).be32(frames).be16(16);
  w.u8(0x40).u8(0x0E).u8(0xAC).u8(0x44).zeros(6);  // 44100 as an 80-bit extended float
  w.text("SSND").be32(8 + frames * 2).be32(0).be32(0);
  for (std::uint32_t i = 0; i < frames; ++i) w.be16(static_cast<std::uint16_t>(i * 97));
  return w.take();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    rt::set_level(spdlog::level::warn);
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  const std::string name = kNames[data[0] % std::size(kNames)];
  waveform::GenerateOptions options;
  options.analysis.threads = 1;
  // Any block size gives the same bytes; a small one spares each input the
  // megabyte a full-size block's signal takes, and crosses block boundaries
  // within the short inputs a fuzzer makes.
  options.analysis.block_columns = 16;
  const auto result = waveform::generate_from_bytes(std::span(data + 1, size - 1), name, options);
  if (!result) {
    if (result.error().empty()) std::abort();
    return 0;
  }
  const auto n = result->column_count;
  if (n == 0 || result->peaks.size() != 2u * n || result->colors.size() != n || result->sample_rate == 0)
    std::abort();
  if (waveform::write_binary(*result).size() != 32u + 5u * n) std::abort();
  return 0;
}

std::vector<std::vector<std::uint8_t>> fuzz_seeds() {
  auto wav = pcm_wav();
  wav.insert(wav.begin(), 0);  // "t.wav"
  auto plain = pcm_wav();
  plain.insert(plain.begin(), 8);  // "track": no hint
  auto aiff = pcm_aiff();
  aiff.insert(aiff.begin(), 3);  // "t.aiff"
  return {wav, plain, aiff};
}
