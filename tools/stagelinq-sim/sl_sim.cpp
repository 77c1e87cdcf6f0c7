/*
 * Plays a device over real sockets: it builds the protocol's byte messages, broadcasts its
 * presence by UDP and serves a directory and its services over TCP. The constructor opens the
 * sockets and starts accept_loop, which gives each directory connection a thread running serve,
 * and each service connection a thread running the profile's handler, if there is one. Both kinds
 * of thread end in forget, which takes the descriptor off the shared lists. mutex_ guards the
 * counts, the connection lists and the refused names, and cv_ wakes whoever waits on them.
 * Teardown joins the accept thread before the workers, and closes the listeners last.
 */
#include "stagelinq-sim/sl_sim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "stagelinq-sim/sl_io.h"
#include "support/wait.h"

namespace slsim {

namespace {

using io::append;
using io::get_u32;
using io::put_u16;
using io::put_u32;
using io::put_u64;
using io::send_all;

sockaddr_in address(const std::string& ip, std::uint16_t port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &sin.sin_addr);
  return sin;
}

// Reads back the port the kernel chose for a socket bound to port 0; 0 means the lookup failed,
// which callers treat as no port.
std::uint16_t local_port(int fd) {
  sockaddr_in sin{};
  socklen_t len = sizeof sin;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len) != 0) return 0;
  return ntohs(sin.sin_port);
}

// Binds to port 0, so several devices can listen at once without agreeing on numbers. Returns -1
// on failure, with nothing left open.
int tcp_listener(const SocketFactory& sockets, const std::string& ip) {
  const int fd = sockets(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const auto sin = address(ip, 0);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A player's clock: nanoseconds since it booted.
std::uint64_t boot_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  // Widened before the multiplication, so the product is computed in 64 bits: 2 s and 5 ns give
  // 2'000'000'005.
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

// Time since the Unix epoch, for the greeting and the timestamps sent with the services; the
// periodic ones use boot_ns instead.
std::uint64_t wall_ns() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// Ten bytes cover the 4-byte id and six of the token's 16, so the receiver cannot yet know how
// long the name is.
constexpr std::size_t kPartialBytes = 10;  // of a service announcement, inside its 20-byte header

}  // namespace

void three_services(DeviceProfile& profile) {
  profile.services = {{"StateMap", 0}, {"BeatInfo", 0}, {"FileTransfer", 0}};
}

void five_services(DeviceProfile& profile) {
  profile.services = {
      {"StateMap", 0}, {"Broadcast", 0}, {"Syncing", 0}, {"TimeSynchronization", 0}, {"BeatInfo", 0}};
}

// Names already present keep their place and port; missing ones are appended. A profile with only
// BeatInfo becomes BeatInfo, StateMap, FileTransfer, Broadcast, Syncing, TimeSynchronization. The
// order matters, as serve announces in it.
void add_other_services(DeviceProfile& profile) {
  const auto has = [&](std::string_view name) {
    return std::any_of(profile.services.begin(), profile.services.end(),
                       [&](const auto& s) { return s.first == name; });
  };
  for (const char* name : {"StateMap", "BeatInfo", "FileTransfer"})
    if (!has(name)) profile.services.emplace_back(name, 0);
  for (const char* name : {"Broadcast", "Syncing", "TimeSynchronization"})
    if (!has(name)) profile.services.emplace_back(name, 0);
}

Bytes network_string(std::string_view utf8) {
  // UTF-8 in, UTF-16BE out; a malformed byte is written as U+FFFD.
  std::vector<std::uint16_t> units;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto c = static_cast<std::uint8_t>(utf8[i]);
    // The lead byte gives the sequence length: 0xE2 >> 4 is 0xE, so three bytes. A stray
    // continuation byte or 0xF8 and above gives 0.
    const std::size_t len = c < 0x80           ? 1
                            : (c >> 5) == 0x6  ? 2
                            : (c >> 4) == 0xE  ? 3
                            : (c >> 3) == 0x1E ? 4
                                               : 0;
    std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    // Checked before the loop below, so a sequence cut off by the end of the text fails without
    // reading past it.
    bool ok = len != 0 && i + len <= utf8.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto cc = static_cast<std::uint8_t>(utf8[i + k]);
      ok = (cc >> 6) == 0x2;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (!ok) {
      units.push_back(0xFFFD);
      // Skips one byte only, so decoding picks up again right after the bad lead: C3 41 becomes
      // U+FFFD and then 'A'.
      ++i;
      continue;
    }
    i += len;
    // Beyond 16 bits a surrogate pair is needed: U+1F600 less 0x10000 is 0xF600, which splits into
    // 0x3D and 0x200 and gives D83D DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      units.push_back(static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
      units.push_back(static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      units.push_back(static_cast<std::uint16_t>(cp));
    }
  }
  Bytes b;
  // The prefix counts bytes, not units or characters: one surrogate pair has a length of 4.
  put_u32(b, static_cast<std::uint32_t>(units.size() * 2));
  for (auto u : units) put_u16(b, u);
  return b;
}

