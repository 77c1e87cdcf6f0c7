/*
 * Hands out a shared byte allowance to leases by age, and parks coroutines whose growth doesn't
 * fit yet. Every growth goes through one rule, run under the core's mutex, whether tried at once
 * or retried for a queued waiter. Releasing a lease returns its bytes, reruns that rule over the
 * queue, and wakes the winners by cancelling their timers. A woken coroutine then reads its grant
 * flag under the mutex to learn the outcome.
 */
#include "rt/byte_budget.h"

#include <algorithm>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <list>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

namespace rt {

namespace {
// Shared by the queue and the suspended coroutine; `granted` is read and written under the core's
// mutex.
struct Waiter {
  Waiter(const asio::any_io_executor& ex, std::uint64_t l, std::size_t b) : timer(ex), lease(l), bytes(b) {}
  asio::steady_timer timer;
  std::uint64_t lease;
  std::size_t bytes;
  bool granted = false;
};
}  // namespace

// `total` stays equal to the sum of the bytes in `leases`. Ids only rise, so the first map entry
// is the oldest lease.
struct ByteBudget::Core {
  mutable std::mutex mu;
  std::size_t capacity = 0;
  std::size_t total = 0;
  std::size_t peak = 0;
  std::uint64_t next_id = 0;
  // Each live lease's bytes, oldest first.
  std::map<std::uint64_t, std::size_t> leases;
  std::list<std::shared_ptr<Waiter>> waiters;
  // Under `mu`: grows the lease to `bytes` if the rule allows it now.
  bool grant_locked(std::uint64_t id, std::size_t bytes);
  // Under `mu`: grants every waiter that may grow now; returns them to be woken.
  std::list<std::shared_ptr<Waiter>> serve_locked();
};

bool ByteBudget::Core::grant_locked(std::uint64_t id, std::size_t bytes) {
  const auto it = leases.find(id);
  if (it == leases.end()) return false;
  // A request at or below the present size succeeds and changes nothing: a lease never shrinks
  // here.
  if (bytes <= it->second) return true;
  const std::size_t extra = bytes - it->second;
  if (it != leases.begin()) {
    // The room beside the oldest: what it leaves of the capacity, and at least half.
    const std::size_t oldest = leases.begin()->second;
    // With capacity 100, an oldest lease of 30 leaves 70 for the others; one of 80 leaves 50, not
    // 20.
    const std::size_t room = std::max(oldest < capacity ? capacity - oldest : 0, capacity / 2);
    const std::size_t others = total - oldest;
    // `others` can exceed `room` once the oldest has grown, so it is tested first to keep the
    // unsigned subtraction from wrapping. With room 50 and others at 40, 10 more bytes pass and 11
    // don't.
    if (others > room || extra > room - others) return false;
  }
  it->second = bytes;
  total += extra;
  peak = std::max(peak, total);
  return true;
}

std::list<std::shared_ptr<Waiter>> ByteBudget::Core::serve_locked() {
  std::list<std::shared_ptr<Waiter>> woken;
  // A refused waiter doesn't stop the scan, so a smaller request may overtake it. One pass is
  // enough, since a grant never makes room for another.
  for (auto it = waiters.begin(); it != waiters.end();) {
    if (grant_locked((*it)->lease, (*it)->bytes)) {
      (*it)->granted = true;
      woken.push_back(std::move(*it));
      it = waiters.erase(it);
    } else {
      ++it;
    }
  }
  return woken;
}

ByteBudget::ByteBudget(std::size_t capacity) : core_(std::make_shared<Core>()) { core_->capacity = capacity; }

ByteBudget::Lease ByteBudget::lease() {
  std::lock_guard lock(core_->mu);
  const std::uint64_t id = core_->next_id++;
  core_->leases.emplace(id, 0);
  return Lease(core_, id);
}

std::size_t ByteBudget::capacity() const { return core_->capacity; }

std::size_t ByteBudget::held() const {
  std::lock_guard lock(core_->mu);
  return core_->total;
}

std::size_t ByteBudget::peak() const {
  std::lock_guard lock(core_->mu);
  return core_->peak;
}

ByteBudget::Lease& ByteBudget::Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    release();
    core_ = std::move(o.core_);
    id_ = o.id_;
  }
  return *this;
}

ByteBudget::Lease::~Lease() { release(); }

std::size_t ByteBudget::Lease::held() const {
  if (!core_) return 0;
  std::lock_guard lock(core_->mu);
  const auto it = core_->leases.find(id_);
  return it == core_->leases.end() ? 0 : it->second;
}

bool ByteBudget::Lease::try_grow_to(std::size_t bytes) {
  if (!core_) return false;
  std::lock_guard lock(core_->mu);
  return core_->grant_locked(id_, bytes);
}

void ByteBudget::Lease::release() {
  // Emptying `core_` first makes a second release a no-op, while the local reference keeps the
  // mutex alive past the unlock.
  const auto core = std::exchange(core_, nullptr);
  if (!core) return;
  std::list<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard lock(core->mu);
    const auto it = core->leases.find(id_);
    if (it != core->leases.end()) {
      core->total -= it->second;
      core->leases.erase(it);
    }
    // Bytes came free, and another lease may now be the oldest.
    woken = core->serve_locked();
  }
  // Each timer belongs to its waiter's executor; wake it there.
  for (auto& w : woken) asio::post(w->timer.get_executor(), [w] { w->timer.cancel(); });
}

asio::awaitable<bool> ByteBudget::Lease::grow_to(std::size_t bytes,
                                                 std::chrono::steady_clock::duration timeout) {
  if (!core_) co_return false;
  const auto core = core_;
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lock(core->mu);
    if (core->grant_locked(id_, bytes)) co_return true;
    w = std::make_shared<Waiter>(co_await asio::this_coro::executor, id_, bytes);
    w->timer.expires_after(timeout);
    // Queued under the same lock as the refused attempt, so no release can slip in between
    // unnoticed.
    core->waiters.push_back(w);
  }
  auto [ec] = co_await w->timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  bool granted = false;
  {
    std::lock_guard lock(core->mu);
    // The flag decides, not `ec`: the timer may expire just as the grant is made.
    granted = w->granted;
    // Left in the queue, it could still be granted bytes after its caller was told no.
    if (!granted) core->waiters.remove(w);
  }
  if (granted) co_return true;
  // Woken early without a grant: this task was cancelled.
  if (ec == asio::error::operation_aborted) throw std::system_error(asio::error::operation_aborted);
  co_return false;
}

}  // namespace rt
