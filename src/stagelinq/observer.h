#pragma once
// stagelinq::StageLinqObserver: the bridge's StageLinQ mode.
//
// Holds only shared handles: its own deck model, the running flag, the
// callback slots, the client token and the interface address. start() runs
// the discovery loop in one task that gets copies of them, so the tasks never
// keep the observer alive; stop() lowers the flag once and for all. The bridge
// makes a new observer for every start.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/interfaces.h"
#include "rt/clock.h"
#include "stagelinq/context.h"
#include "stagelinq/observer_api.h"

namespace stagelinq {

// What a test or tool may change; the defaults are the product's.
struct ObserverOptions {
  Timings timings;
  std::shared_ptr<const rt::Clock> clock;                       // default rt::steady_clock()
  std::shared_ptr<const platform::InterfaceSource> interfaces;  // default the system's
  // When none of the three is given, start() uses service_clients().
  ServiceClients clients;
};

// The StateMap, BeatInfo and FileTransfer clients, each spawned on `executor`.
ServiceClients service_clients(asio::any_io_executor executor);

// The bridge's token in every discovery packet and directory message. Its
// byte 0 is below 0x80 and the top two bits of byte 8 are clear, because
// devices ignore tokens with the top bit set.
Token client_token();

class StageLinqObserver final : public StageLinqObserverApi {
 public:
  // "invalid IP: invalid IPv4 address syntax" unless `ipv4` is a dotted quad.
  static std::expected<std::shared_ptr<StageLinqObserver>, std::string> create(std::string_view ipv4,
                                                                               ObserverOptions options = {});

  prolink::SharedObserverState state() const override { return state_; }
  std::vector<rt::Task> start(asio::any_io_executor executor) override;
  asio::awaitable<void> stop() override;

  const Token& token() const { return token_; }
  Ipv4 interface_ip() const { return interface_ip_; }
  bool running() const { return is_running(running_); }

 private:
  StageLinqObserver(Ipv4 ip, ObserverOptions options);
  prolink::SharedObserverState state_;
  RunningFlag running_;
  Token token_;
  Ipv4 interface_ip_;
  ObserverOptions options_;
};

// The factory the bridge takes in its configuration.
StageLinqObserverFactory make_observer_factory(ObserverOptions options = {});

}  // namespace stagelinq