// The four strings go out in parameter order. They share one type, so the compiler will not notice
// two of them swapped.
Bytes discovery_packet(const Token& token, std::string_view source, std::string_view action,
                       std::string_view software, std::string_view version, std::uint16_t port) {
  Bytes b = {'a', 'i', 'r', 'D'};
  b.insert(b.end(), token.begin(), token.end());
  for (auto s : {source, action, software, version}) append(b, network_string(s));
  put_u16(b, port);
  return b;
}

// Id 0, token, name, port. For "BeatInfo" that is 4 + 16 + (4 + 16) + 2 = 42 bytes, the same sum
// serve uses to find a message's end.
Bytes service_announcement(const Token& token, std::string_view name, std::uint16_t port) {
  Bytes b;
  put_u32(b, 0);
  b.insert(b.end(), token.begin(), token.end());
  append(b, network_string(name));
  put_u16(b, port);
  return b;
}

Bytes timestamp_message(const Token& token, std::uint64_t ns) {
  Bytes b;
  put_u32(b, 1);
  b.insert(b.end(), token.begin(), token.end());
  // The second token slot stays zero, which marks a timestamp as the sender's own and not an
  // answer. The whole message is 4 + 16 + 16 + 8 = 44 bytes.
  b.insert(b.end(), 16, 0);
  put_u64(b, ns);
  return b;
}

Bytes service_request(const Token& token) {
  Bytes b;
  put_u32(b, 2);
  b.insert(b.end(), token.begin(), token.end());
  return b;
}

bool send_datagram(const SocketFactory& sockets, const std::string& from_ip, const std::string& to_ip,
                   std::uint16_t to_port, std::span<const std::uint8_t> bytes) {
  const int fd = sim::bound_udp_socket(sockets, from_ip, 0);
  if (fd < 0) return false;
  const auto to = address(to_ip, to_port);
  // True means the kernel took the whole datagram, not that anyone received it.
  const bool ok = ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                           sizeof to) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  return ok;
}

Device::Device(const SocketFactory& sockets, DeviceProfile profile)
    : sockets_(sockets), profile_(std::move(profile)) {
  listen_fd_ = tcp_listener(sockets_, profile_.address);
  directory_port_ = listen_fd_ >= 0 ? local_port(listen_fd_) : 0;
  // The binding is a copy, so profile_ keeps its 0 while services_ gets the real port. A port
  // configured as nonzero is announced as it is, with no listener opened here.
  for (auto [name, port] : profile_.services) {
    if (port == 0) {
      const int fd = tcp_listener(sockets_, profile_.address);
      if (fd >= 0) {
        service_fds_.emplace_back(fd, name);
        port = local_port(fd);
      }
    }
    services_.emplace_back(name, port);
  }
  udp_fd_ = sim::bound_udp_socket(sockets_, profile_.address, 0);
  // Started last, because accept_loop reads the listening descriptors without taking the lock.
  accept_thread_ = std::thread([this] { accept_loop(); });
}

