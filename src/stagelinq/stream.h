#pragma once
// Timed reads and whole writes on a StageLinQ TCP stream.
//
// A StreamReader owns the bytes that have arrived but are not consumed yet,
// so that a time-out never eats part of a message: what was read stays for
// the next call. Every read is bounded: the caller's time-out applies until a
// message's first byte, and once a message has begun the same limit applies
// again to the rest of it; a stall there is an error of the stream, never a
// silent loss of bytes.
//
// One task reads a stream at a time; every call runs on that task's strand.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "rt/uninit_allocator.h"
#include "stagelinq/wire.h"

namespace stagelinq {

using Tcp = asio::ip::tcp;
using SharedStream = std::shared_ptr<Tcp::socket>;
using Millis = std::chrono::milliseconds;

// The largest frame payload read from a device.
inline constexpr std::uint32_t kMaxFrameBytes = 1'000'000;

// The outcome "timed out": nothing of the next message had arrived in time.
struct TimedOut {};
struct StreamError {
  std::string text;    // the stream's error text, or "early eof"
  bool reset = false;  // the peer reset the connection
};

class StreamReader {
 public:
  explicit StreamReader(SharedStream stream);

  // Bytes already read and not yet consumed.
  std::size_t buffered() const { return end_ - start_; }
  ByteSpan pending() const { return ByteSpan(buffer_.data() + start_, end_ - start_); }
  // Puts bytes in front of what arrives next (a greeting's partial tail).
  void unread(ByteSpan bytes);
  void consume(std::size_t n);

  // One read of whatever arrives, at most `max` bytes appended, within `timeout`.
  // Returns the count appended (0 means the stream ended).
  asio::awaitable<std::variant<std::size_t, TimedOut, StreamError>> read_some(std::size_t max,
                                                                              Millis timeout);

  // Makes at least `n` bytes available: TimedOut when no byte of them arrived
  // within `timeout` (only possible while nothing is buffered), a StreamError
  // when the stream fails or stalls for `timeout` once begun. Nothing is consumed.
  asio::awaitable<std::variant<std::monostate, TimedOut, StreamError>> fill(std::size_t n, Millis timeout);

  // Waits only for the next byte: true when something is buffered within `timeout`.
  // Used before a message so that its whole length can be known.
  asio::awaitable<std::variant<std::monostate, TimedOut, StreamError>> await_first(Millis timeout);

  SharedStream stream() const { return stream_; }
  // True once a read saw the stream's end or an error: nothing more will come.
  bool ended() const { return ended_; }

 private:
  // Room for up to `n` more bytes after what is pending: the room the
  // buffer has when that is not too small, else a buffer grown to twice its
  // size, so that it grows with the bytes that arrive. Returns the room a
  // read may fill, at most `n`.
  std::size_t reserve_tail(std::size_t n);

  // Shared with the handler of a read's timer, which may run after the read
  // completed; one for the reader's life, told apart per read by its id.
  struct Watch;
  SharedStream stream_;
  std::shared_ptr<Watch> watch_;
  // Pending bytes are buffer_[start_, end_); consuming only moves start_, so
  // a stream of small frames costs no copy of the rest each time.
  std::vector<std::uint8_t, rt::UninitAllocator<std::uint8_t>> buffer_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool ended_ = false;
};

// Bounds the frames (or bytes) a connection reads per window: past
// `per_window`, take() waits for the window's end. A device that floods frames then waits on its
// own socket (the stream is not read meanwhile) instead of costing the bridge
// a core; a player's ordinary rates stay far below the bound.
class FrameBudget {
 public:
  FrameBudget(std::size_t per_window, Millis window) : per_window_(per_window), window_(window) {}
  // Counts `n` more; waits once the window's bound is passed.
  asio::awaitable<void> take(std::size_t n = 1);

 private:
  std::size_t per_window_;
  Millis window_;
  std::size_t used_ = 0;
  std::chrono::steady_clock::time_point began_{};
};

// One service frame: u32 payload length n (at most kMaxFrameBytes), then n bytes.
// Errors: "read frame length: {}", "frame too large: {} bytes", "read frame payload: {}".
// The payload is read in place: it lies in the reader's buffer, consumed
// already, and stays valid until the next call on the reader, so a stream
// of frames copies and allocates nothing per frame.
asio::awaitable<std::variant<ByteSpan, TimedOut, StreamError>> read_frame(StreamReader& reader,
                                                                          Millis timeout);

// How long one whole write may take: a peer that stops reading must not hold
// its writer for ever.
inline constexpr Millis kWriteTimeout{5000};

// Writes all of `bytes` within `timeout`; the system's error text on failure
// (a write that makes no progress counts as one), "write timed out" when the
// time ran out first. After a time-out the stream is unusable: part of the
// bytes may have gone out.
asio::awaitable<std::optional<std::string>> write_all(Tcp::socket& stream, ByteSpan bytes,
                                                      Millis timeout = kWriteTimeout);

// The payload's length as a u32, then the payload, the whole frame within
// `timeout`. Errors: "write frame length: {}", "write frame payload: {}".
asio::awaitable<std::optional<std::string>> write_frame(Tcp::socket& stream, ByteSpan payload,
                                                        Millis timeout = kWriteTimeout);

}  // namespace stagelinq
