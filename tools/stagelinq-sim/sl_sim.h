#pragma once
// Simulated StageLinQ devices for tests and manual runs.
//
// A Device announces itself on UDP 51337 from its own IPv4 address, serves a
// directory on a TCP port of its own (the services a test configures, with a
// listening socket behind each), answers and counts timestamps, and can play
// scripted faults. Every byte is written from the protocol's layouts here,
// never with the bridge's builders. Sockets come from a factory so that the
// devices can live in a peer network namespace (NetnsPeer::socket_in_peer).
//
// What the bridge announces is recorded with sim::SimMonitor on port 51337.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "sim-players/sim_device.h"

namespace slsim {

using sim::SocketFactory;
using Bytes = std::vector<std::uint8_t>;
using Token = std::array<std::uint8_t, 16>;
using Millis = std::chrono::milliseconds;

inline constexpr std::uint16_t kDiscoveryPort = 51337;

// How a device opens its directory connection.
enum class Opening {
  // A real player: silent until asked; then, in one segment, its own service
  // request and every service announcement.
  AnswersWhenAsked,
  // A greeting first (a timestamp and a service request, see
  // greeting_partial_tail), the services on request.
  GreetsFirst,
  // Its own request and every announcement at once, unasked, in one segment.
  Unasked,
};

// What a device does on an accepted directory connection.
enum class Fault {
  None,             // opens as its profile says, then the services, then timestamps
  Silence,          // accepts and never sends
  TwelveBytes,      // 12 bytes of greeting, then silence
  Trickle,          // the greeting one byte at a time, every trickle_every
  CloseAtOnce,      // closes right after accepting
  StallMidMessage,  // on request, part of a service announcement, then silence
  StopReading,      // the services on request, then it never reads again
  Timestamping,     // as None, and a timestamp every trickle_every once the services went out
  // The device leaves part way: it closes the connection and refuses new ones.
  LeaveInGreeting,   // after ten bytes of greeting
  LeaveInDirectory,  // on request, after half of its service announcements
};

// Serves one accepted connection of a service until the peer leaves or `stop`
// is set. The device closes the descriptor afterwards.
using ServiceHandler = std::function<void(int fd, const std::atomic<bool>& stop)>;

struct DeviceProfile {
  std::string address;  // the device's own IPv4 text
  Token token{};
  std::string source_name = "sim";
  std::string software_name = "JP11";
  std::string software_version = "4.1.0";
  // Services offered, in this order; a port of 0 gets a listening socket of
  // its own. A real player's six.
  std::vector<std::pair<std::string, std::uint16_t>> services = {{"StateMap", 0}, {"Broadcast", 0},
                                                                 {"Syncing", 0},  {"TimeSynchronization", 0},
                                                                 {"BeatInfo", 0}, {"FileTransfer", 0}};
  Opening opening = Opening::AnswersWhenAsked;
  // Its own timestamps on the directory connection, nanoseconds since its
  // boot, from the first answer on (0: none). Every timestamp of the bridge's
  // own is answered at once: the bridge's token, the device's, the same time.
  Millis own_timestamps_every{5000};
  // Behaviour per service name; a service without one holds its connections
  // open and never sends.
  std::map<std::string, ServiceHandler> handlers;
  Fault fault = Fault::None;
  Millis trickle_every{4000};
  // The greeting ends with the first bytes of the first service announcement,
  // whose rest follows the request.
  bool greeting_partial_tail = true;
  std::string broadcast = "255.255.255.255";
  // Besides itself, a player announces two analyser identities (software
  // "OfflineAnalyzer") under tokens of their own.
  bool announces_analyzers = true;
  // Announced instead of the directory's own port (a port with nothing behind it).
  std::optional<std::uint16_t> announce_port;
  // Services announced on the directory connection only `late_after` after
  // the first answer (a service that starts after the device did).
  std::vector<std::string> late_services;
  Millis late_after{1500};