Device::~Device() {
  stop_announcing();
  stop_ = true;
  cv_.notify_all();
  // Shutting the connections down ends the workers' pending reads, so the joins below need not
  // wait for the peer.
  close_connections();
  if (accept_thread_.joinable()) accept_thread_.join();
  // With the accept thread joined, no worker can be added any more. The list is swapped out and
  // joined without the lock, since each worker needs mutex_ in forget.
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  // Each worker has removed its own descriptor by now; what remains belongs to services without a
  // handler.
  for (int fd : open_fds_) ::close(fd);  // held service connections
  for (int fd : held_fds_) ::close(fd);
  for (const auto& [fd, name] : service_fds_) ::close(fd);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (udp_fd_ >= 0) ::close(udp_fd_);
}

Bytes Device::howdy() const {
  return discovery_packet(profile_.token, profile_.source_name, "DISCOVERER_HOWDY_", profile_.software_name,
                          profile_.software_version, profile_.announce_port.value_or(directory_port_));
}

void Device::announce() const {
  // Each from a fresh ephemeral port, as a player sends them.
  const auto b = howdy();
  send_datagram(sockets_, profile_.address, profile_.broadcast, kDiscoveryPort, b);
  if (!profile_.announces_analyzers) return;
  for (std::uint8_t k = 1; k <= 2; ++k) {
    Token t = profile_.token;
    // Flips bits in the last token byte only, by 0x81 and then 0x82: a token ending in 0x10 yields
    // identities ending in 0x91 and 0x92.
    t[15] = static_cast<std::uint8_t>(t[15] ^ (0x80 + k));
    send_datagram(sockets_, profile_.address, profile_.broadcast, kDiscoveryPort,
                  discovery_packet(t, profile_.source_name, "DISCOVERER_HOWDY_", "OfflineAnalyzer",
                                   profile_.software_version, 0));
  }
}

std::uint16_t Device::port_of(std::string_view name) const {
  for (const auto& [n, port] : services_)
    if (n == name) return port;
  return 0;
}

void Device::start_announcing(Millis every) {
  // While announcing is on, a second call changes nothing, and its interval is ignored.
  if (announcing_.exchange(true)) return;
  announce_thread_ = std::thread([this, every] {
    while (announcing_) {
      // Sends before the first wait, so a device is announced at once, and does so without holding
      // mutex_.
      announce();
      std::unique_lock lock(mutex_);
      cv_.wait_for(lock, every, [this] { return !announcing_; });
    }
  });
}

void Device::stop_announcing() {
  {
    std::lock_guard lock(mutex_);
    // Cleared under the mutex so that the announcer cannot test the flag, miss the notify and then
    // sleep out its whole interval.
    announcing_ = false;
  }
  cv_.notify_all();
  if (announce_thread_.joinable()) announce_thread_.join();
}

