/*
 * Serialises a waveform by appending fixed-width fields to a byte vector, lowest byte first
 * whatever the host's byte order.
 */
#include "waveform/waveform_data.h"

namespace waveform {
namespace {

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

std::vector<std::uint8_t> write_binary(const WaveformData& data) {
  std::vector<std::uint8_t> out;
  // Room for 24 header bytes, 8 for the colour tag and count, and the data, so that no append
  // reallocates; without colours 8 bytes stay spare.
  out.reserve(32 + data.peaks.size() + 3 * data.colors.size());
  put_u32(out, 2);
  put_u32(out, 1);
  put_u32(out, data.sample_rate);
  put_u32(out, data.samples_per_column);
  put_u32(out, 8);
  put_u32(out, data.column_count);
  for (const std::int8_t p : data.peaks) out.push_back(static_cast<std::uint8_t>(p));
  if (!data.colors.empty()) {
    out.insert(out.end(), {'C', 'L', 'R', 'S'});
    put_u32(out, static_cast<std::uint32_t>(data.colors.size()));
    for (const Rgb& c : data.colors) out.insert(out.end(), {c.r, c.g, c.b});
  }
  return out;
}

}  // namespace waveform
