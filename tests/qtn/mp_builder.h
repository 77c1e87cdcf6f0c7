#pragma once
// Hand-written MessagePack bytes for the qtn tests: every call names the exact
// marker it writes, so expected bytes and hostile inputs read like the format
// tables. Independent of the encoder under test.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qtn_test {

class Mp {
 public:
  Mp& raw(std::initializer_list<int> v) {
    for (int x : v) b_.push_back(static_cast<std::uint8_t>(x));
    return *this;
  }
  Mp& chars(std::string_view s) {
    b_.insert(b_.end(), s.begin(), s.end());
    return *this;
  }
  Mp& append(std::span<const std::uint8_t> s) {
    b_.insert(b_.end(), s.begin(), s.end());
    return *this;
  }
  Mp& repeat(std::uint8_t v, std::size_t n) {
    b_.insert(b_.end(), n, v);
    return *this;
  }

  // Texts: fixstr below 32 bytes, str 8 otherwise (the test picks short texts).
  Mp& fixstr(std::string_view s) { return raw({0xa0 | static_cast<int>(s.size())}).chars(s); }
  Mp& str8(std::string_view s) { return raw({0xd9, static_cast<int>(s.size())}).chars(s); }
  Mp& str(std::string_view s) { return s.size() < 32 ? fixstr(s) : str8(s); }
  Mp& bin8(std::string_view s) { return raw({0xc4, static_cast<int>(s.size())}).chars(s); }
  Mp& bin8(std::span<const std::uint8_t> s) { return raw({0xc4, static_cast<int>(s.size())}).append(s); }

  Mp& fixmap(int n) { return raw({0x80 | n}); }
  Mp& fixarray(int n) { return raw({0x90 | n}); }
  Mp& array16(int n) { return raw({0xdc, n >> 8, n & 0xff}); }

  Mp& pfix(int v) { return raw({v}); }
  Mp& nfix(int v) { return raw({v & 0xff}); }  // -32..-1
  Mp& u8(int v) { return raw({0xcc, v}); }
  Mp& u16(int v) { return raw({0xcd, v >> 8, v & 0xff}); }
  Mp& u32(std::uint32_t v) { return raw({0xce}).be(v, 4); }
  Mp& u64(std::uint64_t v) { return raw({0xcf}).be(v, 8); }
  Mp& i8(int v) { return raw({0xd0, v & 0xff}); }
  Mp& i64(std::int64_t v) { return raw({0xd3}).be(static_cast<std::uint64_t>(v), 8); }
  Mp& nil() { return raw({0xc0}); }
  Mp& boolean(bool v) { return raw({v ? 0xc3 : 0xc2}); }

  // Big-endian bytes of `v`, `n` wide.
  Mp& be(std::uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) b_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }

  const std::vector<std::uint8_t>& bytes() const { return b_; }
  operator std::span<const std::uint8_t>() const { return b_; }

 private:
  std::vector<std::uint8_t> b_;
};

// Bytes from a text such as "8c a5"; spaces separate the hexadecimal pairs.
inline std::vector<std::uint8_t> hex(std::string_view h) {
  std::vector<std::uint8_t> out;
  int hi = -1;
  for (char c : h) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else
      continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

inline std::string to_hex(std::span<const std::uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto x : b) {
    if (!s.empty()) s.push_back(' ');
    s.push_back(d[x >> 4]);
    s.push_back(d[x & 15]);
  }
  return s;
}

}  // namespace qtn_test