void Device::send_exit() const {
  const auto b = discovery_packet(profile_.token, profile_.source_name, "DISCOVERER_EXIT_",
                                  profile_.software_name, profile_.software_version, directory_port_);
  const auto to = address(profile_.broadcast, kDiscoveryPort);
  ::sendto(udp_fd_, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// Shuts down directory and service connections alike, as open_fds_ holds both. The descriptors are
// not closed here: a worker may still be using the number, and closes it itself in forget.
void Device::close_connections() {
  std::lock_guard lock(mutex_);
  for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
}

void Device::half_close_connections() {
  std::lock_guard lock(mutex_);
  for (int fd : open_fds_) ::shutdown(fd, SHUT_WR);
}

void Device::vanish() {
  stop_announcing();
  {
    std::lock_guard lock(mutex_);
    // Set before stop_, so that a worker leaving because of stop_ finds vanished_ in forget and
    // keeps its connection open.
    vanished_ = true;
    stop_ = true;
  }
  cv_.notify_all();
}

void Device::reset_service(const std::string& name) {
  std::lock_guard lock(mutex_);
  for (const auto& [fd, service] : service_conns_) {
    if (service != name) continue;
    // The option takes effect at close(), which a handler's worker does in forget; the shutdown
    // only gets that worker out of its read.
    const linger abort{1, 0};  // a reset, not an orderly close
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::shutdown(fd, SHUT_RDWR);
  }
}

void Device::refuse_service(const std::string& name, bool refused) {
  {
    std::lock_guard lock(mutex_);
    // Erased first, so a name is listed at most once however often it is refused.
    std::erase(refused_, name);
    if (refused) refused_.push_back(name);
  }
  // Called after the lock is released, because reset_service takes the same non-recursive mutex.
  // The name is already listed, so a peer that reconnects right after the reset is refused.
  if (refused) reset_service(name);
}

void Device::leave() {
  stop_announcing();
  send_exit();
  // Set before the connections drop, so a peer that reconnects at once is already turned away.
  gone_ = true;
  close_connections();
}

Device::Counts Device::counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

// Returns false if the predicate still fails at the timeout. It runs with mutex_ held, so it must
// not call counts() or another locking method of this device.
bool Device::wait_until(const std::function<bool(const Counts&)>& pred, Millis timeout) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, test_support::patient(timeout), [&] { return pred(counts_); });
}

void Device::bump(const std::function<void(Counts&)>& f) {
  {
    std::lock_guard lock(mutex_);
    f(counts_);
  }
  cv_.notify_all();
}

bool Device::sleep_unless_stopped(Millis d) const {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, d, [this] { return stop_.load(); });
  return !stop_;
}

