/*
 * Checks the interface address, fills in default collaborators and starts discovery as one spawned
 * task. create() yields an observer only for a text that parses; start() then copies the shared
 * handles into the discovery loop's inputs. The running flag links the two ends: it is true from
 * construction, and stop() lowers it for whoever holds a copy.
 */
#include "stagelinq/observer.h"

#include "stagelinq/beatinfo.h"
#include "stagelinq/discovery.h"
#include "stagelinq/filetransfer.h"
#include "stagelinq/statemap.h"

namespace stagelinq {

namespace {

// Two fixed halves of the build, joined at run time.
constexpr std::array<std::uint8_t, 8> kTokenFirstHalf = {0x56, 0x42, 0x52, 0x49, 0x44, 0x47, 0x45, 0x01};
constexpr std::array<std::uint8_t, 8> kTokenSecondHalf = {0x2d, 0x6c, 0x9e, 0x13, 0xa7, 0x04, 0x5b, 0xe8};

// Takes the flag by value, so the coroutine frame shares ownership of it and the store still works
// when the observer is gone before the task runs.
asio::awaitable<void> lower(RunningFlag running) {
  running->store(false, std::memory_order_release);
  co_return;
}

}  // namespace

Token client_token() {
  Token t{};
  std::copy(kTokenFirstHalf.begin(), kTokenFirstHalf.end(), t.begin());
  std::copy(kTokenSecondHalf.begin(), kTokenSecondHalf.end(), t.begin() + 8);
  return t;
}

StageLinqObserver::StageLinqObserver(Ipv4 ip, ObserverOptions options)
    : state_(prolink::make_shared_state()),
      running_(std::make_shared<std::atomic<bool>>(true)),
      token_(client_token()),
      interface_ip_(ip),
      options_(std::move(options)) {
  // Filled once here, so start() can pass both on without a null check.
  if (!options_.clock) options_.clock = rt::steady_clock();
  if (!options_.interfaces) options_.interfaces = platform::system_interfaces();
}

std::expected<std::shared_ptr<StageLinqObserver>, std::string> StageLinqObserver::create(
    std::string_view ipv4, ObserverOptions options) {
  const auto ip = platform::parse_ipv4(ipv4);
  if (!ip) return std::unexpected("invalid IP: invalid IPv4 address syntax");
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<StageLinqObserver>(new StageLinqObserver(Ipv4(*ip), std::move(options)));
}

ServiceClients service_clients(asio::any_io_executor executor) {
  ServiceClients c;
  c.statemap = [executor](const DeviceContext& ctx, std::uint16_t port) {
    return rt::spawn(executor, "stagelinq statemap", statemap_client(ctx, port));
  };
  c.beatinfo = [executor](const DeviceContext& ctx, std::uint16_t port) {
    return rt::spawn(executor, "stagelinq beatinfo", beatinfo_client(ctx, port));
  };
  c.filetransfer = [executor](const DeviceContext& ctx, std::uint16_t port, DownloadReceiver requests) {
    return rt::spawn(executor, "stagelinq filetransfer", filetransfer_client(ctx, port, std::move(requests)));
  };
  return c;
}

std::vector<rt::Task> StageLinqObserver::start(asio::any_io_executor executor) {
  const auto& given = options_.clients;
  // One given client is enough to take the given set whole: with only beatinfo set, statemap and
  // filetransfer stay empty.
  const ServiceClients clients =
      (given.statemap || given.beatinfo || given.filetransfer) ? given : service_clients(executor);
  DiscoveryInputs in{executor,  state_,           running_, token_,         interface_ip_,
                     callbacks, options_.timings, clients,  options_.clock, options_.interfaces,
                     nullptr};
  return {rt::spawn(executor, "stagelinq discovery", discovery_loop(std::move(in)))};
}

asio::awaitable<void> StageLinqObserver::stop() { return lower(running_); }

StageLinqObserverFactory make_observer_factory(ObserverOptions options) {
  // Captures the options by value, so the factory can be called repeatedly, and a clock set in
  // them is shared by its observers.
  return [options](std::string_view ipv4) -> std::expected<SharedStageLinqObserver, std::string> {
    auto o = StageLinqObserver::create(ipv4, options);
    if (!o) return std::unexpected(o.error());
    return SharedStageLinqObserver(std::move(*o));
  };
}

}  // namespace stagelinq
