/*
 * Two coroutines that poll the bridge's network adapter and end once they have sent a command.
 * interface_watchdog counts failed probes in a row, resume_when_adapter_returns counts good ones,
 * and one result of the other kind sets either count back to zero. Both ask the same helpers:
 * whether the address is up, and if not, whether the adapter runs with another one. KernelChanges
 * only cuts the resume watcher's sleep short; the decision still comes from a probe. A message for
 * the window is sent before the command, which moves the strings that the message copies.
 */
#include "networking/watchdog.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <memory>
#include <system_error>

#include "networking/interface_probe.h"
#include "rt/log.h"
#include "rt/task.h"

namespace networking {

namespace {

spdlog::logger& nlog() { return rt::module_log("networking"); }

// An empty function in the options selects the query of this machine's own interfaces; replaced_by
// and moved_to choose in the same way.
bool probe(const WatchdogOptions& options, const std::string& ip) {
  return options.probe ? options.probe(ip) : interface_is_up(ip);
}

// The index of the interface now holding the address, when it is another one
// than the sockets were made on; 0 otherwise.
unsigned replaced_by(const WatchdogOptions& options, const std::string& ip) {
  if (options.bound_index == 0) return 0;
  const unsigned now = options.interface_index ? options.interface_index(ip) : interface_index(ip);
  // With bound_index 3, a holder at index 5 gives 5, while index 3 and index 0 (no holder) both
  // give 0. A query that finds nothing is therefore not taken for a new interface.
  return now != 0 && now != options.bound_index ? now : 0;
}

// The other address the bridge's adapter runs with, while it does not hold `ip`.
std::optional<std::string> moved_to(const WatchdogOptions& options, const std::string& ip) {
  if (!options.adapter) return std::nullopt;
  auto now = options.adapter_address ? options.adapter_address(*options.adapter, ip)
                                     : adapter_address(*options.adapter, ip);
  // The same address is no move: the probe has just failed for it, and a restart on it would gain
  // nothing.
  if (!now || *now == ip) return std::nullopt;
  return now;
}

// The kernel's word of link and address changes (rtnetlink's multicast
// groups, open to any user). What changed is not read: the probe finds out.
class KernelChanges {
 public:
  // A failure at any step here leaves descriptor_ closed, which wait() takes as the sign to sleep
  // the whole period.
  explicit KernelChanges(const asio::any_io_executor& executor) : descriptor_(executor) {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      return;
    }
    // Once assigned, the descriptor owns fd and closes it; after a failed assign it is still ours
    // to close.
    std::error_code ec;
    descriptor_.assign(fd, ec);
    if (ec) ::close(fd);
  }

  // Waits `d`, or less when the kernel tells of a change first; true then.
  asio::awaitable<bool> wait(std::chrono::milliseconds d) {
    if (!descriptor_.is_open()) {
      co_await rt::sleep_for(d);
      co_return false;
    }
    using namespace asio::experimental::awaitable_operators;
    // As tuples, errors come back as values instead of exceptions, so the first of the two waits
    // to finish decides the race and the other is cancelled.
    constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    auto woke = co_await (timer.async_wait(kTuple) ||
                          descriptor_.async_wait(asio::posix::descriptor_base::wait_read, kTuple));
    // The tuples also swallow a cancellation of the whole coroutine, so it is looked up and thrown
    // here. Otherwise a stopped task would take the aborted wait for an ordinary wake-up and go
    // on.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
      throw std::system_error(asio::error::operation_aborted);
    if (woke.index() == 0) co_return false;
    if (std::get<0>(std::get<1>(woke))) {
      // A socket that cannot be waited on: the periods alone, as without it.
      descriptor_.close();
      co_return false;
    }
    // Messages left unread would keep the socket readable, and the next wait would return at once
    // for a change already reported.
    drain();
    co_return true;
  }

  // Drops every message waiting; an overrun (ENOBUFS) is a change too.
  void drain() {
    if (!descriptor_.is_open()) return;
    std::array<char, 8192> buffer;
    // The bound keeps a steady stream of messages from holding the executor's thread, since
    // nothing in this loop suspends.
    for (int reads = 0; reads < 256; ++reads) {
      const ssize_t n = ::recv(descriptor_.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n < 0 && errno != ENOBUFS && errno != EINTR) return;
    }
  }

 private:
  asio::posix::stream_descriptor descriptor_;
};

// The address itself, or the adapter back with another one.
std::optional<std::string> found(const WatchdogOptions& options, const std::string& ip) {
  if (probe(options, ip)) return ip;
  return moved_to(options, ip);
}

}  // namespace

