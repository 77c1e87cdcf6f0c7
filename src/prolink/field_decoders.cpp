/*
 * Turns raw packet bytes into UTF-8 text and undoes the key-driven scrambling of the track block.
 * The decoding cores are templates over the output, so one piece of code fills either a growing
 * std::string or a bounded FixedString. Names and the title test read their input through
 * next_utf8, and decoded characters are written by append_utf8. lkdc_parse_fields ties the parts
 * together: it copies, descrambles, decodes and then judges the title, in that order. No state is
 * kept between calls.
 */
#include "prolink/field_decoders.h"

#include <algorithm>

#include "rt/bytes.h"

namespace prolink {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Writes one to four bytes by the size of `cp` and does not validate it; the decoders here replace
// surrogates and malformed input before calling. Example: U+00E9 gives 0xC0 | 3 = 0xC3, then 0x80
// | 0x29 = 0xA9.
template <typename Out>
void append_utf8(Out& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decodes one code point at `i`, advancing it. An invalid sequence yields
// U+FFFD and consumes its maximal valid prefix (at least one byte), the usual
// replacement practice.
char32_t next_utf8(std::span<const std::uint8_t> s, std::size_t& i) {
  const std::uint8_t b0 = s[i++];
  if (b0 < 0x80) return b0;
  int need = 0;
  char32_t cp = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
  // 0xC0 and 0xC1 are left out because they could only begin an overlong form of an ASCII
  // character; they fall through to the replacement.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    // After 0xE0 a second byte below 0xA0 would be an overlong form of something under U+0800;
    // after 0xED one above 0x9F would encode a surrogate.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    // The same for four bytes: 0xF0 needs 0x90 or more to reach U+10000, and 0xF4 at most 0x8F to
    // stay within U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return kReplacement;
  }
  for (int k = 0; k < need; ++k) {
    if (i >= s.size()) return kReplacement;
    const std::uint8_t b = s[i];
    const std::uint8_t min = k == 0 ? lo : 0x80, max = k == 0 ? hi : 0xBF;
    // The offending byte is not consumed, so the next call reads it as a lead byte: E2 41 gives
    // U+FFFD and then "A".
    if (b < min || b > max) return kReplacement;
    cp = (cp << 6) | (b & 0x3F);
    ++i;
  }
  return cp;
}

bool is_removed_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Unicode White_Space, less the controls that are removed before trimming.
bool is_white_space(char32_t c) {
  switch (c) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Appends to `out` without clearing it. A surrogate pair joins into one code point: D83C DFB5
// gives 0x10000 + (0x3C << 10) + 0x3B5 = U+1F3B5.
template <typename Out>
void utf16be_decode(std::span<const std::uint8_t> bytes, std::size_t max_units, Out& out) {
  const std::size_t n = std::min(max_units, bytes.size() / 2);
  std::size_t i = 0;
  auto unit = [&](std::size_t k) { return static_cast<char16_t>((bytes[2 * k] << 8) | bytes[2 * k + 1]); };
  while (i < n) {
    const char16_t u = unit(i);
    if (u == 0) break;
    ++i;
    if (u >= 0xD800 && u <= 0xDBFF) {
      // A high surrogate at the end of the range, or before a unit that is not a low one, is
      // replaced alone; the following unit is then decoded by itself, so D800 0041 gives U+FFFD
      // and "A".
      if (i < n) {
        const char16_t l = unit(i);
        if (l >= 0xDC00 && l <= 0xDFFF) {
          ++i;
          append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (l - 0xDC00));
          continue;
        }
      }
      append_utf8(out, kReplacement);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      append_utf8(out, kReplacement);
    } else {
      append_utf8(out, u);
    }
  }
}

// Every name field is 20 bytes; the fixed form reads no more.
constexpr std::size_t kNameField = 20;

template <typename Out>
void device_name_decode(std::span<const std::uint8_t> bytes, Out& out, std::size_t limit) {
  const auto nul = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
  auto raw = bytes.first(static_cast<std::size_t>(nul - bytes.begin()));
  // The cut counts bytes, not characters, so one that falls inside a multi-byte sequence leaves
  // U+FFFD at the end.
  if (raw.size() > limit) raw = raw.first(limit);
  // Two passes without a buffer: find the kept characters' trimmed range
  // [first, last), then emit it.
  std::size_t first = 0, last = 0, count = 0;
  bool seen = false;
  std::size_t i = 0;
  while (i < raw.size()) {
    const char32_t c = next_utf8(raw, i);
    // `count` numbers only the kept characters, so both passes must skip the same controls or the
    // range would shift. Example: " A B" gives first = 1 and last = 4, and the second pass emits
    // "A B" with its inner space.
    if (is_removed_control(c)) continue;
    if (!is_white_space(c)) {
      if (!seen) first = count;
      seen = true;
      last = count + 1;
    }
    ++count;
  }
  if (!seen) return;
  i = 0;
  count = 0;
  while (i < raw.size()) {
    const char32_t c = next_utf8(raw, i);
    if (is_removed_control(c)) continue;
    if (count >= first && count < last) append_utf8(out, c);
    ++count;
  }
}

constexpr std::uint8_t rotl8(std::uint8_t v, unsigned r) {
  return static_cast<std::uint8_t>((v << r) | (v >> (8 - r)));
}
constexpr std::uint8_t rotr8(std::uint8_t v, unsigned r) {
  return static_cast<std::uint8_t>((v >> r) | (v << (8 - r)));
}
// The sum is reduced modulo 256, so the stream repeats every 256 bytes. Key 0x20 at index 1 gives
// 0x9A0 + 0x9B + 0x3C = 0xA77, hence 0x77.
std::uint8_t keystream(std::uint8_t key, std::size_t index) {
  return static_cast<std::uint8_t>(key * 0x4Du + static_cast<unsigned>(index & 0xFF) * 0x9Bu + 0x3Cu);
}

}  // namespace

