#pragma once
// Hand-written Pro DJ Link datagrams for the parser tests: a zeroed buffer
// with the magic and type in place, and stores at explicit offsets.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace prolink::test {

class Wire {
 public:
  Wire(std::size_t size, std::uint8_t type) : b_(size, 0) {
    const char magic[] = "Qspt1WmJOL";
    for (std::size_t i = 0; i < 10 && i < size; ++i) b_[i] = static_cast<std::uint8_t>(magic[i]);
    if (size > 10) b_[10] = type;
  }
  Wire& u8(std::size_t off, std::uint8_t v) {
    b_.at(off) = v;
    return *this;
  }
  Wire& be16(std::size_t off, std::uint16_t v) {
    b_.at(off) = static_cast<std::uint8_t>(v >> 8);
    b_.at(off + 1) = static_cast<std::uint8_t>(v);
    return *this;
  }
  Wire& be32(std::size_t off, std::uint32_t v) {
    for (std::size_t i = 0; i < 4; ++i) b_.at(off + i) = static_cast<std::uint8_t>(v >> (24 - 8 * i));
    return *this;
  }
  Wire& text(std::size_t off, std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) b_.at(off + i) = static_cast<std::uint8_t>(s[i]);
    return *this;
  }
  Wire& utf16(std::size_t off, std::u16string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) be16(off + 2 * i, s[i]);
    return *this;
  }
  std::vector<std::uint8_t>& bytes() { return b_; }
  operator std::span<const std::uint8_t>() const { return b_; }

 private:
  std::vector<std::uint8_t> b_;
};

}  // namespace prolink::test