// Runs until it has sent a command. With the default period of 2 s, the fifth miss comes about 10
// s after the last good probe; a new index or a new address is acted on at the first probe that
// shows it.
asio::awaitable<void> interface_watchdog(std::string ip, std::string mode, rt::Sender<GuiCommand> gui_tx,
                                         rt::Sender<NetworkCommand> command_tx, WatchdogOptions options) {
  std::uint32_t missed = 0;
  for (;;) {
    co_await rt::sleep_for(options.period);
    if (probe(options, ip)) {
      missed = 0;
      if (const unsigned now = replaced_by(options, ip)) {
        VB_WARN(nlog(), "[NET] network adapter {} is a new interface (index {}, was {}) — restarting bridge",
                ip, now, options.bound_index);
        command_tx.send(StartBridge{std::move(ip), std::move(mode), options.generation});
        co_return;
      }
      continue;
    }
    // Asked before the miss is counted, so an adapter that only changed its address does not first
    // run through the five misses.
    if (auto moved = moved_to(options, ip)) {
      VB_WARN(nlog(), "[NET] network adapter {} now has the address {} instead of {} — restarting bridge on it",
              options.adapter->name, *moved, ip);
      // The message copies ip, *moved and mode; the next line moves from two of them, so the order
      // must stay.
      gui_tx.send(InterfaceAddressChanged{ip, *moved, mode});
      command_tx.send(StartBridge{std::move(*moved), std::move(mode), options.generation});
      co_return;
    }
    ++missed;
    VB_WARN(nlog(), "[NET] bound interface {} not found ({}/{})", ip, missed, kWatchdogMisses);
    if (missed < kWatchdogMisses) continue;
    VB_ERROR(nlog(), "[NET] network adapter {} disconnected — pausing bridge until it returns", ip);
    gui_tx.send(InterfaceLost{ip, mode});
    command_tx.send(PauseBridge{std::move(ip), std::move(mode), options.generation});
    co_return;
  }
}

asio::awaitable<void> resume_when_adapter_returns(std::string ip, std::string mode,
                                                  rt::Sender<GuiCommand> gui_tx,
                                                  rt::Sender<NetworkCommand> command_tx,
                                                  WatchdogOptions options) {
  std::uint32_t good = 0;
  const std::uint32_t needed = options.first_appearance ? kFirstAppearanceGoodProbes : kResumeGoodProbes;
  std::unique_ptr<KernelChanges> changes;
  // Opened once, ahead of the loop, so that a change arriving during a probe waits in the socket
  // and ends the next wait early.
  if (options.kernel_changes) changes = std::make_unique<KernelChanges>(co_await asio::this_coro::executor);
  for (;;) {
    bool changed = false;
    if (changes) {
      changed = co_await changes->wait(options.period);
    } else {
      co_await rt::sleep_for(options.period);
    }
    std::optional<std::string> target = found(options, ip);
    // Any address found counts, even if it differs from the one of the probe before; the latest
    // one is used for the start.
    good = target ? good + 1 : 0;
    // A change the kernel told of is confirmed a moment later, not a period later.
    if (changed && target && good < needed) {
      // With two probes needed, a change gives good = 1, then 250 ms later good = 2 and the start.
      // A first appearance needs one probe, so it skips this block.
      co_await rt::sleep_for(kConfirmAfterChange);
      // Drained before the probe, not after: what came during the pause is covered by the probe,
      // and what comes later still wakes the next wait.
      changes->drain();
      target = found(options, ip);
      good = target ? good + 1 : 0;
    }
    if (good < needed) continue;
    // Past the check above target holds a value, since both thresholds are at least 1 and an empty
    // target sets good to 0. An address other than ip can only come from moved_to, so
    // options.adapter is set too.
    if (*target != ip) {
      VB_INFO(nlog(), "[NET] network adapter {} is back with the address {} instead of {} — restarting bridge on it",
              options.adapter->name, *target, ip);
      gui_tx.send(InterfaceAddressChanged{ip, *target, mode});
    } else if (options.first_appearance) {
      VB_INFO(nlog(), "[NET] network adapter {} is present — starting bridge", ip);
    } else {
      VB_INFO(nlog(), "[NET] network adapter {} is back — restarting bridge", ip);
    }
    gui_tx.send(InterfaceRestored{ip, mode});
    command_tx.send(StartBridge{std::move(*target), std::move(mode), options.generation});
    co_return;
  }
}

}  // namespace networking
