#include "rt/timed_receive.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <cstring>

namespace rt {

struct TimedReceiver::Watch {
  Watch(std::shared_ptr<asio::ip::udp::socket> s, const asio::any_io_executor& ex)
      : socket(std::move(s)), timer(ex) {}
  std::shared_ptr<asio::ip::udp::socket> socket;
  asio::steady_timer timer;
  asio::steady_timer::time_point deadline{};
  bool receiving = false;
  bool armed = false;
  std::uint64_t arm_count = 0;  // tells a stale wait from the current one
  std::optional<std::chrono::nanoseconds> max_age;
  TimedReceiver::KeepWhenStale keep = nullptr;
  std::chrono::nanoseconds queued_for{0};  // of the datagram last returned
};

namespace {

// Stale datagrams dropped in one go before the receive yields to the other handlers.
constexpr int kStaleDropsPerWake = 64;

std::chrono::nanoseconds realtime_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

TimedReceiver::TimedReceiver(std::shared_ptr<asio::ip::udp::socket> socket,
                             const asio::any_io_executor& task_executor,
                             std::optional<std::chrono::milliseconds> max_queue_age, KeepWhenStale keep)
    : watch_(std::make_shared<Watch>(std::move(socket), task_executor)) {
  watch_->keep = keep;
  if (!max_queue_age || !watch_->socket) return;
  // The arrival stamp is the wall clock's, as the kernel gives it; without it
  // every datagram counts as fresh.
  const int on = 1;
  if (::setsockopt(watch_->socket->native_handle(), SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on) == 0)
    watch_->max_age = *max_queue_age;
}

TimedReceiver::~TimedReceiver() {
  watch_->receiving = false;
  watch_->timer.cancel();
  // The cancelled wait's handler may run after the task has ended; it must not
  // keep the socket (and its port) alive. It touches the socket only while a
  // receive is pending, and runs on the same strand as this destructor.
  watch_->socket.reset();
}

void TimedReceiver::arm(const std::shared_ptr<Watch>& w) {
  const std::uint64_t id = ++w->arm_count;
  w->armed = true;
  w->timer.expires_at(w->deadline);
  w->timer.async_wait([w, id](std::error_code ec) {
    if (id != w->arm_count) return;  // replaced by a later arming
    w->armed = false;
    if (ec || !w->receiving) return;
    if (asio::steady_timer::clock_type::now() >= w->deadline) {
      std::error_code ignored;
      w->socket->cancel(ignored);
      return;
    }
    arm(w);  // the receive now pending started later than this arming
  });
}

asio::awaitable<std::optional<std::size_t>> TimedReceiver::receive(std::span<std::uint8_t> buffer,
                                                                   asio::ip::udp::endpoint& from,
                                                                   std::chrono::milliseconds timeout) {
  const auto w = watch_;
  w->deadline = asio::steady_timer::clock_type::now() + timeout;
  w->receiving = true;
  if (!w->armed || w->timer.expiry() > w->deadline) arm(w);
  if (!w->max_age) {
    auto [ec, n] = co_await w->socket->async_receive_from(asio::buffer(buffer.data(), buffer.size()), from,
                                                          asio::experimental::as_tuple(asio::use_awaitable));
    w->receiving = false;
    w->queued_for = std::chrono::nanoseconds::zero();
    if (ec) co_return std::nullopt;
    co_return n;
  }
  // Wait until readable, then read with the arrival stamp; stale datagrams
  // are dropped and the wait goes on until the same deadline.
  for (;;) {
    auto [ec] = co_await w->socket->async_wait(asio::socket_base::wait_read,
                                               asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) break;
    bool stale = false;
    for (int dropped = 0; dropped < kStaleDropsPerWake; ++dropped) {
      const auto n = read_queued(buffer, from, stale);
      if (n) {
        w->receiving = false;
        co_return n;
      }
      if (!stale) break;
    }
    if (asio::steady_timer::clock_type::now() >= w->deadline) break;
    if (!w->armed) arm(w);
  }
  w->receiving = false;
  co_return std::nullopt;
}

std::optional<std::size_t> TimedReceiver::read_queued(std::span<std::uint8_t> buffer,
                                                      asio::ip::udp::endpoint& from, bool& stale) {
  stale = false;
  const auto& w = watch_;
  iovec iov{buffer.data(), buffer.size()};
  alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(timeval))];
  msghdr msg{};
  msg.msg_name = from.data();
  msg.msg_namelen = static_cast<socklen_t>(from.capacity());
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(w->socket->native_handle(), &msg, MSG_DONTWAIT);
  if (n < 0) return std::nullopt;
  from.resize(msg.msg_namelen);
  w->queued_for = std::chrono::nanoseconds::zero();
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMP) continue;
    timeval tv{};
    std::memcpy(&tv, CMSG_DATA(c), sizeof tv);
    const auto arrived = std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
    const auto age = realtime_now() - arrived;
    if (age > *w->max_age &&
        !(w->keep && w->keep({buffer.data(), std::min(static_cast<std::size_t>(n), buffer.size())}))) {
      stale = true;
      return std::nullopt;
    }
    // A wall clock set back makes the stamp look younger than now: no wait.
    w->queued_for = std::max(age, std::chrono::nanoseconds::zero());
  }
  return static_cast<std::size_t>(n);
}

std::optional<std::size_t> TimedReceiver::try_receive(std::span<std::uint8_t> buffer,
                                                      asio::ip::udp::endpoint& from) {
  if (!watch_->socket) return std::nullopt;
  if (watch_->max_age) {
    bool stale = false;
    for (int dropped = 0; dropped < kStaleDropsPerWake; ++dropped) {
      const auto n = read_queued(buffer, from, stale);
      if (n || !stale) return n;
    }
    return std::nullopt;
  }
  watch_->queued_for = std::chrono::nanoseconds::zero();
  socklen_t len = static_cast<socklen_t>(from.capacity());
  const ssize_t n = ::recvfrom(watch_->socket->native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                               from.data(), &len);
  if (n < 0) return std::nullopt;
  from.resize(len);
  return static_cast<std::size_t>(n);
}

std::chrono::nanoseconds TimedReceiver::queued_for() const { return watch_->queued_for; }

}  // namespace rt
