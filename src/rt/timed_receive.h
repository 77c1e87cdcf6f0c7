#pragma once
// The one timed receive of the program's UDP loops.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace rt {

// The receiving side of one loop's socket, with a time-out per receive.
//
// Create it in the receiving task with that task's executor (its strand), so
// that the time-out handler never runs beside the task. A receive on a busy
// socket touches no timer: one timer, armed for the current deadline, is
// re-armed only when it fires, so the receive path adds no allocation and no
// timer operation per datagram. A time-out cancels the pending receive only;
// a datagram that completed as the timer fired is still delivered.
//
// With `max_queue_age`, a datagram that waited in the socket's queue longer
// than that (the kernel stamps its arrival) is dropped unseen: after the
// process was stopped or the machine slept, what queued meanwhile is not news.
// Unless `keep` names it: a state that stays true until the next one (a
// mixer's fader levels) is still the truth however long it waited; it is
// returned with its age (queued_for).
class TimedReceiver {
 public:
  using KeepWhenStale = bool (*)(std::span<const std::uint8_t> datagram);
  TimedReceiver(std::shared_ptr<asio::ip::udp::socket> socket, const asio::any_io_executor& task_executor,
                std::optional<std::chrono::milliseconds> max_queue_age = std::nullopt,
                KeepWhenStale keep = nullptr);
  ~TimedReceiver();
  TimedReceiver(const TimedReceiver&) = delete;
  TimedReceiver& operator=(const TimedReceiver&) = delete;

  // One datagram into `buffer`, waiting at most `timeout`; nothing on a
  // time-out or a receive error. A datagram longer than the buffer is cut.
  asio::awaitable<std::optional<std::size_t>> receive(std::span<std::uint8_t> buffer,
                                                      asio::ip::udp::endpoint& from,
                                                      std::chrono::milliseconds timeout);
  // One datagram already queued on the socket, taken on the calling thread
  // without waiting; nothing when none is queued (or on an error). Lets a
  // loop drain a busy socket without a hand-over between threads for each
  // datagram.
  std::optional<std::size_t> try_receive(std::span<std::uint8_t> buffer, asio::ip::udp::endpoint& from);
  // How long the datagram last returned waited in the socket's queue, by its
  // kernel arrival stamp (with a queue age; zero without one): a value read
  // from it was measured that long before it was handled.
  std::chrono::nanoseconds queued_for() const;

 private:
  struct Watch;
  static void arm(const std::shared_ptr<Watch>& watch);
  // One queued datagram without waiting: its size, or nothing when none is
  // queued, on an error, or (with a queue age) when it was too old; `stale`
  // tells the last case.
  std::optional<std::size_t> read_queued(std::span<std::uint8_t> buffer, asio::ip::udp::endpoint& from,
                                         bool& stale);
  // Shared with the timer's handler, which may run after the receiver is gone.
  std::shared_ptr<Watch> watch_;
};

}  // namespace rt
