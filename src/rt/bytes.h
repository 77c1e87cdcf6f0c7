#pragma once
// Bounds-checked byte readers and writers shared by every parser and builder.
//
// Readers never read past the span: a short buffer yields nullopt (the *_at
// functions) or a sticky failure (FieldReader). Offsets and lengths are checked
// in 64-bit arithmetic so that sizes taken from input cannot wrap.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace rt {

using ByteSpan = std::span<const std::uint8_t>;

// True when [offset, offset + len) lies inside a buffer of `size` bytes.
constexpr bool fits(std::size_t size, std::uint64_t offset, std::uint64_t len) {
  return offset <= size && len <= static_cast<std::uint64_t>(size) - offset;
}

namespace detail {
template <typename T, bool Big>
constexpr T load(ByteSpan b, std::size_t off) {
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    const std::size_t idx = Big ? i : sizeof(T) - 1 - i;
    v = static_cast<T>((static_cast<std::uint64_t>(v) << 8) | b[off + idx]);
  }
  return v;
}
}  // namespace detail

inline std::optional<std::uint8_t> u8_at(ByteSpan b, std::size_t off) {
  if (!fits(b.size(), off, 1)) return std::nullopt;
  return b[off];
}
#define RT_DEFINE_AT(name, T, big)                                      \
  inline std::optional<T> name(ByteSpan b, std::size_t off) {           \
    if (!fits(b.size(), off, sizeof(T))) return std::nullopt;           \
    return detail::load<T, big>(b, off);                                \
  }
RT_DEFINE_AT(be16_at, std::uint16_t, true)
RT_DEFINE_AT(be32_at, std::uint32_t, true)
RT_DEFINE_AT(be64_at, std::uint64_t, true)
RT_DEFINE_AT(le16_at, std::uint16_t, false)
RT_DEFINE_AT(le32_at, std::uint32_t, false)
RT_DEFINE_AT(le64_at, std::uint64_t, false)
#undef RT_DEFINE_AT

// Sub-span [off, off + len), or nullopt when it does not fit.
inline std::optional<ByteSpan> slice_at(ByteSpan b, std::uint64_t off, std::uint64_t len) {
  if (!fits(b.size(), off, len)) return std::nullopt;
  return b.subspan(static_cast<std::size_t>(off), static_cast<std::size_t>(len));
}

// Reads fixed-offset fields with a sticky failure flag: a read out of range
// returns 0 (or an empty span) and marks the reader failed. Parse every
// field, then test ok() once.
class FieldReader {
 public:
  explicit FieldReader(ByteSpan b) : b_(b) {}
  std::uint8_t u8(std::size_t off) { return get(u8_at(b_, off)); }
  std::uint16_t be16(std::size_t off) { return get(be16_at(b_, off)); }
  std::uint32_t be32(std::size_t off) { return get(be32_at(b_, off)); }
  std::uint64_t be64(std::size_t off) { return get(be64_at(b_, off)); }
  std::uint16_t le16(std::size_t off) { return get(le16_at(b_, off)); }
  std::uint32_t le32(std::size_t off) { return get(le32_at(b_, off)); }
  std::uint64_t le64(std::size_t off) { return get(le64_at(b_, off)); }
  ByteSpan bytes(std::uint64_t off, std::uint64_t len) {
    auto s = slice_at(b_, off, len);
    if (!s) {
      ok_ = false;
      return {};
    }
    return *s;
  }
  bool ok() const { return ok_; }
  std::size_t size() const { return b_.size(); }
  ByteSpan span() const { return b_; }

 private:
  template <typename T>
  T get(std::optional<T> v) {
    if (!v) {
      ok_ = false;
      return T{};
    }
    return *v;
  }
  ByteSpan b_;
  bool ok_ = true;
};

// Sequential reader (a cursor) with the same sticky failure rule.
class Cursor {
 public:
  explicit Cursor(ByteSpan b) : r_(b) {}
  std::uint8_t u8() { return adv(r_.u8(pos_), 1); }
  std::uint16_t be16() { return adv(r_.be16(pos_), 2); }
  std::uint32_t be32() { return adv(r_.be32(pos_), 4); }
  std::uint64_t be64() { return adv(r_.be64(pos_), 8); }
  std::uint16_t le16() { return adv(r_.le16(pos_), 2); }
  std::uint32_t le32() { return adv(r_.le32(pos_), 4); }
  std::uint64_t le64() { return adv(r_.le64(pos_), 8); }
  ByteSpan bytes(std::uint64_t len) {
    auto s = r_.bytes(pos_, len);
    if (r_.ok()) pos_ += static_cast<std::size_t>(len);
    return s;
  }
  void skip(std::uint64_t len) { bytes(len); }
  bool ok() const { return r_.ok(); }
  std::size_t pos() const { return pos_; }
  std::size_t remaining() const { return r_.ok() ? r_.size() - pos_ : 0; }

 private:
  template <typename T>
  T adv(T v, std::size_t n) {
    if (r_.ok()) pos_ += n;
    return v;
  }
  FieldReader r_;
  std::size_t pos_ = 0;
};

// Appends big- or little-endian fields to a byte vector.
class ByteWriter {
 public:
  ByteWriter() = default;
  explicit ByteWriter(std::size_t reserve) { out_.reserve(reserve); }
  ByteWriter& u8(std::uint8_t v) {
    out_.push_back(v);
    return *this;
  }
  ByteWriter& be16(std::uint16_t v) { return put<std::uint16_t, true>(v); }
  ByteWriter& be32(std::uint32_t v) { return put<std::uint32_t, true>(v); }
  ByteWriter& be64(std::uint64_t v) { return put<std::uint64_t, true>(v); }
  ByteWriter& le16(std::uint16_t v) { return put<std::uint16_t, false>(v); }
  ByteWriter& le32(std::uint32_t v) { return put<std::uint32_t, false>(v); }
  ByteWriter& le64(std::uint64_t v) { return put<std::uint64_t, false>(v); }
  ByteWriter& bytes(ByteSpan b) {
    out_.insert(out_.end(), b.begin(), b.end());
    return *this;
  }
  ByteWriter& text(std::string_view s) {
    out_.insert(out_.end(), s.begin(), s.end());
    return *this;
  }
  ByteWriter& zeros(std::size_t n) {
    out_.insert(out_.end(), n, 0);
    return *this;
  }
  std::size_t size() const { return out_.size(); }
  std::vector<std::uint8_t>& data() { return out_; }
  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  template <typename T, bool Big>
  ByteWriter& put(T v) {
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      const std::size_t shift = Big ? (sizeof(T) - 1 - i) * 8 : i * 8;
      out_.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> shift));
    }
    return *this;
  }
  std::vector<std::uint8_t> out_;
};

// In-place stores into a fixed buffer; the caller sizes the buffer, so an
// out-of-range store is a programming error and is ignored rather than written.
inline void store_be16(std::span<std::uint8_t> b, std::size_t off, std::uint16_t v) {
  if (!fits(b.size(), off, 2)) return;
  b[off] = static_cast<std::uint8_t>(v >> 8);
  b[off + 1] = static_cast<std::uint8_t>(v);
}
inline void store_be32(std::span<std::uint8_t> b, std::size_t off, std::uint32_t v) {
  if (!fits(b.size(), off, 4)) return;
  for (std::size_t i = 0; i < 4; ++i) b[off + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

}  // namespace rt
