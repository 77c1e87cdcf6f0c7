#pragma once
// rt::Channel<T>: unbounded multi-producer, single-consumer channel.
//
//   auto [tx, rx] = rt::make_channel<int>();
//
// Sender is copyable and thread-safe; send() never blocks and returns false
// (without throwing) once the receiver is gone. Receiver is move-only:
// receive() is awaitable from a runtime task and yields nullopt once every
// sender is gone and the queue is drained; try_receive() never blocks (the UI
// timers use it). Values arrive in the order each sender sent them.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace rt {

enum class TryReceiveError { Empty, Disconnected };

namespace detail {
template <typename T>
struct ChannelCore {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
  std::shared_ptr<asio::steady_timer> waiter;

  void wake_locked(std::unique_lock<std::mutex>& lock) {
    auto w = std::exchange(waiter, nullptr);
    lock.unlock();
    cv.notify_all();
    if (w) asio::post(w->get_executor(), [w] { w->cancel(); });
  }
};
}  // namespace detail

template <typename T>
class Receiver;

template <typename T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : core_(o.core_) { attach(); }
  Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~Sender() { detach(); }

  // False when the receiver is gone (or the sender is empty).
  bool send(T value) const {
    if (!core_) return false;
    std::unique_lock lock(core_->mutex);
    if (!core_->receiver_alive) return false;
    core_->queue.push_back(std::move(value));
    core_->wake_locked(lock);
    return true;
  }
  explicit operator bool() const { return core_ != nullptr; }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> c) : core_(std::move(c)) { attach(); }
  void attach() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
  }
  void detach() {
    if (!core_) return;
    std::unique_lock lock(core_->mutex);
    if (--core_->senders == 0) core_->wake_locked(lock);
    core_.reset();
  }
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    core_ = std::move(o.core_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next value, or the reason there is none right now.
  std::expected<T, TryReceiveError> try_receive() {
    std::lock_guard lock(core_->mutex);
    if (!core_->queue.empty()) {
      T v = std::move(core_->queue.front());
      core_->queue.pop_front();
      return v;
    }
    return std::unexpected(core_->senders == 0 ? TryReceiveError::Disconnected : TryReceiveError::Empty);
  }

  // Waits for the next value; nullopt once every sender is gone and the queue is empty.
  asio::awaitable<std::optional<T>> receive() {
    auto core = core_;
    for (;;) {
      std::shared_ptr<asio::steady_timer> timer;
      {
        std::lock_guard lock(core->mutex);
        if (!core->queue.empty()) {
          T v = std::move(core->queue.front());
          core->queue.pop_front();
          co_return std::optional<T>(std::move(v));
        }
        if (core->senders == 0) co_return std::nullopt;
        timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                     asio::steady_timer::time_point::max());
        core->waiter = timer;
      }
      auto [ec] = co_await timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      (void)ec;
    }
  }

  // Blocking wait for threads outside the runtime (tests, tools).
  std::optional<T> receive_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(core_->mutex);
    core_->cv.wait_for(lock, timeout, [&] { return !core_->queue.empty() || core_->senders == 0; });
    if (core_->queue.empty()) return std::nullopt;
    T v = std::move(core_->queue.front());
    core_->queue.pop_front();
    return v;
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> c) : core_(std::move(c)) {}
  void close() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    core_->receiver_alive = false;
    core_->queue.clear();
  }
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto core = std::make_shared<detail::ChannelCore<T>>();
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace rt
