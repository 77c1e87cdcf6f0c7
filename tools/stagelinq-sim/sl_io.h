#pragma once
// Byte and socket helpers shared by the simulated device and its services.
// Every StageLinQ integer is big-endian; a service frame is a u32 payload
// length and then the payload.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace slsim::io {

using Bytes = std::vector<std::uint8_t>;

void put_u16(Bytes& b, std::uint16_t v);
void put_u32(Bytes& b, std::uint32_t v);
void put_u64(Bytes& b, std::uint64_t v);
void put_f64(Bytes& b, double v);
void append(Bytes& b, std::span<const std::uint8_t> more);
std::uint32_t get_u32(std::span<const std::uint8_t> b, std::size_t off);  // caller checks the size

// A service frame around `payload`.
Bytes frame(std::span<const std::uint8_t> payload);

bool send_all(int fd, const std::uint8_t* p, std::size_t n);
bool send_all(int fd, std::span<const std::uint8_t> b);

// Reads from one service connection, keeping what arrived but was not taken.
class Reader {
 public:
  Reader(int fd, const std::atomic<bool>& stop) : fd_(fd), stop_(stop) {}
  // Exactly n bytes, or nothing when the peer left, `stop` was set or
  // `limit` passed first (what did arrive stays buffered).
  std::optional<Bytes> take(std::size_t n, std::chrono::milliseconds limit);
  // One service frame's payload, at most `max` bytes; a frame not whole
  // within `limit` stays buffered for the next call.
  std::optional<Bytes> frame(std::chrono::milliseconds limit, std::uint32_t max = 1'000'000);
  // Waits up to `limit` for input and drops it; false once the peer left.
  bool drain(std::chrono::milliseconds limit);
  bool closed() const { return closed_; }

 private:
  bool fill(std::chrono::milliseconds wait);
  bool buffer(std::size_t n, std::chrono::milliseconds limit);  // at least n bytes held
  Bytes pop(std::size_t skip, std::size_t n);                   // drops skip, then takes n
  int fd_;
  const std::atomic<bool>& stop_;
  Bytes in_;
  bool closed_ = false;
};

// The bridge's unframed service announcement: u32 0, token, service name, u16 port.
struct Announcement {
  bool ok = false;
  std::string service;  // ASCII only; other code units read as '?'
  std::uint16_t port = 0;
};
Announcement read_announcement(Reader& r, std::chrono::milliseconds limit);

// A network string's text, ASCII only; nothing when it does not fit.
std::optional<std::string> ascii_string(std::span<const std::uint8_t> b, std::size_t off, std::size_t* end);

}  // namespace slsim::io
