#pragma once
// rt::Broadcast<T>: a bounded multi-producer, multi-consumer channel in which
// every receiver sees every value sent after it subscribed.
//
//   auto tx = rt::make_broadcast<int>(64);
//   auto rx = tx.subscribe();
//
// The channel keeps the last `capacity` values. A receiver that falls further
// behind loses the oldest ones and is told how many it missed (Lagged), then
// goes on with the oldest value still kept. A send while no receiver exists
// fails and the value is dropped. Once every sender is gone and a receiver has
// read what is left, it gets Closed. Senders and receivers are thread-safe
// handles; receive() is awaitable from a runtime task and never holds the
// channel's mutex across a suspension.

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace rt {

struct BroadcastError {
  enum class Kind { Lagged, Closed, TimedOut, Empty };
  Kind kind;
  std::uint64_t missed = 0;  // Lagged only
};

namespace detail {
template <typename T>
struct BroadcastCore {
  explicit BroadcastCore(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  std::mutex mutex;
  const std::size_t capacity;
  std::deque<T> values;         // the newest `capacity` values
  std::uint64_t first_seq = 0;  // sequence number of values.front()
  std::size_t senders = 0;
  std::size_t receivers = 0;
  std::vector<std::shared_ptr<asio::steady_timer>> waiters;

  std::uint64_t end_seq() const { return first_seq + values.size(); }
  void wake(std::unique_lock<std::mutex>& lock) {
    auto w = std::exchange(waiters, {});
    lock.unlock();
    for (auto& t : w) asio::post(t->get_executor(), [t] { t->cancel(); });
  }
};
}  // namespace detail

template <typename T>
class BroadcastReceiver;

template <typename T>
class BroadcastSender {
 public:
  BroadcastSender() = default;
  BroadcastSender(const BroadcastSender& o) : core_(o.core_) { attach(); }
  BroadcastSender(BroadcastSender&& o) noexcept : core_(std::move(o.core_)) {}
  BroadcastSender& operator=(BroadcastSender o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~BroadcastSender() { reset(); }

  // False (and the value dropped) when no receiver exists.
  bool send(T value) const {
    if (!core_) return false;
    std::unique_lock lock(core_->mutex);
    if (core_->receivers == 0) return false;
    core_->values.push_back(std::move(value));
    if (core_->values.size() > core_->capacity) {
      core_->values.pop_front();
      ++core_->first_seq;
    }
    core_->wake(lock);
    return true;
  }

  // A receiver that sees the values sent from now on.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(core_); }

  void reset() {
    if (!core_) return;
    std::unique_lock lock(core_->mutex);
    if (--core_->senders == 0) {
      core_->wake(lock);
    } else {
      lock.unlock();
    }
    core_.reset();
  }
  explicit operator bool() const { return core_ != nullptr; }

 private:
  template <typename U>
  friend BroadcastSender<U> make_broadcast(std::size_t);
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastCore<T>> c) : core_(std::move(c)) { attach(); }
  void attach() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
  }
  std::shared_ptr<detail::BroadcastCore<T>> core_;
};

template <typename T>
class BroadcastReceiver {
 public:
  using Result = std::expected<T, BroadcastError>;

  BroadcastReceiver() = default;
  BroadcastReceiver(BroadcastReceiver&& o) noexcept : core_(std::move(o.core_)), next_(o.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
    detach();
    core_ = std::move(o.core_);
    next_ = o.next_;
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { detach(); }

  // The next value, or Lagged, Closed or Empty; never waits.
  Result try_receive() {
    if (!core_) return std::unexpected(BroadcastError{BroadcastError::Kind::Closed});
    std::lock_guard lock(core_->mutex);
    return take_locked();
  }

  // Waits for the next value, at most `timeout` when given (then TimedOut).
  asio::awaitable<Result> receive(std::optional<std::chrono::steady_clock::duration> timeout = std::nullopt) {
    if (!core_) co_return std::unexpected(BroadcastError{BroadcastError::Kind::Closed});
    const auto deadline =
        timeout ? std::chrono::steady_clock::now() + *timeout : asio::steady_timer::time_point::max();
    for (;;) {
      std::shared_ptr<asio::steady_timer> timer;
      {
        std::lock_guard lock(core_->mutex);
        auto r = take_locked();
        if (r || r.error().kind != BroadcastError::Kind::Empty) co_return r;
        if (std::chrono::steady_clock::now() >= deadline) {
          co_return std::unexpected(BroadcastError{BroadcastError::Kind::TimedOut});
        }
        timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, deadline);
        core_->waiters.push_back(timer);
      }
      auto [ec] = co_await timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      (void)ec;
    }
  }

 private:
  friend class BroadcastSender<T>;
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastCore<T>> c) : core_(std::move(c)) {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    ++core_->receivers;
    next_ = core_->end_seq();
  }
  Result take_locked() {
    auto& c = *core_;
    if (next_ < c.first_seq) {
      const std::uint64_t missed = c.first_seq - next_;
      next_ = c.first_seq;
      return std::unexpected(BroadcastError{BroadcastError::Kind::Lagged, missed});
    }
    if (next_ < c.end_seq()) return c.values[static_cast<std::size_t>(next_++ - c.first_seq)];
    if (c.senders == 0) return std::unexpected(BroadcastError{BroadcastError::Kind::Closed});
    return std::unexpected(BroadcastError{BroadcastError::Kind::Empty});
  }
  void detach() {
    if (!core_) return;
    // The core (and its mutex) may die with this reference: drop it only after unlocking.
    const auto core = std::move(core_);
    std::lock_guard lock(core->mutex);
    --core->receivers;
  }
  std::shared_ptr<detail::BroadcastCore<T>> core_;
  std::uint64_t next_ = 0;
};

template <typename T>
BroadcastSender<T> make_broadcast(std::size_t capacity) {
  return BroadcastSender<T>(std::make_shared<detail::BroadcastCore<T>>(capacity));
}

}  // namespace rt
