#pragma once
// MessagePack writer of the QTN encoders (internal to the qtn module).
//
// msgpack-cxx's packer gives the forms we need for maps, arrays, unsigned
// integers (shortest form), texts, bins and booleans. Its pack_double and
// pack_float, however, write whole-valued floats as integers (1.0 becomes
// 0x01, and -0.0 becomes 0x00), which the QTN would misread, so floats are
// written here by hand: 0xcb/0xca followed by the big-endian IEEE bits.
//
// Lengths beyond 32 bits throw std::length_error; a full heap throws
// std::bad_alloc. The encoders turn both into their error text.

#include <bit>
#include <cstdint>
#include <limits>
#include <msgpack/pack.hpp>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qtn::detail {

struct VecStream {
  std::vector<std::uint8_t>& v;
  void write(const char* p, std::size_t n) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(p);
    v.insert(v.end(), b, b + n);
  }
};

class Writer {
 public:
  explicit Writer(std::vector<std::uint8_t>& out) : stream_{out}, pk_(stream_) {}

  void map(std::size_t n) { pk_.pack_map(length(n)); }
  void array(std::size_t n) { pk_.pack_array(length(n)); }
  void str(std::string_view s) {
    pk_.pack_str(length(s.size()));
    pk_.pack_str_body(s.data(), static_cast<std::uint32_t>(s.size()));
  }
  void bin(std::span<const std::uint8_t> b) {
    pk_.pack_bin(length(b.size()));
    pk_.pack_bin_body(reinterpret_cast<const char*>(b.data()), static_cast<std::uint32_t>(b.size()));
  }
  // A bin's header alone, for a body appended in pieces with raw().
  void bin_header(std::size_t n) { pk_.pack_bin(length(n)); }
  void raw(std::span<const std::uint8_t> b) { stream_.v.insert(stream_.v.end(), b.begin(), b.end()); }
  void uint(std::uint64_t v) { pk_.pack_uint64(v); }
  void boolean(bool v) { v ? pk_.pack_true() : pk_.pack_false(); }
  void f64(double d) {
    std::uint8_t buf[9];
    buf[0] = 0xcb;
    const auto bits = std::bit_cast<std::uint64_t>(d);
    for (int i = 0; i < 8; ++i) buf[1 + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
    stream_.v.insert(stream_.v.end(), buf, buf + sizeof buf);
  }
  void f32(float f) {
    std::uint8_t buf[5];
    buf[0] = 0xca;
    const auto bits = std::bit_cast<std::uint32_t>(f);
    for (int i = 0; i < 4; ++i) buf[1 + i] = static_cast<std::uint8_t>(bits >> (24 - 8 * i));
    stream_.v.insert(stream_.v.end(), buf, buf + sizeof buf);
  }

 private:
  static std::uint32_t length(std::size_t n) {
    if (n > std::numeric_limits<std::uint32_t>::max())
      throw std::length_error("length " + std::to_string(n) + " exceeds the MessagePack limit");
    return static_cast<std::uint32_t>(n);
  }

  VecStream stream_;
  msgpack::packer<VecStream> pk_;
};

}  // namespace qtn::detail
