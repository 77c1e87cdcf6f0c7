#pragma once
// The discovery run: listens on UDP 51337, announces the bridge every second,
// keeps the admission tables and starts one task per admitted device.
//
// Runs as the observer's one task. It reads the running flag before every
// receive and returns when it is false; the announcer it starts then sends
// the bridge's EXIT announcement within one period and ends, and every device
// task ends at its connection's next look at the flag. Problems the user must
// act on go to on_warning (or the log when it is empty), progress to on_log.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <memory>
#include <string_view>

#include "platform/interfaces.h"
#include "rt/clock.h"
#include "stagelinq/context.h"

namespace stagelinq {

struct DiscoveryInputs {
  asio::any_io_executor executor;  // the runtime pool; every task gets a strand of its own
  prolink::SharedObserverState state;
  RunningFlag running;
  Token token{};
  Ipv4 interface_ip;
  StageLinqCallbacks callbacks;
  Timings timings;
  ServiceClients clients;
  std::shared_ptr<const rt::Clock> clock;
  std::shared_ptr<const platform::InterfaceSource> interfaces;
  // Tells a pause of this process; default rt::boot_clock(), which runs on
  // while the machine sleeps.
  std::shared_ptr<const rt::Clock> wake_clock;
};

asio::awaitable<void> discovery_loop(DiscoveryInputs in);

// Software that announces itself like a player but is none (mixers, lighting
// and analysis software, other bridges): never connected.
bool is_filtered_software(std::string_view software_name);

}  // namespace stagelinq
