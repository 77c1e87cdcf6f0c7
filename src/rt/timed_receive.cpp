#include "rt/timed_receive.h"

#include <sys/socket.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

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
};

TimedReceiver::TimedReceiver(std::shared_ptr<asio::ip::udp::socket> socket,
                             const asio::any_io_executor& task_executor)
    : watch_(std::make_shared<Watch>(std::move(socket), task_executor)) {}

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
  auto [ec, n] = co_await w->socket->async_receive_from(asio::buffer(buffer.data(), buffer.size()), from,
                                                        asio::experimental::as_tuple(asio::use_awaitable));
  w->receiving = false;
  if (ec) co_return std::nullopt;
  co_return n;
}

std::optional<std::size_t> TimedReceiver::try_receive(std::span<std::uint8_t> buffer,
                                                      asio::ip::udp::endpoint& from) {
  if (!watch_->socket) return std::nullopt;
  socklen_t len = static_cast<socklen_t>(from.capacity());
  const ssize_t n = ::recvfrom(watch_->socket->native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                               from.data(), &len);
  if (n < 0) return std::nullopt;
  from.resize(len);
  return static_cast<std::size_t>(n);
}

}  // namespace rt
