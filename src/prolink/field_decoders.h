#pragma once
// Stateless decoders for raw fields of Pro DJ Link packets: device names,
// UTF-16BE texts, the LKDC track block of the CDJ status packet, a
// plausibility test for titles, and the players' payload scrambling.
// None of them fails: bad input yields an empty text or no result.
//
// Each decoder has an allocation-free form writing into a FixedString, for
// the per-packet paths, and the std::string form built on it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace prolink {

// Inline text of bounded capacity. Writers never exceed N: a push that would
// is dropped (the capacities below are chosen so that it cannot happen).
template <std::size_t N>
class FixedString {
 public:
  void push_back(char c) {
    if (size_ < N) data_[size_++] = c;
  }
  void clear() { size_ = 0; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data_.data(), size_}; }
  bool operator==(const FixedString& o) const { return view() == o.view(); }

 private:
  std::array<char, N> data_{};
  std::size_t size_ = 0;
};

// A 20-byte name field: at most 20 characters of at most 3 UTF-8 bytes each.
using NameText = FixedString<64>;
// 128 UTF-16 units: at most 3 UTF-8 bytes per unit.
using TrackText = FixedString<384>;

// Up to min(max_units, size / 2) big-endian UTF-16 units, ending before the
// first zero unit; unpaired surrogates become U+FFFD. A trailing odd byte is
// never read.
std::string utf16be_to_string(std::span<const std::uint8_t> bytes, std::size_t max_units);
// The same into a TrackText; reads at most 128 units whatever max_units says.
void utf16be_to_text(std::span<const std::uint8_t> bytes, std::size_t max_units, TrackText& out);

// Bytes up to the first NUL as UTF-8 (invalid sequences become U+FFFD), with
// characters below U+0020 and U+007F..U+009F removed and white space trimmed.
// Input beyond 20 bytes is ignored by the fixed form.
std::string decode_device_name(std::span<const std::uint8_t> bytes);
void decode_device_name_to(std::span<const std::uint8_t> bytes, NameText& out);

// True when a decoded title is implausible: a run of one repeated character
// at its start, or fewer than half of its characters in Latin ranges.
bool looks_like_garbage_title(std::string_view text);

struct LkdcTrackInfo {
  std::string title;
  std::string artist;
  std::uint16_t tempo = 0;  // BPM x 100
};

// The LKDC block is the status packet from byte 36 on:
//   0 scrambling key | 1 marker (1 = present) | 16..271 title UTF-16BE
//   272..527 artist UTF-16BE | 528..529 tempo word
// Counts only when at least 548 bytes long with marker 1. Bytes 16 on are
// scrambled as selected by the key.
inline constexpr std::size_t kLkdcMinSize = 548;

struct LkdcFields {
  TrackText title;
  TrackText artist;
  std::uint16_t tempo = 0;
};

std::optional<LkdcTrackInfo> lkdc_parse_track_info_with_device(std::span<const std::uint8_t> block);
// Allocation-free form; false where the other gives nothing.
bool lkdc_parse_fields(std::span<const std::uint8_t> block, LkdcFields& out);

// The players' payload scrambling. A key selects a transformation when its
// top three bits (key >> 5) are 1, 2, 4 or 5 (keys 0x20..0x5F and
// 0x80..0xBF); every other key, among them 0 and the player numbers 1..6,
// leaves the bytes as they are. Each output byte depends only on the key, its
// input byte and its index in the range, so descrambling a prefix of a range
// gives the prefix of descrambling the whole range.
bool pdj_key_selects_transformation(std::uint8_t key);
// Undoes the scrambling in place.
void pdj_deobfuscate(std::uint8_t key, std::span<std::uint8_t> bytes);
// Applies it (the exact inverse of pdj_deobfuscate); used by simulated players.
void pdj_obfuscate(std::uint8_t key, std::span<std::uint8_t> bytes);

}  // namespace prolink