void Device::accept_loop() {
  while (!stop_) {
    std::vector<pollfd> pfds;
    if (listen_fd_ >= 0) pfds.push_back({listen_fd_, POLLIN, 0});
    for (const auto& [fd, name] : service_fds_) pfds.push_back({fd, POLLIN, 0});
    // The 20 ms limit is what lets the loop notice stop_ when nobody connects.
    if (::poll(pfds.data(), pfds.size(), 20) <= 0) continue;
    for (const auto& p : pfds) {
      if (!(p.revents & POLLIN)) continue;
      const int c = ::accept(p.fd, nullptr, nullptr);
      if (c < 0) continue;
      if (gone_) {
        ::close(c);
        continue;
      }
      // Held from the refusal check to the registration, so refuse_service cannot slip in between:
      // a connection is either refused here or already listed for reset_service.
      std::lock_guard lock(mutex_);
      if (p.fd != listen_fd_) {
        const auto it = std::find_if(service_fds_.begin(), service_fds_.end(),
                                     [&](const auto& sf) { return sf.first == p.fd; });
        if (std::find(refused_.begin(), refused_.end(), it->second) != refused_.end()) {
          const linger abort{1, 0};
          ::setsockopt(c, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
          ::close(c);
          continue;
        }
      }
      open_fds_.push_back(c);
      if (p.fd == listen_fd_) {
        workers_.emplace_back([this, c] { serve(c); });
        continue;
      }
      const auto service = std::find_if(service_fds_.begin(), service_fds_.end(),
                                        [&](const auto& s) { return s.first == p.fd; });
      service_conns_.emplace_back(c, service->second);
      const auto handler = profile_.handlers.find(service->second);
      if (handler == profile_.handlers.end()) continue;  // held open, never served
      workers_.emplace_back([this, c, serve_service = handler->second] {
        serve_service(c, stop_);
        forget(c);
      });
    }
  }
}

// Runs one directory connection from opening to close: first the bytes the profile or fault sends
// unasked, then a loop that serves the timers and reads the peer's messages. The first service
// request sets off the answer.
void Device::serve(int fd) {
  bump([](Counts& c) {
    ++c.connections;
    ++c.open;
    c.accepted_at = std::chrono::steady_clock::now();
  });
  const Token& tok = profile_.token;
  Bytes first_announcement;
  if (!services_.empty())
    first_announcement = service_announcement(tok, services_[0].first, services_[0].second);
  const bool greets = profile_.opening == Opening::GreetsFirst;
  Bytes greeting = timestamp_message(tok, wall_ns());
  append(greeting, service_request(tok));
  // The greeting is then 44 + 20 + 10 = 74 bytes, and answer() sends the same announcement from
  // byte 10 on, so the two parts join up in the stream.
  const bool partial = profile_.fault == Fault::None && greets && profile_.greeting_partial_tail &&
                       first_announcement.size() > kPartialBytes;
  if (partial)
    greeting.insert(greeting.end(), first_announcement.begin(), first_announcement.begin() + kPartialBytes);

  bool alive = true;
  bool answered = false;
  std::optional<std::chrono::steady_clock::time_point> late_due;
  const auto is_late = [&](const std::string& name) {
    return std::find(profile_.late_services.begin(), profile_.late_services.end(), name) !=
           profile_.late_services.end();
  };
  // The services, in one segment: as a player answers, its own request first;
  // after a greeting, what the greeting began and a timestamp behind.
  const auto answer = [&] {
    Bytes reply;
    if (!greets) append(reply, service_request(tok));
    if (!first_announcement.empty()) {
      reply.insert(reply.end(), first_announcement.begin() + (partial ? kPartialBytes : 0),
                   first_announcement.end());
    }
    // Starts at 1, since first_announcement above stood for index 0.
    for (std::size_t i = 1; i < services_.size(); ++i) {
      if (is_late(services_[i].first)) continue;
      append(reply, service_announcement(tok, services_[i].first, services_[i].second));
    }
    if (!profile_.late_services.empty()) late_due = std::chrono::steady_clock::now() + profile_.late_after;
    if (greets) append(reply, timestamp_message(tok, wall_ns()));
    return reply;
  };
  // The largest time point means never: no periodic timestamp falls due until answered_now sets a
  // real time.
  auto own_timestamp_at = std::chrono::steady_clock::time_point::max();
  const auto answered_now = [&] {
    answered = true;
    if (profile_.own_timestamps_every > Millis(0))
      own_timestamp_at = std::chrono::steady_clock::now() + profile_.own_timestamps_every;
  };
  std::size_t trickled = 0;
  switch (profile_.fault) {
    case Fault::CloseAtOnce:
      alive = false;
      break;
    case Fault::TwelveBytes:
      alive = send_all(fd, greeting.data(), 12);
      break;
    case Fault::None:
      if (profile_.opening == Opening::Unasked) {
        alive = send_all(fd, answer());
        // Marks the request as answered, so one that arrives later is counted but brings no second
        // list.
        answered_now();
        break;
      }
      [[fallthrough]];
    case Fault::StallMidMessage:
    case Fault::LeaveInDirectory:
    case Fault::StopReading:
    case Fault::Timestamping:
      if (greets) alive = send_all(fd, greeting);
      break;
    case Fault::LeaveInGreeting:
      send_all(fd, greeting.data(), std::min<std::size_t>(10, greeting.size()));
      // Set before the connection closes, so that a quick reconnect is refused.
      gone_ = true;
      alive = false;
      break;
    case Fault::Silence:
    case Fault::Trickle:
      break;
  }

  Bytes in;
  // Dated back by one period, so the first trickled byte goes out on the first pass.
  auto last_trickle = std::chrono::steady_clock::now() - profile_.trickle_every;
  std::uint8_t buf[4096];
  while (alive && !stop_) {
    if (profile_.fault == Fault::Timestamping && answered &&
        std::chrono::steady_clock::now() - last_trickle >= profile_.trickle_every) {
      if (!send_all(fd, timestamp_message(tok, wall_ns()))) break;
      last_trickle = std::chrono::steady_clock::now();
    }
    if (profile_.fault == Fault::Trickle && trickled < greeting.size() &&
        std::chrono::steady_clock::now() - last_trickle >= profile_.trickle_every) {
      if (!send_all(fd, &greeting[trickled], 1)) break;
      ++trickled;
      last_trickle = std::chrono::steady_clock::now();
    }
    if (std::chrono::steady_clock::now() >= own_timestamp_at) {
      if (!send_all(fd, timestamp_message(tok, boot_ns()))) break;
      // Advances from the due time and not from now, so a late pass does not shift the later ones.
      own_timestamp_at += profile_.own_timestamps_every;
    }
    if (late_due && std::chrono::steady_clock::now() >= *late_due) {
      late_due.reset();
      Bytes late;
      for (const auto& [name, port] : services_)
        if (is_late(name)) append(late, service_announcement(tok, name, port));
      if (!send_all(fd, late)) break;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    // TCP may split or join messages, so bytes gather in `in` until a whole message is there.
    in.insert(in.end(), buf, buf + n);
    // Whole messages from the bridge: ids 0, 1 and 2.
    for (;;) {
      if (in.size() < 4) break;
      const std::uint32_t id = get_u32(in, 0);
      std::size_t len = 4;
      if (id == 1) {
        len = 44;
      } else if (id == 2) {
        len = 20;
      } else if (id == 0) {
        if (in.size() < 24) break;
        // The name's byte length sits at offset 20, behind id and token; the 2 is the port.
        // "StateMap" has 16 bytes, so 24 + 16 + 2 = 42.
        len = 24 + std::size_t{get_u32(in, 20)} + 2;
      }
      if (in.size() < len) break;
      Bytes message(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(len));
      in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(len));
      if (id == 1) {
        bump([](Counts& c) { ++c.timestamps; });
        // A timestamp of the bridge's own (zeros after its token) is
        // answered: its token, ours, its time.
        if (std::all_of(message.begin() + 20, message.begin() + 36, [](std::uint8_t b) { return b == 0; })) {
          // Again 44 bytes, with our token where the zeros were and the time copied untouched.
          Bytes echo(message.begin(), message.begin() + 20);
          echo.insert(echo.end(), tok.begin(), tok.end());
          echo.insert(echo.end(), message.begin() + 36, message.end());
          if (!send_all(fd, echo)) alive = false;
        }
      }
      if (!alive) break;
      if (id != 2) continue;
      bump([](Counts& c) { ++c.service_requests; });
      if (answered) continue;
      answered_now();
      if (profile_.fault == Fault::StallMidMessage) {
        if (!first_announcement.empty()) send_all(fd, first_announcement.data(), kPartialBytes);
        continue;
      }
      if (profile_.fault == Fault::LeaveInDirectory) {
        Bytes half;
        // Half, rounded up: three of six or of five services, and one of one.
        for (std::size_t i = 0; i < (services_.size() + 1) / 2; ++i)
          append(half, service_announcement(tok, services_[i].first, services_[i].second));
        send_all(fd, half);
        gone_ = true;
        alive = false;
        break;
      }
      // Silence, Trickle and TwelveBytes count the request but never answer it.
      if (profile_.fault != Fault::None && profile_.fault != Fault::StopReading &&
          profile_.fault != Fault::Timestamping)
        continue;
      send_all(fd, answer());
      // Parks without reading, so the peer's data piles up in the socket buffers until its writes
      // can go no further.
      if (profile_.fault == Fault::StopReading) {
        while (!stop_ && !gone_) sleep_unless_stopped(Millis(20));
        alive = false;
        break;
      }
    }
  }
  // Before the count drops, so a test that sees `open` fall knows the descriptor has been dealt
  // with.
  forget(fd);
  bump([](Counts& c) { --c.open; });
}

void Device::forget(int fd) {
  // The lock covers removal and close together; otherwise close_connections could shut down a
  // number that the system had already given to another socket.
  std::lock_guard lock(mutex_);
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  std::erase_if(service_conns_, [fd](const auto& s) { return s.first == fd; });
  if (vanished_) {
    held_fds_.push_back(fd);  // a vanished device's kernel keeps the connection
    return;
  }
  ::close(fd);
}

}  // namespace slsim
