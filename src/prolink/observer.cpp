/*
 * Builds an observer and hands each loop its inputs. Only an unparsable address makes creation
 * fail; an undetected MAC is replaced by a fallback. Loops receive the same shared cells, state
 * and socket slot as the observer, so a change made through one is seen by the others, whereas
 * callbacks and timings are copied by value and later edits do not reach a loop already given its
 * inputs.
 */
#include "prolink/observer.h"

#include <fmt/format.h>

#include "prolink/observer_net.h"
#include "rt/log.h"

namespace prolink {

namespace {

SharedByte cell(std::uint8_t v) { return std::make_shared<std::atomic<std::uint8_t>>(v); }

}  // namespace

std::expected<std::shared_ptr<Observer>, std::string> Observer::create(
    std::string_view ipv4, std::shared_ptr<const platform::InterfaceSource> interfaces,
    std::shared_ptr<const rt::Clock> clock) {
  auto& log = rt::module_log("prolink");
  const auto bytes = platform::parse_ipv4(ipv4);
  if (!bytes) return std::unexpected(fmt::format("invalid IPv4 address: {}", ipv4));

  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<Observer> o(new Observer());
  o->interface_addr_ = asio::ip::address_v4(*bytes);
  // A caller may pass null explicitly, which bypasses the default arguments; the system sources
  // are used then as well.
  o->interfaces_ = interfaces ? std::move(interfaces) : platform::system_interfaces();
  o->clock = clock ? std::move(clock) : rt::steady_clock();

  if (auto mac = get_mac_for_ip(ipv4, *o->interfaces_)) {
    o->mac_ = *mac;
    VB_INFO(log, "[PDL] Detected MAC for {}: {}", ipv4, platform::hardware_text(o->mac_));
  } else {
    VB_WARN(log, "[PDL] Could not detect MAC for {}, using fallback", ipv4);
    o->mac_ = kFallbackMac;
  }
  VB_INFO(log, "[PDL] MAC for checksum: {}", platform::hardware_text(o->mac_));

  o->broadcast_text_ = broadcast_for(o->interface_addr_, *o->interfaces_);
  VB_INFO(log, "[PDL] keepalive broadcast address for {}: {}", ipv4, o->broadcast_text_);

  o->state = make_shared_state();
  // Starts false: a loop reading the flag before it is raised would end at once.
  o->running_ = std::make_shared<std::atomic<bool>>(false);
  o->keepalive_gate_ = std::make_shared<KeepaliveGate>();
  o->device_number_ = cell(kObserverDeviceNumber);
  o->requested_link_id_ = cell(0);
  o->auto_link_id_ = cell(1);
  o->effective_link_id_ = cell(1);
  o->sender_socket_ = std::make_shared<SocketSlot>();
  return o;
}

LoopInputs Observer::loop_inputs(asio::any_io_executor executor) const {
  LoopInputs in;
  in.executor = std::move(executor);
  in.interface_addr = interface_addr_;
  in.broadcast_text = broadcast_text_;
  in.mac = mac_;
  in.state = state;
  in.running = running_;
  in.keepalive_gate = keepalive_gate_;
  in.device_number = device_number_;
  in.requested_link_id = requested_link_id_;
  in.auto_link_id = auto_link_id_;
  in.effective_link_id = effective_link_id_;
  // The one cell made anew on each call, so a count from earlier inputs does not carry over.
  in.devices_seen = cell(1);
  in.sender_socket = sender_socket_;
  // Copies just the callback base of the observer, so the loop holds no reference to the observer
  // itself.
  in.callbacks = static_cast<const ObserverCallbacks&>(*this);
  in.timings = timings;
  in.clock = clock;
  in.interfaces = interfaces_;
  return in;
}

}  // namespace prolink
