#pragma once
// Packets that simulated players and mixers send to the bridge, written from
// the protocol's byte tables. Every builder returns the whole datagram.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

// CDJ status, type 0x0a, to UDP 50002.
struct StatusFields {
  std::string name = "CDJ-2000NXS2";
  std::uint8_t number = 1;  // byte 36: the player number 1..6, or the LKDC key
  std::uint8_t track_source_player = 0, track_slot = 0, track_type = 0;
  std::uint32_t track_id = 0;
  std::uint8_t play_state = 0;     // 3, 4, 7 playing; 4 looping
  std::string firmware;            // up to 8 ASCII characters
  std::uint32_t pitch = 0x100000;  // 0x100000 = 0 %
  std::uint16_t bpm_x100 = 0;
  std::uint8_t motion = 0;
  std::uint32_t beat_number = 0;
  std::uint8_t beat_in_bar = 0;
  std::uint32_t loop_start_ms = 0, loop_end_ms = 0;
  std::size_t size = 452;  // 164..
  // The LKDC block (packets of at least 584 bytes): marker 1 at byte 37 and
  // the scrambled title, artist and tempo; `number` is then the scrambling key.
  // The status fields from byte 123 on are written in the clear over the
  // scrambled block, so a title must end before them (at most 35 units).
  std::optional<std::u16string> lkdc_title;
  std::u16string lkdc_artist;
  std::uint16_t lkdc_tempo = 0;
};
std::vector<std::uint8_t> status_packet(const StatusFields& f);

// DJM mixer levels, type 0x39, to UDP 50002; each level a byte (value / 255).
struct MixerChannelBytes {
  std::uint8_t fader = 0, eq_high = 0, eq_mid = 0, eq_low = 0;
};
std::vector<std::uint8_t> mixer_packet(const std::string& name,
                                       const std::array<MixerChannelBytes, 6>& channels,
                                       std::uint8_t crossfader, std::size_t size = 181);

// Beat, type 0x28, 96 bytes, to UDP 50001.
std::vector<std::uint8_t> beat_packet(std::uint32_t next_beat_ms, std::uint16_t bpm_x100,
                                      std::uint8_t beat_in_bar);

// Playhead position, type 0x0b, to UDP 50001: the inverted encoding (every
// other model) or the scrambled one (CDJ-3000 family) with its key.
std::vector<std::uint8_t> position_inverted(std::uint32_t position_ms, std::uint16_t tempo_x10,
                                            std::size_t size = 60);
std::vector<std::uint8_t> position_scrambled(std::uint8_t key, std::uint32_t position_ms,
                                             std::size_t size = 60);

// On-air flags, type 0x03, 45 bytes, to UDP 50001.
std::vector<std::uint8_t> on_air_packet(const std::string& name, const std::array<bool, 6>& on_air);

}  // namespace sim