  static DeviceProfile player(std::string address, std::uint8_t token_seed) {
    DeviceProfile s;
    s.address = std::move(address);
    for (std::size_t i = 0; i < s.token.size(); ++i) s.token[i] = static_cast<std::uint8_t>(token_seed + i);
    s.token[0] &= 0x7f;
    return s;
  }
};

// Real players announce more services than the three the bridge uses: adds
// FileTransfer when missing and three others, so that the profile announces six.
void add_other_services(DeviceProfile& profile);
// Only the three the bridge uses, or five (no FileTransfer), as some devices do.
void three_services(DeviceProfile& profile);
void five_services(DeviceProfile& profile);

// Byte forms, written from the layouts.
Bytes network_string(std::string_view utf8);
Bytes discovery_packet(const Token& token, std::string_view source, std::string_view action,
                       std::string_view software, std::string_view version, std::uint16_t port);
Bytes service_announcement(const Token& token, std::string_view name, std::uint16_t port);
Bytes timestamp_message(const Token& token, std::uint64_t ns);
Bytes service_request(const Token& token);

// Sends one datagram from `from_ip` (any port) to to_ip:to_port.
bool send_datagram(const SocketFactory& sockets, const std::string& from_ip, const std::string& to_ip,
                   std::uint16_t to_port, std::span<const std::uint8_t> bytes);

class Device {
 public:
  Device(const SocketFactory& sockets, DeviceProfile profile);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  const DeviceProfile& profile() const { return profile_; }
  std::uint16_t directory_port() const { return directory_port_; }
  const std::vector<std::pair<std::string, std::uint16_t>>& services() const { return services_; }
  // The port of a service it offers, 0 for none.
  std::uint16_t port_of(std::string_view name) const;

  Bytes howdy() const;
  void announce() const;  // one HOWDY to the broadcast address
  void start_announcing(Millis every = Millis(1000));
  void stop_announcing();
  void send_exit() const;
  // Closes every accepted directory connection (the device leaves).
  void close_connections();
  // Closes only its sending side of every connection and reads on: the bridge
  // sees the stream end while its own writes still go through.
  void half_close_connections();
  // The device leaves: no more announcements, EXIT once, every connection
  // closed, and from now on every new connection is closed at once.
  void leave();
  // The device stops answering without closing anything, as a player that is
  // powered off, frozen or cut off looks from the network: no announcement,
  // no byte read or written on any connection, new connections left in the
  // backlog. Its sockets stay open until the device is destroyed, so its
  // kernel still acknowledges what arrives. Not undone.
  void vanish();
  // Resets every accepted connection of one service (BeatInfo, StateMap ...)
  // while the directory and the other services go on; the service is served
  // again on the next connection.
  void reset_service(const std::string& name);
  // While refused, the service resets every connection it has and every new
  // one at once (the service stopped); served again once no longer refused.
  void refuse_service(const std::string& name, bool refused);

  struct Counts {
    std::size_t connections = 0;                                       // directory connections accepted
    std::size_t service_requests = 0;                                  // from the bridge
    std::size_t timestamps = 0;                                        // from the bridge
    std::size_t open = 0;                                              // directory connections still open
    std::optional<std::chrono::steady_clock::time_point> accepted_at;  // the last directory connection's
  };
  Counts counts() const;
  bool wait_until(const std::function<bool(const Counts&)>& pred, Millis timeout = Millis(5000)) const;

 private:
  void accept_loop();
  void serve(int fd);
  void forget(int fd);  // closes an accepted connection that has ended
  bool sleep_unless_stopped(Millis d) const;
  void bump(const std::function<void(Counts&)>& f);

  SocketFactory sockets_;
  DeviceProfile profile_;
  int listen_fd_ = -1;
  std::vector<std::pair<int, std::string>> service_fds_;  // listener, service name
  std::uint16_t directory_port_ = 0;
  std::vector<std::pair<std::string, std::uint16_t>> services_;
  int udp_fd_ = -1;

  std::atomic<bool> stop_{false};
  std::atomic<bool> gone_{false};
  std::atomic<bool> announcing_{false};
  std::thread accept_thread_;
  std::thread announce_thread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  Counts counts_;
  std::vector<int> open_fds_;
  std::vector<std::pair<int, std::string>> service_conns_;  // accepted, with their service
  std::vector<std::string> refused_;                        // services that reset what they accept
  std::atomic<bool> vanished_{false};
  std::vector<int> held_fds_;  // of a vanished device, closed only at its end
  std::vector<std::thread> workers_;
};

}  // namespace slsim
