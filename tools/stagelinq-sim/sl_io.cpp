/*
 * Packs and unpacks big-endian integers and reads length-prefixed messages from a socket without
 * losing bytes that arrive early or in pieces. Socket input enters through fill into one buffer;
 * buffer repeats fill until enough is held, and take and frame then cut bytes off its front with
 * pop, which checks no sizes itself. read_announcement draws on the same buffer, so whatever
 * follows the announcement stays there for frame.
 */
#include "stagelinq-sim/sl_io.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <bit>

namespace slsim::io {

void put_u16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
void put_u32(Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}
void put_u64(Bytes& b, std::uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}
// Sends the IEEE 754 bit pattern, high byte first: 1.0 becomes 3F F0 and six zero bytes.
void put_f64(Bytes& b, double v) { put_u64(b, std::bit_cast<std::uint64_t>(v)); }
void append(Bytes& b, std::span<const std::uint8_t> more) { b.insert(b.end(), more.begin(), more.end()); }

std::uint32_t get_u32(std::span<const std::uint8_t> b, std::size_t off) {
  return (std::uint32_t{b[off]} << 24) | (std::uint32_t{b[off + 1]} << 16) |
         (std::uint32_t{b[off + 2]} << 8) | b[off + 3];
}

Bytes frame(std::span<const std::uint8_t> payload) {
  Bytes b;
  b.reserve(4 + payload.size());
  put_u32(b, static_cast<std::uint32_t>(payload.size()));
  append(b, payload);
  return b;
}

bool send_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    // send may accept only part of the data, hence the loop. MSG_NOSIGNAL turns a departed peer
    // into a false result instead of a SIGPIPE that would end the process.
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}
bool send_all(int fd, std::span<const std::uint8_t> b) { return send_all(fd, b.data(), b.size()); }

bool Reader::fill(std::chrono::milliseconds wait) {
  pollfd p{fd_, POLLIN, 0};
  // A quiet socket also returns false but leaves closed_ unset, so callers can tell silence from a
  // peer that left.
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
  std::uint8_t buf[4096];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    closed_ = true;
    return false;
  }
  in_.insert(in_.end(), buf, buf + n);
  return true;
}

bool Reader::buffer(std::size_t n, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // The size is tested before closed_ and the deadline, so bytes already held can still be taken
  // after the peer left or with a limit of zero.
  while (in_.size() < n) {
    if (closed_ || stop_ || std::chrono::steady_clock::now() >= until) return false;
    // Short waits let the loop notice stop_ soon; the deadline can be overrun by about 20 ms.
    fill(std::chrono::milliseconds(20));
  }
  return true;
}

Bytes Reader::pop(std::size_t skip, std::size_t n) {
  Bytes out(in_.begin() + static_cast<std::ptrdiff_t>(skip),
            in_.begin() + static_cast<std::ptrdiff_t>(skip + n));
  in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(skip + n));
  return out;
}

std::optional<Bytes> Reader::take(std::size_t n, std::chrono::milliseconds limit) {
  if (!buffer(n, limit)) return std::nullopt;
  return pop(0, n);
}

std::optional<Bytes> Reader::frame(std::chrono::milliseconds limit, std::uint32_t max) {
  // The length stays buffered until the whole frame is here, so a frame that
  // arrives late is still read from its start.
  const auto until = std::chrono::steady_clock::now() + limit;
  if (!buffer(4, limit)) return std::nullopt;
  const std::uint32_t n = get_u32(in_, 0);
  if (n > max) {
    closed_ = true;  // no way to find the next frame
    return std::nullopt;
  }
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  if (!buffer(4 + std::size_t{n}, std::max(left, std::chrono::milliseconds(0)))) return std::nullopt;
  // For a 10-byte payload this removes 14 bytes and returns the last 10.
  return pop(4, n);
}

bool Reader::drain(std::chrono::milliseconds limit) {
  if (fill(limit)) in_.clear();
  return !closed_;
}

std::optional<std::string> ascii_string(std::span<const std::uint8_t> b, std::size_t off, std::size_t* end) {
  if (b.size() < off + 4) return std::nullopt;
  const std::size_t n = get_u32(b, off);
  // Code units take two bytes, so an odd length is malformed. The check above keeps this
  // subtraction from wrapping below zero.
  if (n % 2 != 0 || b.size() - off - 4 < n) return std::nullopt;
  std::string s;
  for (std::size_t i = 0; i < n; i += 2) {
    const unsigned unit = (unsigned{b[off + 4 + i]} << 8) | b[off + 5 + i];
    s.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
  }
  if (end) *end = off + 4 + n;
  return s;
}

Announcement read_announcement(Reader& r, std::chrono::milliseconds limit) {
  Announcement a;
  auto head = r.take(24, limit);  // id, token, name length
  if (!head || get_u32(*head, 0) != 0) return a;
  const std::uint32_t n = get_u32(*head, 20);
  // Caps the name before the next read waits for that many bytes. `limit` applies to each of the
  // two reads separately.
  if (n > 1000) return a;
  auto rest = r.take(std::size_t{n} + 2, limit);
  if (!rest) return a;
  Bytes all = *head;
  append(all, *rest);
  std::size_t end = 0;
  auto name = ascii_string(all, 20, &end);
  if (!name) return a;
  a.service = *name;
  // `end` is the offset just past the name. For "StateMap", n is 16, so the name ends at 20 + 4 +
  // 16 = 40 and the port is in bytes 40 and 41.
  a.port = static_cast<std::uint16_t>((all[end] << 8) | all[end + 1]);
  a.ok = true;
  return a;
}

}  // namespace slsim::io
