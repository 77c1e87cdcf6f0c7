/*
 * Builds the datagrams of simulated players and mixers as byte vectors. Each builder starts from a
 * header of the packet's type and size, then writes its fields at fixed offsets; the order matters
 * only where a scrambled range is involved, since plain values must go in before scrambling and
 * clear ones after it. The builders keep no state between calls, so a packet depends on its
 * arguments alone.
 */
#include "sim-players/sim_packets.h"

#include "prolink/field_decoders.h"
#include "sim-players/sim_device.h"

namespace sim {

namespace {

void put_utf16(std::vector<std::uint8_t>& p, std::size_t offset, const std::u16string& s,
               std::size_t max_units) {
  for (std::size_t i = 0; i < s.size() && i < max_units; ++i) put_be16(p, offset + 2 * i, s[i]);
}

}  // namespace

std::vector<std::uint8_t> status_packet(const StatusFields& f) {
  auto p = header(0x0a, f.size);
  put_name(p, 11, f.name);
  // Drops a byte that lies past the end, so a short f.size leaves out the later fields instead of
  // writing outside the vector.
  const auto put8 = [&](std::size_t off, std::uint8_t v) {
    if (off < p.size()) p[off] = v;
  };
  put8(36, f.number);
  // The LKDC block first: scrambling covers byte 52 to the end, and the
  // status fields below are then written over it in the clear.
  if (f.lkdc_title && p.size() >= 584) {
    // The marker here and the key at byte 36 lie before byte 52, so scrambling leaves both
    // readable.
    p[37] = 1;
    // 128 units fill 256 bytes: the title ends at byte 307, the artist takes 308..563 and the
    // tempo follows at 564.
    put_utf16(p, 52, *f.lkdc_title, 128);
    put_utf16(p, 308, f.lkdc_artist, 128);
    put_be16(p, 564, f.lkdc_tempo);
    prolink::pdj_obfuscate(f.number, std::span(p).subspan(52));
  }
  put8(40, f.track_source_player);
  put8(41, f.track_slot);
  put8(42, f.track_type);
  put_be32(p, 44, f.track_id);
  put8(123, f.play_state);
  for (std::size_t i = 0; i < f.firmware.size() && i < 8; ++i)
    put8(124 + i, static_cast<std::uint8_t>(f.firmware[i]));
  put_be32(p, 140, f.pitch);
  put_be16(p, 146, f.bpm_x100);
  put8(157, f.motion);
  put_be32(p, 160, f.beat_number);
  put8(166, f.beat_in_bar);
  put_be32(p, 440, f.loop_start_ms);
  put_be32(p, 448, f.loop_end_ms);
  return p;
}

std::vector<std::uint8_t> mixer_packet(const std::string& name,
                                       const std::array<MixerChannelBytes, 6>& channels,
                                       std::uint8_t crossfader, std::size_t size) {
  auto p = header(0x39, size);
  put_name(p, 11, name);
  for (std::size_t k = 0; k < 6; ++k) {
    // Channel blocks are 24 bytes apart: the fader of channel 1 is at 47, of channel 2 at 71 and
    // of channel 6 at 167. The default size of 181 just reaches the crossfader at 180.
    const std::size_t base = 24 * k;
    const std::pair<std::size_t, std::uint8_t> fields[] = {{39 + base, channels[k].eq_high},
                                                           {40 + base, channels[k].eq_mid},
                                                           {42 + base, channels[k].eq_low},
                                                           {47 + base, channels[k].fader}};
    for (auto [off, v] : fields) {
      if (off < p.size()) p[off] = v;
    }
  }
  if (180 < p.size()) p[180] = crossfader;
  return p;
}

std::vector<std::uint8_t> beat_packet(std::uint32_t next_beat_ms, std::uint16_t bpm_x100,
                                      std::uint8_t beat_in_bar) {
  auto p = header(0x28, 96);
  put_be32(p, 36, next_beat_ms);
  put_be16(p, 90, bpm_x100);
  p[92] = beat_in_bar;
  return p;
}

std::vector<std::uint8_t> position_inverted(std::uint32_t position_ms, std::uint16_t tempo_x10,
                                            std::size_t size) {
  auto p = header(0x0b, size);
  put_be32(p, 40, ~position_ms);
  // The complement is computed as an int, so the cast cuts it back to 16 bits: 1200 (0x04b0)
  // becomes 0xfb4f.
  put_be16(p, 58, static_cast<std::uint16_t>(~tempo_x10));
  return p;
}

std::vector<std::uint8_t> position_scrambled(std::uint8_t key, std::uint32_t position_ms, std::size_t size) {
  auto p = header(0x0b, size);
  if (p.size() < 60) return p;
  p[36] = key;
  put_be32(p, 40, position_ms);
  // Covers bytes 37..59, the position included, and leaves the key at 36 in the clear. A size
  // below 60 has returned above, because this range would not fit.
  prolink::pdj_obfuscate(key, std::span(p).subspan(37, 23));
  return p;
}

std::vector<std::uint8_t> on_air_packet(const std::string& name, const std::array<bool, 6>& on_air) {
  auto p = header(0x03, 45);
  put_name(p, 11, name);
  for (std::size_t c = 0; c < 6; ++c) p[36 + c] = on_air[c] ? 1 : 0;
  return p;
}

}  // namespace sim
