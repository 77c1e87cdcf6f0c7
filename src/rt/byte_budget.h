#pragma once
// rt::ByteBudget: memory shared by holders whose data arrives in pieces
// (whole files being downloaded, then analysed). Each holder has a Lease that
// it grows before it takes more bytes in, and that gives its bytes back when
// released or destroyed; a lease grows with what its holder takes, never with
// what the holder's peer announced.
//
// The oldest lease alive may always grow: so one holder always makes
// progress (two partial holders can never wait on each other for ever), every
// holder becomes the oldest in its turn, and data larger than the capacity is
// still taken in. The others share the capacity less the oldest's bytes, but
// never less than half the capacity: one large holder must not keep every
// small one waiting for its whole life. The total held therefore stays within
// the capacity plus the oldest lease's own bytes (at most one and a half
// capacities once the oldest is past half of it and the others' older grants
// are spent).
//
// Copies of a ByteBudget share one budget.
//
// Thread-safe; grow_to() is awaitable from any runtime task. A waiter whose
// task is cancelled leaves the queue; bytes granted to it at that moment stay
// with its lease until the lease goes.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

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
  std::shared_ptr<Core> core_;
};

}  // namespace rt
