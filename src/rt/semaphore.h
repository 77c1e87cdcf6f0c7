#pragma once
// rt::Semaphore: an awaitable counting semaphore for permits held across
// co_await (the one-at-a-time waveform generation). Waiters are served in
// arrival order. A waiter whose task is aborted leaves the queue and never
// holds a permit; a permit granted to it at the same moment is passed on.
//
// acquire() is awaitable from any runtime task; try_acquire() never blocks.
// A Permit gives its permit back when it is destroyed, on whatever thread.

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

namespace rt {

class Semaphore {
  struct Core;

 public:
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&& o) noexcept;
    Permit(const Permit&) = delete;
    ~Permit();
    explicit operator bool() const { return core_ != nullptr; }
    void release();

   private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    std::shared_ptr<Core> core_;
  };

  explicit Semaphore(std::size_t permits = 1);

  asio::awaitable<Permit> acquire();
  std::optional<Permit> try_acquire();
  std::size_t available() const;

 private:
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    bool granted = false;
  };
  struct Core {
    mutable std::mutex mu;
    std::size_t available = 0;
    std::list<std::shared_ptr<Waiter>> waiters;
    // Gives one permit back: to the first waiter, or to the pool.
    void give_back();
  };
  std::shared_ptr<Core> core_;
};

}  // namespace rt
