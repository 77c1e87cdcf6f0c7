/*
 * Plays network devices over real UDP sockets and captures what reaches them. Sockets are opened
 * and bound first, then handed to a Recorder, which owns them and polls them on its own thread;
 * datagrams go into a list under a mutex, where tests copy, clear or wait on them. A device sends
 * through the same descriptors its recorder reads from, so it must stop sending before the
 * recorder closes them. Keepalives are built afresh for each send, on the caller's thread or on a
 * periodic one.
 */
#include "sim-players/sim_device.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "prolink/packets.h"
#include "support/wait.h"

namespace sim {

namespace {

sockaddr_in address(const std::string& ip, std::uint16_t port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &sin.sin_addr);
  return sin;
}

}  // namespace

SocketFactory local_sockets() {
  return [](int d, int t, int p) { return ::socket(d, t, p); };
}

// The caller owns the returned descriptor. The reuse options must be set before bind() to let
// several sockets share a port, and without SO_BROADCAST the kernel refuses sends to a broadcast
// address.
int bound_udp_socket(const SocketFactory& sockets, const std::string& ip, std::uint16_t port) {
  const int fd = sockets(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  const auto sin = address(ip, port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// At least 11 bytes are allocated so that the 10 magic bytes and the type at index 10 always fit;
// the final resize cuts back to the requested size. A size of 4 thus yields the first 4 magic
// bytes.
std::vector<std::uint8_t> header(std::uint8_t type, std::size_t size) {
  std::vector<std::uint8_t> p(std::max<std::size_t>(size, 11), 0);
  const char magic[] = "Qspt1WmJOL";
  std::memcpy(p.data(), magic, 10);
  p[10] = type;
  p.resize(size);
  return p;
}

// Copies at most 20 bytes, stops at the end of the packet and adds no terminator; bytes after a
// shorter name keep their earlier value.
void put_name(std::vector<std::uint8_t>& p, std::size_t offset, const std::string& name) {
  for (std::size_t i = 0; i < name.size() && i < 20 && offset + i < p.size(); ++i) {
    p[offset + i] = static_cast<std::uint8_t>(name[i]);
  }
}

// High byte first: 54 becomes 0x00 0x36. A value that would not fit whole is not written at all.
void put_be16(std::vector<std::uint8_t>& p, std::size_t offset, std::uint16_t v) {
  if (offset + 2 > p.size()) return;
  p[offset] = static_cast<std::uint8_t>(v >> 8);
  p[offset + 1] = static_cast<std::uint8_t>(v);
}

void put_be32(std::vector<std::uint8_t>& p, std::size_t offset, std::uint32_t v) {
  if (offset + 4 > p.size()) return;
  // The shifts run 24, 16, 8, 0, so 0x01020304 is stored as 01 02 03 04.
  for (std::size_t i = 0; i < 4; ++i) p[offset + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// ---- Recorder

Recorder::~Recorder() {
  // The thread must be joined before the descriptors are closed, since it still polls and reads
  // them.
  stop();
  for (auto& [fd, port] : fds_) ::close(fd);
}

// Call this before start(): run() copies the list once when the thread begins, and nothing locks
// it.
void Recorder::add(int fd, std::uint16_t port) { fds_.emplace_back(fd, port); }

// A running recorder must be stopped first, because assigning to a joinable std::thread terminates
// the program.
void Recorder::start() {
  stop_ = false;
  thread_ = std::thread([this] { run(); });
}

void Recorder::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void Recorder::run() {
  std::vector<pollfd> pfds;
  for (auto& [fd, port] : fds_) pfds.push_back({fd, POLLIN, 0});
  std::vector<std::uint8_t> buf(65536);
  while (!stop_) {
    // The 20 ms time-out bounds how long stop() waits for the loop to see the flag when no traffic
    // arrives.
    if (::poll(pfds.data(), pfds.size(), 20) <= 0) continue;
    for (std::size_t i = 0; i < pfds.size(); ++i) {
      if (!(pfds[i].revents & POLLIN)) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      // MSG_DONTWAIT keeps the thread from blocking if the datagram poll() reported is gone; a
      // blocked read would hang the join in stop().
      const ssize_t n = ::recvfrom(pfds[i].fd, buf.data(), buf.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
      // pfds was filled from fds_ in order, so index i gives the local port of the same socket.
      Datagram d{{buf.begin(), buf.begin() + n}, text, ntohs(from.sin_port), fds_[i].second, Clock::now()};
      {
        std::lock_guard lock(mutex_);
        received_.push_back(std::move(d));
      }
      cv_.notify_all();
    }
  }
}

std::vector<Datagram> Recorder::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::vector<Datagram> Recorder::received(std::uint16_t port, std::optional<std::uint8_t> type) const {
  std::vector<Datagram> out;
  std::lock_guard lock(mutex_);
  for (const auto& d : received_) {
    if (d.port == port && (!type || d.type() == *type)) out.push_back(d);
  }
  return out;
}

void Recorder::clear() {
  std::lock_guard lock(mutex_);
  received_.clear();
}

// The predicate is tested before the first wait, so datagrams already recorded count. It runs with
// the mutex held and must not call received() or clear(), which would deadlock. On time-out the
// result is its last value.
bool Recorder::wait_until(const std::function<bool(const std::vector<Datagram>&)>& pred,
                          std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, test_support::patient(timeout), [&] { return pred(received_); });
}

bool Recorder::wait_for(std::uint16_t port, std::uint8_t type, std::size_t n,
                        std::chrono::milliseconds timeout) const {
  // Counts everything since the last clear(), so clear first to wait for new datagrams only.
  return wait_until(
      [&](const std::vector<Datagram>& all) {
        return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const Datagram& d) {
                 return d.port == port && d.type() == type;
               })) >= n;
      },
      timeout);
}

// ---- SimDevice

SimDevice::SimDevice(const SocketFactory& sockets, DeviceProfile desc) : profile_(std::move(desc)) {
  // A port that cannot be bound is skipped without an error; send() from it later returns false.
  // The recorder starts only once all sockets are added.
  for (auto port : profile_.ports) {
    const int fd = bound_udp_socket(sockets, profile_.address, port);
    if (fd < 0) continue;
    fds_[port] = fd;
    recorder_.add(fd, port);
  }
  recorder_.start();
}

SimDevice::~SimDevice() {
  // The keepalive thread sends through the recorder's sockets, so it ends first; the sockets close
  // afterwards, when recorder_ is destroyed.
  stop_keepalives();
  recorder_.stop();
}

int SimDevice::socket_for(std::uint16_t port) const {
  auto it = fds_.find(port);
  return it == fds_.end() ? -1 : it->second;
}

std::vector<std::uint8_t> SimDevice::keepalive() const {
  // Port 50000 layout: 11 0x00 | 12..31 name | 32 0x01 | 33 0x01 | 34..35 length
  // 36 device number (a bridge: marker) | 37 0x00 | 38..43 MAC | 44..47 IPv4
  // 48 devices seen | 52 device number | 53 0x20
  auto p = header(0x06, 54);
  put_name(p, 12, profile_.name);
  p[32] = 0x01;
  p[33] = 0x01;
  put_be16(p, 34, 54);
  p[36] = profile_.number;
  std::copy(profile_.mac.begin(), profile_.mac.end(), p.begin() + 38);
  in_addr a{};
  ::inet_pton(AF_INET, profile_.address.c_str(), &a);
  // s_addr is already in network byte order, so its bytes are copied unchanged.
  std::memcpy(p.data() + 44, &a.s_addr, 4);
  p[48] = 1;
  p[52] = profile_.number;
  p[53] = 0x20;
  // Replaces the device number at byte 36, and comes last because link_marker() is handed the
  // packet with its other fields filled in.
  if (profile_.link_id) p[36] = prolink::link_marker(p, 36, profile_.mac, *profile_.link_id);
  return p;
}

void SimDevice::send_keepalive() const {
  const auto p = keepalive();
  broadcast(50000, 50000, p);
}

void SimDevice::start_keepalives(std::chrono::milliseconds period) {
  // Joins an earlier thread, so a second call changes the period instead of terminating the
  // program.
  stop_keepalives();
  keepalives_ = true;
  keepalive_thread_ = std::thread([this, period] {
    auto next = Clock::now();
    while (keepalives_) {
      if (Clock::now() >= next) {
        send_keepalive();
        // Advancing from the due time rather than from now keeps delays from adding up: with a
        // 1000 ms period, a send at 1004 ms is still followed by one due at 2000 ms.
        next += period;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
}

void SimDevice::stop_keepalives() {
  keepalives_ = false;
  if (keepalive_thread_.joinable()) keepalive_thread_.join();
}

bool SimDevice::send(std::uint16_t from_port, const std::string& to_ip, std::uint16_t to_port,
                     std::span<const std::uint8_t> bytes) const {
  const int fd = socket_for(from_port);
  if (fd < 0) return false;
  const auto to = address(to_ip, to_port);
  // True means the kernel accepted the whole datagram, not that it was delivered.
  return ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
         static_cast<ssize_t>(bytes.size());
}

bool SimDevice::broadcast(std::uint16_t from_port, std::uint16_t to_port,
                          std::span<const std::uint8_t> bytes) const {
  return send(from_port, profile_.broadcast, to_port, bytes);
}

// ---- SimMonitor

SimMonitor::SimMonitor(const SocketFactory& sockets, std::vector<std::uint16_t> ports) {
  // As in SimDevice, ports that fail to bind are left out silently.
  for (auto port : ports) {
    const int fd = bound_udp_socket(sockets, "0.0.0.0", port);
    if (fd >= 0) recorder_.add(fd, port);
  }
  recorder_.start();
}

}  // namespace sim
