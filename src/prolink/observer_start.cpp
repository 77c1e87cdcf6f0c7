// Observer start and stop: the start task binds the discovery port and runs
// the discovery and sender loops; the stop task announces the departure and
// only then lowers the running flag.

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "prolink/observer.h"
#include "prolink/observer_net.h"
#include "rt/log.h"

namespace prolink {

std::vector<rt::Task> Observer::start(asio::any_io_executor executor) {
  // Set before any task exists, so every loop reads true from its first iteration.
  running_->store(true);
  VB_INFO(rt::module_log("prolink"), "[PDL] {}", "Observer started");
  log("Observer started");

  std::vector<rt::Task> tasks;
  tasks.reserve(3);
  tasks.push_back(rt::spawn(executor, "prolink start", start_task(loop_inputs(executor))));
  tasks.push_back(rt::spawn(executor, "prolink status loop", status_loop(loop_inputs(executor))));
  tasks.push_back(rt::spawn(executor, "prolink beat loop", beat_loop(loop_inputs(executor))));
  return tasks;
}

asio::awaitable<void> Observer::start_task(LoopInputs in) {
  const auto& cb = in.callbacks;
  auto options = interface_socket_options(in.interface_addr, kDiscoveryPort, false, *in.interfaces);
  options.broadcast = true;
  auto fd = platform::open_udp_socket(options);
  if (!fd) {
    report_bind_failure(cb, "discovery", kDiscoveryPort,
                        "ProDJ Link discovery (devices will not be detected)", fd.error().text);
    co_return;
  }
  auto socket = register_socket(std::move(*fd), in.executor);
  if (!socket) {
    cb.log(fmt::format("Cannot register the discovery socket with the runtime: {}", socket.error()));
    co_return;
  }
  cb.log(fmt::format("Discovery on {}:{}", in.interface_addr.to_string(), kDiscoveryPort));
  in.device_number->store(kObserverDeviceNumber);
  in.devices_seen = std::make_shared<std::atomic<std::uint8_t>>(1);

  auto discovery = rt::spawn(in.executor, "prolink discovery loop", discover_loop(*socket, in));
  auto sender = rt::spawn(in.executor, "prolink sender loop", sender_loop(in));
  // Aborting this task ends only the waits below, never the two loops.
  co_await discovery.join();
  co_await sender.join();
}

StopInputs Observer::stop_inputs() const {
  StopInputs in;
  in.broadcast_text = broadcast_text_;
  in.interface_addr = interface_addr_;
  in.device_number = device_number_->load();
  in.name = bridge_device_name();
  in.running = running_;
  in.keepalive_gate = keepalive_gate_;
  in.interfaces = interfaces_;
  in.pause = timings.disconnect_pause;
  return in;
}

void Observer::stop(asio::any_io_executor executor) const {
  rt::spawn(executor, "prolink stop", stop_task(stop_inputs()));
}

asio::awaitable<void> Observer::stop_task(StopInputs in) {
  // The flag goes false however the burst ends.
  struct Lower {
    RunningFlag flag;
    ~Lower() { flag->store(false); }
  } lower{in.running};
  // No keepalive may follow the first disconnect, even though the loops run
  // on until the flag goes down.
  if (in.keepalive_gate) in.keepalive_gate->close();
  SharedUdpSocket socket;
  auto options = interface_socket_options(in.interface_addr, kDiscoveryPort, true, *in.interfaces);
  options.broadcast = true;
  if (auto fd = platform::open_udp_socket(options)) {
    if (auto s = register_socket(std::move(*fd), co_await asio::this_coro::executor)) socket = *s;
  }
  const auto target = platform::parse_ipv4(in.broadcast_text);
  if (socket && target) {
    const auto packet = build_disconnect(in.name, in.device_number);
    const asio::ip::udp::endpoint to(asio::ip::address_v4(*target), kDiscoveryPort);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int i = 0; i < 3; ++i) {
      send_datagram(*socket, packet, to);  // a failed send does not shorten the burst
      timer.expires_after(in.pause);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
  socket.reset();
}

}  // namespace prolink
