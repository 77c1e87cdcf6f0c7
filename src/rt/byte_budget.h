#pragma once
// rt::ByteBudget: memory shared by holders whose data arrives in pieces
// (whole files being downloaded, then analysed). Each holder has a Lease that
// it grows before it takes more bytes in, and that gives its bytes back when
// released or destroyed; a lease grows with what its holder takes, never with
// what the holder's peer announced.
//
// A lease may grow while all leases together stay within the capacity. The
// oldest lease alive may always grow: so one holder always makes progress
// (two partial holders can never wait on each other for ever), every holder
// becomes the oldest in its turn, and data larger than the capacity is still
// taken in. The total held therefore stays within the capacity plus the
// oldest lease's own bytes.
//
// Thread-safe; grow_to() is awaitable from any runtime task. A waiter whose
// task is cancelled leaves the queue; bytes granted to it at that moment stay
// with its lease until the lease goes.

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>

namespace rt {

class ByteBudget {
  struct Core;

 public:
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&& o) noexcept;
    Lease(const Lease&) = delete;
    ~Lease();
    explicit operator bool() const { return core_ != nullptr; }
    // Grows the lease to at least `bytes` when the budget allows it now.
    bool try_grow_to(std::size_t bytes);
    // Waits until the lease may grow to at least `bytes`, at most `timeout`;
    // false when the time ran out first.
    asio::awaitable<bool> grow_to(std::size_t bytes, std::chrono::steady_clock::duration timeout);
    // The bytes this lease holds.
    std::size_t held() const;
    // Gives every byte back; the lease is empty afterwards.
    void release();

   private:
    friend class ByteBudget;
    Lease(std::shared_ptr<Core> core, std::uint64_t id) : core_(std::move(core)), id_(id) {}
    std::shared_ptr<Core> core_;
    std::uint64_t id_ = 0;
  };

  explicit ByteBudget(std::size_t capacity);

  // A new lease holding nothing, younger than every lease alive.
  Lease lease();
  std::size_t capacity() const;
  // What all leases hold now, and the most they held at once.
  std::size_t held() const;
  std::size_t peak() const;

 private:
  struct Waiter {
    Waiter(const asio::any_io_executor& ex, std::uint64_t l, std::size_t b) : timer(ex), lease(l), bytes(b) {}
    asio::steady_timer timer;
    std::uint64_t lease;
    std::size_t bytes;
    bool granted = false;
  };
  struct Core {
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
  std::shared_ptr<Core> core_;
};

}  // namespace rt