std::string utf16be_to_string(std::span<const std::uint8_t> bytes, std::size_t max_units) {
  std::string out;
  utf16be_decode(bytes, max_units, out);
  return out;
}

void utf16be_to_text(std::span<const std::uint8_t> bytes, std::size_t max_units, TrackText& out) {
  out.clear();
  utf16be_decode(bytes, std::min<std::size_t>(max_units, 128), out);
}

std::string decode_device_name(std::span<const std::uint8_t> bytes) {
  std::string out;
  device_name_decode(bytes, out, bytes.size());
  return out;
}

void decode_device_name_to(std::span<const std::uint8_t> bytes, NameText& out) {
  out.clear();
  device_name_decode(bytes, out, kNameField);
}

bool looks_like_garbage_title(std::string_view text) {
  const std::span<const std::uint8_t> s(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  std::size_t n = 0, plain = 0, i = 0, same_run = 0;
  char32_t first = 0;
  bool run_broken = false;
  while (i < s.size()) {
    const char32_t c = next_utf8(s, i);
    if (n == 0) first = c;
    if (n < 10) {
      if (c == first && !run_broken) {
        ++same_run;
      } else {
        run_broken = true;
      }
    }
    if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0x24F)) ++plain;
    ++n;
  }
  // Too short to judge. An empty title passes here too, so a block without a title is still
  // accepted.
  if (n < 4) return false;
  // Only the first ten characters count for the run: "AAAA" is rejected, "AAAB" is not, and ten
  // equal characters are rejected whatever follows them.
  if (!run_broken && same_run == std::min<std::size_t>(n, 10)) return true;
  return 2 * plain < n;
}

// On a short block or a wrong marker `out` is untouched; when the title is judged implausible it
// has already been overwritten, so callers must go by the result.
bool lkdc_parse_fields(std::span<const std::uint8_t> block, LkdcFields& out) {
  if (block.size() < kLkdcMinSize || block[1] != 1) return false;
  // Only bytes 16..547 are read; the scrambling works byte by byte, so
  // descrambling this prefix equals descrambling the whole tail.
  std::array<std::uint8_t, kLkdcMinSize - 16> copy;
  std::copy_n(block.begin() + 16, copy.size(), copy.begin());
  pdj_deobfuscate(block[0], copy);
  const std::span<const std::uint8_t> c(copy);
  utf16be_to_text(c.subspan(0, 256), 128, out.title);
  utf16be_to_text(c.subspan(256, 256), 128, out.artist);
  // Offsets in the copy are 16 less than in the block, so 512 here is block byte 528. The copy has
  // to start at byte 16 because the keystream index counts from there.
  out.tempo = rt::be16_at(c, 512).value_or(0);
  return !looks_like_garbage_title(out.title.view());
}

std::optional<LkdcTrackInfo> lkdc_parse_track_info_with_device(std::span<const std::uint8_t> block) {
  LkdcFields f;
  if (!lkdc_parse_fields(block, f)) return std::nullopt;
  return LkdcTrackInfo{std::string(f.title.view()), std::string(f.artist.view()), f.tempo};
}

bool pdj_key_selects_transformation(std::uint8_t key) {
  switch (key >> 5) {
    case 1:
    case 2:
    case 4:
    case 5:
      return true;
    default:
      return false;
  }
}

// Scrambled byte = rotl(plain ^ keystream(key, index), key >> 5).
void pdj_deobfuscate(std::uint8_t key, std::span<std::uint8_t> bytes) {
  if (!pdj_key_selects_transformation(key)) return;
  // The rotation is 1, 2, 4 or 5 once the test above has passed.
  const unsigned r = key >> 5;
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = rotr8(bytes[i], r) ^ keystream(key, i);
}

// XOR comes first and the rotation second, so undoing it must rotate back before the XOR. Key
// 0x20, index 1, plain 0x41: 0x41 ^ 0x77 = 0x36, rotated left by 1 gives 0x6C; the reverse gives
// 0x36, then 0x41.
void pdj_obfuscate(std::uint8_t key, std::span<std::uint8_t> bytes) {
  if (!pdj_key_selects_transformation(key)) return;
  const unsigned r = key >> 5;
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = rotl8(bytes[i] ^ keystream(key, i), r);
}

}  // namespace prolink
