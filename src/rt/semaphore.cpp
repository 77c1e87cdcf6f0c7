/*
 * Hands out a fixed pool of permits to coroutines, with a free count and a waiter list kept in one
 * shared core under a mutex. An acquire takes a free permit at once, or queues a timer that never
 * expires and suspends on it. Releasing a permit hands it straight to the first waiter and cancels
 * that timer to resume it. Each permit holds the core by shared pointer, so it can be returned
 * after the semaphore is gone.
 */
#include "rt/semaphore.h"

#include <algorithm>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <system_error>

namespace rt {

// The free count grows only while nobody waits, so a handed-over permit never shows up as
// available and no newcomer can take it first.
void Semaphore::Core::give_back() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mu);
    if (waiters.empty()) {
      ++available;
      return;
    }
    next = std::move(waiters.front());
    waiters.pop_front();
    next->granted = true;
  }
  // The timer belongs to the waiter's executor; wake it there.
  asio::post(next->timer.get_executor(), [next] { next->timer.cancel(); });
}

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& o) noexcept {
  if (this != &o) {
    // The permit held so far goes back before the new one is taken over, otherwise it would be
    // lost to the pool.
    release();
    core_ = std::move(o.core_);
  }
  return *this;
}

Semaphore::Permit::~Permit() { release(); }

void Semaphore::Permit::release() {
  // Emptying core_ first makes a second release, or the destructor after a release, do nothing.
  if (auto core = std::exchange(core_, nullptr)) core->give_back();
}

Semaphore::Semaphore(std::size_t permits) : core_(std::make_shared<Core>()) { core_->available = permits; }

std::size_t Semaphore::available() const {
  std::lock_guard lock(core_->mu);
  return core_->available;
}

std::optional<Semaphore::Permit> Semaphore::try_acquire() {
  std::lock_guard lock(core_->mu);
  if (core_->available == 0 || !core_->waiters.empty()) return std::nullopt;
  --core_->available;
  return Permit(core_);
}

asio::awaitable<Semaphore::Permit> Semaphore::acquire() {
  auto core = core_;
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lock(core->mu);
    if (core->available > 0 && core->waiters.empty()) {
      --core->available;
      co_return Permit(core);
    }
    w = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    core->waiters.push_back(w);
  }
  auto [ec] = co_await w->timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  (void)ec;
  bool granted = false;
  {
    std::lock_guard lock(core->mu);
    granted = w->granted;
    // Leaving the queue under the same lock that read granted ensures that no later give_back
    // picks this waiter.
    if (!granted) core->waiters.remove(w);
  }
  // A wake-up without a grant can only be cancellation of this task.
  if (!granted) throw std::system_error(asio::error::operation_aborted);
  Permit permit(core);
  // Cancelled at the moment the permit arrived: pass it on rather than hold it.
  auto cs = co_await asio::this_coro::cancellation_state;
  // Throwing here destroys the local permit, whose destructor passes it to the next waiter.
  if (cs.cancelled() != asio::cancellation_type::none)
    throw std::system_error(asio::error::operation_aborted);
  co_return permit;
}

}  // namespace rt
