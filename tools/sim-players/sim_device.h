#pragma once
// Simulated Pro DJ Link devices for tests and manual runs.
//
// A SimDevice is one player, mixer or other bridge with its own IPv4 address.
// It owns UDP sockets bound to that address on the protocol ports (with
// address and port reuse, so many devices share a host), sends keepalives on
// 50000 and records everything that arrives on its ports. Packets are written
// from the protocol's byte layouts, not with the bridge's builders; the Link
// ID marker and the payload scrambling come from the one place the project
// keeps them (prolink::link_marker, prolink::pdj_obfuscate).
//
// Sockets come from a factory so that tests can create them inside another
// network namespace (NetnsPeer::socket_in_peer); a socket stays in the
// namespace it was created in.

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
#include <thread>
#include <vector>

namespace sim {

using Clock = std::chrono::steady_clock;
using SocketFactory = std::function<int(int domain, int type, int protocol)>;
using Mac = std::array<std::uint8_t, 6>;

// The plain ::socket, for the current namespace.
SocketFactory local_sockets();

struct Datagram {
  std::vector<std::uint8_t> bytes;
  std::string from;  // dotted IPv4
  std::uint16_t from_port = 0;
  std::uint16_t port = 0;  // the local port it arrived on
  Clock::time_point at;
  std::uint8_t type() const { return bytes.size() > 10 ? bytes[10] : 0; }
};

// Records datagrams arriving on a set of sockets, on a thread of its own.
class Recorder {
 public:
  Recorder() = default;
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Takes ownership of `fd`, a bound UDP socket on `port`.
  void add(int fd, std::uint16_t port);
  void start();
  void stop();

  std::vector<Datagram> received() const;
  std::vector<Datagram> received(std::uint16_t port, std::optional<std::uint8_t> type = std::nullopt) const;
  void clear();
  // Waits until `pred` holds for the datagrams received so far (or the time is up).
  bool wait_until(const std::function<bool(const std::vector<Datagram>&)>& pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Waits for at least `n` datagrams of `type` on `port`.
  bool wait_for(std::uint16_t port, std::uint8_t type, std::size_t n = 1,
                std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  void run();
  std::vector<std::pair<int, std::uint16_t>> fds_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<Datagram> received_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct DeviceProfile {
  std::string address;  // the device's own IPv4 text
  std::string name;     // model name, at most 20 bytes
  std::uint8_t number = 0;
  Mac mac{0x00, 0x50, 0xc2, 0x00, 0x00, 0x01};
  // A bridge of the same Link ID scheme: byte 36 carries its marker for this
  // Link ID instead of a device number.
  std::optional<std::uint8_t> link_id;
  std::string broadcast = "169.254.255.255";
  std::vector<std::uint16_t> ports = {50000, 50001, 50002};

  static DeviceProfile device(std::string address, std::string name, std::uint8_t number) {
    DeviceProfile s;
    s.address = std::move(address);
    s.name = std::move(name);
    s.number = number;
    return s;
  }
  static DeviceProfile bridge(std::string address, std::uint8_t link_id, Mac mac) {
    DeviceProfile s = device(std::move(address), "QZB-QUILLMARDEN", 0);
    s.link_id = link_id;
    s.mac = mac;
    return s;
  }
};

class SimDevice {
 public:
  SimDevice(const SocketFactory& sockets, DeviceProfile desc);
  ~SimDevice();
  SimDevice(const SimDevice&) = delete;
  SimDevice& operator=(const SimDevice&) = delete;

  const DeviceProfile& desc() const { return profile_; }
  Recorder& recorder() { return recorder_; }
  const Recorder& recorder() const { return recorder_; }

  // The 54-byte keepalive this device announces itself with.
  std::vector<std::uint8_t> keepalive() const;
  void send_keepalive() const;
  // Sends a keepalive every `period` from a thread of its own until stopped.
  void start_keepalives(std::chrono::milliseconds period = std::chrono::seconds(1));
  void stop_keepalives();

  // Sends raw bytes from this device's socket on `from_port` (one of its ports).
  bool send(std::uint16_t from_port, const std::string& to_ip, std::uint16_t to_port,
            std::span<const std::uint8_t> bytes) const;
  bool broadcast(std::uint16_t from_port, std::uint16_t to_port, std::span<const std::uint8_t> bytes) const;

 private:
  int socket_for(std::uint16_t port) const;
  DeviceProfile profile_;
  std::map<std::uint16_t, int> fds_;  // owned by the recorder
  Recorder recorder_;
  std::atomic<bool> keepalives_{false};
  std::thread keepalive_thread_;
};

// Records what is broadcast to a port: bound to 0.0.0.0, so it also hears
// the bridge's keepalives and disconnects.
class SimMonitor {
 public:
  SimMonitor(const SocketFactory& sockets, std::vector<std::uint16_t> ports);
  Recorder& recorder() { return recorder_; }
  const Recorder& recorder() const { return recorder_; }

 private:
  Recorder recorder_;
};

// A UDP socket bound to ip:port with address and port reuse (broadcast on);
// -1 on failure.
int bound_udp_socket(const SocketFactory& sockets, const std::string& ip, std::uint16_t port);

// Packet helpers from the protocol's layouts.
std::vector<std::uint8_t> header(std::uint8_t type, std::size_t size);
void put_name(std::vector<std::uint8_t>& p, std::size_t offset, const std::string& name);
void put_be16(std::vector<std::uint8_t>& p, std::size_t offset, std::uint16_t v);
void put_be32(std::vector<std::uint8_t>& p, std::size_t offset, std::uint32_t v);

}  // namespace sim
