#pragma once
// UTF-8 and UTF-16 conversions for text read from peers and files. Every
// invalid sequence and every unpaired surrogate becomes U+FFFD, so the result
// is always valid UTF-8.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rt {

// Appends the UTF-8 form of one code point (a surrogate or a value past
// U+10FFFF is written as U+FFFD).
void append_utf8(std::string& out, char32_t cp);

// Bytes as UTF-8 text with every invalid sequence replaced by U+FFFD.
std::string sanitize_utf8(std::span<const std::uint8_t> bytes);

// UTF-16 code units, read from `bytes` in the given byte order (an odd last
// byte is ignored), as UTF-8 text.
std::string utf16_bytes_to_utf8(std::span<const std::uint8_t> bytes, bool little_endian);

// UTF-16 code units of a UTF-8 text (invalid input decoded as U+FFFD).
std::vector<char16_t> utf8_to_utf16(std::string_view text);

}  // namespace rt
