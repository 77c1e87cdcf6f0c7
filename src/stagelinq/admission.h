#pragma once
// The discovery run's tables: devices heard, devices admitted, connect
// back-off, warned tokens and the three connection slots.
//
// Every table is keyed by a token the sender chooses, so every table is
// bounded: at most kMaxDevices devices are known (new tokens are refused
// while full), devices expire by elapsed time whether or not the network is
// quiet, and an expired token takes its back-off and warning entries with it.
// Retry entries only exist for known or connected tokens; admitted entries
// never exceed the slots.
//
// Warnings about devices on another network are bounded per source address
// as well, since expiry forgets the tokens.
//
// Thread-safe; every call holds the one mutex for one short step and calls
// nothing outside. Time comes from the caller, so tests drive it.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "prolink/deck_verdict.h"
#include "rt/clock.h"
#include "stagelinq/wire.h"

namespace stagelinq {

struct ConnectRetry {
  rt::Instant retry_at{};
  std::uint32_t attempts = 0;
};

// Raised by the discovery run when an admitted device's connection must end
// although its stream still looks open: the device stopped announcing itself
// (powered off, cable pulled, frozen), or its token is heard from another
// address (it came back elsewhere and the old connection is a ghost). The
// first reason given sticks. Read by the connection on its own task.
class EndSignal {
 public:
  enum class Why { None, Silent, Moved };
  void request(Why why, Ipv4 moved_to = {}) {
    moved_to_.store(moved_to.to_uint(), std::memory_order_relaxed);
    int none = 0;
    why_.compare_exchange_strong(none, static_cast<int>(why), std::memory_order_release);
  }
  Why why() const { return static_cast<Why>(why_.load(std::memory_order_acquire)); }
  Ipv4 moved_to() const { return Ipv4(moved_to_.load(std::memory_order_relaxed)); }

 private:
  std::atomic<int> why_{0};
  std::atomic<std::uint32_t> moved_to_{0};
};
using SharedEndSignal = std::shared_ptr<EndSignal>;

struct AdmissionLimits {
  std::size_t max_devices = 32;
  // Silent longer than this: forgotten (the table's loss of a StageLinQ device).
  std::chrono::milliseconds expire_after{
      std::chrono::duration_cast<std::chrono::milliseconds>(prolink::kDeckLimits.statemap.loss)};
  std::chrono::milliseconds expiry_every{
      // how often expiry runs
      std::chrono::duration_cast<std::chrono::milliseconds>(prolink::kDeckLimits.expiry_every)};
  std::chrono::milliseconds unreachable_retry{10000};
  std::chrono::milliseconds warn_every{60000};   // at most one warning per source address this often
  std::chrono::milliseconds backoff_unit{1000};  // 1, 2, 4, 8, 16, then the cap
  std::chrono::milliseconds backoff_cap{30000};
};

// Connection slots 1, 3 and 5: at most three devices at once.
inline constexpr std::array<std::uint8_t, 3> kSlots = {1, 3, 5};

class Admission {
 public:
  explicit Admission(AdmissionLimits limits = {}) : limits_(limits) {}

  enum class Heard { New, Known, Refused };
  // Records an accepted announcement. Refused: the table is full of other tokens.
  // A token admitted from another address has its connection told to end.
  Heard heard(const DiscoveredDevice& device);

  // Forgets devices silent for longer than expire_after, with their back-off
  // and warning entries, and tells the connection of each one admitted to
  // end; does nothing when it ran less than expiry_every ago. A device in
  // `there` (prolink::present(): its streams flow) is kept whatever its
  // announcements do: a link that drops broadcasts loses nothing by it.
  void expire(rt::Instant now, const std::vector<Token>& there = {});
  // expire() would run now: its caller gathers `there` only then.
  bool expiry_due(rt::Instant now) const;

  // This process was paused (stopped, or the machine asleep) until `now`:
  // that silence is its own, not the devices'. Every device counts as heard
  // at `now`, so one still there is heard again before it could expire, and
  // one that left meanwhile expires expire_after from now.
  void resumed(rt::Instant now);

  // Whether a connection to the token is due: not admitted and past its retry time.
  bool due(const Token& token, rt::Instant now) const;

  // The device lies on another network: back off for unreachable_retry with
  // the attempt count kept. True when it is to be warned about: the first
  // time for the token, and only when its source address had no warning in
  // the last warn_every (one address can send any number of tokens). At most
  // max_devices addresses are remembered; while all of them were warned
  // within warn_every, a new address gets no warning either.
  bool unreachable(const Token& token, const Ipv4& from, rt::Instant now);

  struct Ticket {
    std::uint8_t slot = 0;
    bool is_retry = false;
    SharedEndSignal end;  // raised when the connection must end
  };
  // Admits the token, at the address it was last heard from, into a free
  // slot. Nothing when all slots are in use: the token is then not marked,
  // so its next announcement tries again.
  std::optional<Ticket> admit(const Token& token);

  // The connection of an admitted token has ended: clears or grows its
  // back-off, unmarks it and frees exactly its own slot.
  void finished(const Token& token, std::uint8_t slot, bool connected, rt::Instant now);

  // Devices to address the unicast announcements to; nothing while busy.
  std::optional<std::vector<Ipv4>> try_device_addresses() const;
  // The same into `out`, which keeps its storage from one call to the next; false while busy.
  bool try_device_addresses(std::vector<Ipv4>& out) const;

  std::size_t known() const;
  std::size_t slots_in_use() const;
  std::optional<ConnectRetry> retry_of(const Token& token) const;

  // The back-off after `attempts` failed attempts in a row.
  std::chrono::milliseconds backoff(std::uint32_t attempts) const;

 private:
  AdmissionLimits limits_;
  mutable std::mutex mutex_;
  std::map<Token, DiscoveredDevice> devices_;
  struct Active {
    Ipv4 ip;                 // where its connection goes
    rt::Instant heard_at{};  // last announcement from that address
    SharedEndSignal end;
  };
  std::map<Token, Active> active_;
  std::map<Token, ConnectRetry> retries_;
  std::set<Token> warned_;
  std::map<Ipv4, rt::Instant> warned_at_;  // source address -> its last warning
  std::array<bool, kSlots.size()> in_use_{};
  std::optional<rt::Instant> last_expiry_;
};

}  // namespace stagelinq
