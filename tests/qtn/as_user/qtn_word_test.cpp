// The QTN's word as the program's users meet it: the sending half of a show (qtn-show, the real
// sender) run as an ordinary user without the right to send raw frames, and as root, beside a
// QTN on the subnet of the bridge's adapter. The kernel's neighbour cycle is made short
// (base_reachable_time_ms 2000), so that a host that only receives goes REACHABLE, STALE, DELAY,
// PROBE, REACHABLE within seconds, as it does every 15-45 s on a show's network.
//
// - A healthy QTN is never said unreached, and every waveform, beat grid and cue list of a load
//   every 3 s arrives whole.
// - An unplugged QTN is said within the time the README states: the kernel's own for an
//   ordinary user, 3 s with the right to send raw frames; and unsaid once it is back.
// - Two adapters on the QTN's one link: no datagram twice after the first 2 s, and one source.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/neighbour.h"
#include "qtn/decode.h"
#include "qtn/links_socket.h"
#include "support/netns.h"
#include "support/wait.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::NetnsPeer;
using test_support::patient;
using test_support::within;

void must(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& a : argv) line += a + " ";
  ASSERT_EQ(test_support::run_command(argv), 0) << line;
}

constexpr const char* kBridge = "169.254.0.1";
constexpr const char* kQtn = "169.254.0.9";

// The kernel's neighbour cycle on the bridge's adapter, in seconds rather than half a minute.
void short_cycle(const std::string& interface_name) {
  std::ofstream("/proc/sys/net/ipv4/neigh/" + interface_name + "/base_reachable_time_ms") << "2000\n";
}

// QTN_SHOW: another build of the program (an older one, to see a row fail without a mend).
std::string show_program() {
  const char* other = std::getenv("QTN_SHOW");
  return other ? other : QTN_SHOW_PROGRAM;
}

// `command` as root, or as an ordinary user: uid and gid 65534, no capabilities, none to gain.
std::vector<std::string> run_as(bool as_user, std::vector<std::string> command) {
  return as_user ? test_support::as_ordinary_user(std::move(command)) : command;
}

// qtn-show (or another program) as a child process; its lines are read on threads of their own.
class Show {
 public:
  Show(bool as_user, std::uint16_t port, std::chrono::milliseconds asset_period = 3000ms)
      : Show(run_as(as_user, {show_program(), kQtn, std::to_string(port), kBridge,
                              std::to_string(asset_period.count())})) {}
  explicit Show(std::vector<std::string> args) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
    readers_.emplace_back([this, fd = out[0]] { read(fd, out_); });
    readers_.emplace_back([this, fd = err[0]] { read(fd, err_); });
  }
  ~Show() { stop(); }
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    for (auto& t : readers_)
      if (t.joinable()) t.join();
  }
  struct Line {
    Clock::time_point at;
    std::string text;
  };
  std::vector<Line> out() const {
    std::lock_guard lock(mutex_);
    return out_;
  }
  bool err_has(const std::string& part) const {
    std::lock_guard lock(mutex_);
    for (const auto& l : err_)
      if (l.text.find(part) != std::string::npos) return true;
    return false;
  }
  // The sender's last word on the QTN ("" reached), and whether it said one yet.
  std::optional<std::string> reach() const {
    std::optional<std::string> last;
    for (const auto& l : out())
      if (l.text.starts_with("reach")) last = l.text.size() > 6 ? l.text.substr(6) : std::string();
    return last;
  }
  std::vector<std::string> lines_starting(const std::string& prefix) const {
    std::vector<std::string> v;
    for (const auto& l : out())
      if (l.text.starts_with(prefix)) v.push_back(l.text);
    return v;
  }

 private:
  void read(int fd, std::vector<Line>& into) {
    std::string pending;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t at;
      while ((at = pending.find('\n')) != std::string::npos) {
        std::lock_guard lock(mutex_);
        into.push_back({Clock::now(), pending.substr(0, at)});
        pending.erase(0, at + 1);
      }
    }
    ::close(fd);
  }
  pid_t pid_ = -1;
  mutable std::mutex mutex_;
  std::vector<Line> out_, err_;
  std::vector<std::thread> readers_;
};

// The QTN: one socket in its namespace. It keeps every deck datagram's bytes and source (each
// one is unique: its position counts up) and gathers the chunks of every payload.
class Qtn {
 public:
  explicit Qtn(int fd) : fd_(fd) {
    sockaddr_in any{};
    any.sin_family = AF_INET;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0)
      throw std::runtime_error("cannot bind the QTN's socket");
    socklen_t len = sizeof any;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&any), &len);
    port_ = ntohs(any.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~Qtn() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  std::size_t decks() const {
    std::lock_guard lock(mutex_);
    return decks_;
  }
  // When the first deck datagram arrived.
  std::optional<Clock::time_point> first() const {
    std::lock_guard lock(mutex_);
    if (sources_.empty()) return std::nullopt;
    return sources_.front().first;
  }
  // When deck datagrams that had come before arrived again, since `from`.
  std::vector<Clock::time_point> duplicates_since(Clock::time_point from) const {
    std::lock_guard lock(mutex_);
    std::vector<Clock::time_point> at;
    for (const auto& [bytes, arrivals] : seen_)
      for (std::size_t i = 1; i < arrivals.size(); ++i)
        if (arrivals[i] >= from) at.push_back(arrivals[i]);
    return at;
  }
  std::set<std::string> sources_since(Clock::time_point from) const {
    std::lock_guard lock(mutex_);
    std::set<std::string> s;
    for (const auto& [at, source] : sources_)
      if (at >= from) s.insert(source);
    return s;
  }
  // Payloads of a kind whose every chunk arrived.
  std::size_t whole(const std::string& kind) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [id, set] : payloads_)
      n += id.first == kind && set.total != 0 && set.orders.size() == set.total;
    return n;
  }

 private:
  struct Chunks {
    std::uint32_t total = 0;
    std::set<std::uint32_t> orders;
  };
  void run() {
    std::vector<std::uint8_t> buf(65536);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      const auto now = Clock::now();
      char source[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &from.sin_addr, source, sizeof source);
      std::lock_guard lock(mutex_);
      if (buf[0] == 1) {
        ++decks_;
        seen_[std::string(buf.begin(), buf.begin() + n)].push_back(now);
        sources_.emplace_back(now, source);
      } else if (buf[0] == 5) {
        const auto chunk = qtn::decode_binary_message({buf.data() + 1, static_cast<std::size_t>(n - 1)});
        if (!chunk) continue;
        auto& set = payloads_[{chunk->type, std::string(chunk->hash.begin(), chunk->hash.end())}];
        set.total = chunk->total_packets;
        set.orders.insert(chunk->order);
      }
    }
  }
  int fd_;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::size_t decks_ = 0;
  std::map<std::string, std::vector<Clock::time_point>> seen_;
  std::vector<std::pair<Clock::time_point, std::string>> sources_;
  std::map<std::pair<std::string, std::string>, Chunks> payloads_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The kernel's states for the QTN's entry on one interface, sampled while a show runs.
class NeighbourStates {
 public:
  explicit NeighbourStates(std::string interface_name) : name_(std::move(interface_name)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        const auto [rc, out] = test_support::run_capture({"ip", "neigh", "show", kQtn, "dev", name_});
        {
          std::lock_guard lock(mutex_);
          for (const char* s : {"REACHABLE", "STALE", "DELAY", "PROBE", "FAILED", "INCOMPLETE"})
            if (out.find(s) != std::string::npos) seen_.insert(s);
        }
        std::this_thread::sleep_for(100ms);
      }
    });
  }
  ~NeighbourStates() {
    stop_ = true;
    thread_.join();
  }
  std::set<std::string> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::string name_;
  mutable std::mutex mutex_;
  std::set<std::string> seen_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The QTN's side of the address lookups, read with a packet socket in its namespace: how many
// the bridge's link sent to every host (broadcast) and to the QTN alone. With `answer`, it also
// answers the lookups for the QTN itself, by broadcast, as some hosts do (the QTN's interface
// then answers none of its own).
class ArpSide {
 public:
  ArpSide(const NetnsPeer& peer, bool answer) : answer_(answer) {
    const auto [rc, out] =
        test_support::run_capture({"ip", "-n", peer.name(), "link", "show", peer.peer_if()});
    const auto at = out.find("link/ether ");
    if (rc != 0 || at == std::string::npos) throw std::runtime_error("no hardware address");
    unsigned b[6];
    std::sscanf(out.c_str() + at + 11, "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]);
    for (int i = 0; i < 6; ++i) own_[i] = static_cast<std::uint8_t>(b[i]);
    peer.run_in_peer([&] {
      fd_ = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ARP));
      index_ = if_nametoindex(peer.peer_if().c_str());
    });
    if (fd_ < 0 || index_ == 0) throw std::runtime_error("no packet socket");
    thread_ = std::thread([this] { run(); });
  }
  ~ArpSide() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::size_t broadcasts() const { return broadcasts_; }
  std::size_t checks() const { return checks_; }

 private:
  void run() {
    std::uint8_t frame[128];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_ll from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, frame, sizeof frame, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 28 || from.sll_pkttype == PACKET_OUTGOING || frame[7] != 1) continue;  // requests only
      in_addr target{};
      std::memcpy(&target, frame + 24, 4);
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &target, text, sizeof text);
      if (std::string(text) != kQtn) continue;
      (from.sll_pkttype == PACKET_BROADCAST ? broadcasts_ : checks_)++;
      if (!answer_) continue;
      std::uint8_t reply[28];
      std::memcpy(reply, frame, 8);
      reply[7] = 2;
      std::memcpy(reply + 8, own_, 6);
      std::memcpy(reply + 14, frame + 24, 4);
      std::memcpy(reply + 18, frame + 8, 10);
      sockaddr_ll to{};
      to.sll_family = AF_PACKET;
      to.sll_protocol = htons(ETH_P_ARP);
      to.sll_ifindex = static_cast<int>(index_);
      to.sll_halen = 6;
      std::memset(to.sll_addr, 0xff, 6);
      ::sendto(fd_, reply, sizeof reply, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
  }
  bool answer_;
  std::uint8_t own_[6] = {};
  int fd_ = -1;
  unsigned index_ = 0;
  std::atomic<std::size_t> broadcasts_{0}, checks_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class QtnWord : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!test_support::can_use_netns()) GTEST_SKIP() << "needs root in a private namespace";
    // The copies an ordinary user runs, made before any thread of the row starts a program.
    if (as_user()) {
      test_support::runnable_by_anyone(show_program());
      const char* harness = std::getenv("BRIDGE_HARNESS");
      test_support::runnable_by_anyone(harness ? harness : BRIDGE_HARNESS_PROGRAM);
    }
  }
  bool as_user() const { return GetParam(); }
  // The run really was the one its row says: without lookups of its own as an ordinary user.
  void expect_mode(const Show& show) const {
    EXPECT_EQ(show.err_has("cannot send address lookups of its own"), as_user());
  }
};

// What a show sends and says beside a QTN that answers, over `length`. `cycles`: the kernel
// takes the QTN's entry through its cycle meanwhile.
void expect_healthy(bool as_user, const NetnsPeer& link, std::chrono::seconds length, ArpSide* arp = nullptr,
                    bool cycles = false) {
  Qtn qtn(link.socket_in_peer(AF_INET, SOCK_DGRAM));
  NeighbourStates states(link.local_if());
  Show show(as_user, qtn.port());
  std::this_thread::sleep_for(length);
  show.stop();
  std::this_thread::sleep_for(300ms);  // the last datagrams on their way
  EXPECT_EQ(show.err_has("cannot send address lookups of its own"), as_user);
  for (const auto& l : show.lines_starting("reach"))
    EXPECT_EQ(l, "reach") << "the answering QTN was said unreached";
  EXPECT_TRUE(show.lines_starting("deck failed").empty());
  // A deck datagram every 10 ms, and a load every 3 s: a slow machine (or a sanitizer) sends fewer
  // of either, but every one it sends arrives.
  EXPECT_GT(qtn.decks(), static_cast<std::size_t>(length.count()) * 10);
  for (const char* kind : {"waveform", "beatgrid", "cues"}) {
    SCOPED_TRACE(kind);
    const auto sent = show.lines_starting(std::string("asset ") + kind);
    EXPECT_GE(sent.size(), 1u) << "a load every 3 s";
    for (const auto& l : sent) EXPECT_EQ(l, std::string("asset ") + kind + " ok");
    EXPECT_GE(qtn.whole(kind), sent.size()) << "payloads whole at the QTN";
  }
  if (arp) {
    std::cout << "lookups of the whole link: " << arp->broadcasts()
              << "; checks of the QTN alone: " << arp->checks() << "\n";
    // At most one lookup every 5 s while the QTN answers, and one or two at the start.
    EXPECT_LE(arp->broadcasts(), static_cast<std::size_t>(length.count() / 5 + 3));
  }
  if (as_user && cycles) {
    // The kernel went through its cycle meanwhile, so the row says something of it.
    const auto seen = states.seen();
    EXPECT_TRUE(seen.contains("DELAY") || seen.contains("PROBE") || seen.contains("STALE"));
  }
}

TEST_P(QtnWord, AHealthyQtnIsNeverSaidUnreachedAndGetsEveryAssetWhole) {
  NetnsPeer link(kBridge, {"169.254.0.2", kQtn});
  short_cycle(link.local_if());
  ArpSide arp(link, false);
  expect_healthy(as_user(), link, 60s, &arp, true);
}

// A QTN that receives but whose entry never reads REACHABLE.
TEST_P(QtnWord, AQtnWhoseEntryNeverReadsReachableIsNeverSaidUnreached) {
  {
    SCOPED_TRACE("a static NOARP entry");
    NetnsPeer link(kBridge, {"169.254.0.2", kQtn});
    short_cycle(link.local_if());
    const auto [rc, out] =
        test_support::run_capture({"ip", "-n", link.name(), "link", "show", link.peer_if()});
    const auto at = out.find("link/ether ");
    ASSERT_NE(at, std::string::npos);
    must({"ip", "neigh", "replace", kQtn, "lladdr", out.substr(at + 11, 17), "nud", "noarp", "dev",
          link.local_if()});
    expect_healthy(as_user(), link, 12s);
  }
  {
    SCOPED_TRACE("a QTN host that answers address lookups by broadcast");
    NetnsPeer link(kBridge, {"169.254.0.2", kQtn});
    short_cycle(link.local_if());
    must({"ip", "-n", link.name(), "link", "set", "dev", link.peer_if(), "arp", "off"});
    ArpSide arp(link, true);
    expect_healthy(as_user(), link, 15s);
  }
}

TEST_P(QtnWord, AnUnpluggedQtnIsSaidWithinTheTimeTheReadmeStatesAndUnsaidWhenBack) {
  NetnsPeer link(kBridge, {"169.254.0.2", kQtn});
  short_cycle(link.local_if());
  Qtn qtn(link.socket_in_peer(AF_INET, SOCK_DGRAM));
  Show show(as_user(), qtn.port(), 60s);
  ASSERT_TRUE(within(patient(3000ms), [&] { return show.reach() == std::string() && qtn.decks() > 10; }));
  std::this_thread::sleep_for(4s);  // into the kernel's cycle
  must({"ip", "-n", link.name(), "addr", "del", std::string(kQtn) + "/16", "dev", link.peer_if()});
  const auto unplugged = Clock::now();
  // What the README states: 3 s with the right to send raw frames; for an ordinary user, the
  // kernel's own checks (1.5 times the base reachable time, the delay before its first check
  // and its three checks), then the bridge's 2.25 s and one look of 0.25 s.
  std::chrono::milliseconds stated = 3000ms;
  if (as_user()) {
    const auto bound = platform::kernel_failure_bound(link.local_if());
    ASSERT_TRUE(bound);
    stated = *bound + 2500ms;
  }
  ASSERT_TRUE(within(patient(stated + 500ms), [&] { return !show.reach().value_or("").empty(); }))
      << "nothing said " << patient(stated + 500ms).count() << " ms after the QTN was unplugged";
  const auto said_after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - unplugged);
  const std::string word = *show.reach();
  // The window's words are a user's; the adapters and the lookups are the log's.
  EXPECT_EQ(word, qtn::unreached_words(1));
  EXPECT_EQ(word.find("CAP_NET_RAW"), std::string::npos) << word;
  EXPECT_EQ(word.find(link.local_if()), std::string::npos) << word;
  std::cout << "said " << said_after.count() << " ms after the QTN was unplugged (stated " << stated.count()
            << " ms)\n";
  expect_mode(show);
  must({"ip", "-n", link.name(), "addr", "add", std::string(kQtn) + "/16", "dev", link.peer_if()});
  const std::size_t before = qtn.decks();
  EXPECT_TRUE(
      within(patient(4000ms), [&] { return show.reach() == std::string() && qtn.decks() > before + 10; }))
      << "still said: " << show.reach().value_or("(nothing)");
}

// Two adapters of the bridge on the QTN's one link (Wi-Fi and Ethernet on one network): the
// bridge's at 169.254.0.1 and a second at 169.254.77.3, both joined to the QTN by a switch.
class OneLinkTwoAdapters {
 public:
  OneLinkTwoAdapters() : peer_(kBridge, {"169.254.0.2"}) {
    const std::string ns = peer_.name();
    must({"ip", "link", "add", second_, "type", "veth", "peer", "name", second_peer_});
    must({"ip", "link", "set", second_peer_, "netns", ns});
    must({"ip", "addr", "add", "169.254.77.3/16", "dev", second_});
    must({"ip", "-n", ns, "link", "add", "vbsw", "type", "bridge"});
    must({"ip", "-n", ns, "addr", "flush", "dev", peer_.peer_if()});
    must({"ip", "-n", ns, "link", "set", peer_.peer_if(), "master", "vbsw"});
    must({"ip", "-n", ns, "link", "set", second_peer_, "master", "vbsw"});
    must({"ip", "-n", ns, "addr", "add", std::string(kQtn) + "/16", "dev", "vbsw"});
    must({"ip", "-n", ns, "link", "set", second_peer_, "up"});
    must({"ip", "-n", ns, "link", "set", "vbsw", "up"});
    must({"ip", "link", "set", second_, "up"});
    short_cycle(peer_.local_if());
    short_cycle(second_);
    std::this_thread::sleep_for(200ms);  // carriers settle
  }
  ~OneLinkTwoAdapters() { test_support::run_command({"ip", "link", "del", second_}); }
  const NetnsPeer& peer() const { return peer_; }

 private:
  NetnsPeer peer_;
  std::string second_ = "vbw1", second_peer_ = "vbw1p";
};

TEST_P(QtnWord, TwoAdaptersOnTheQtnsLinkSendEachDatagramOnceFromOneAddress) {
  OneLinkTwoAdapters links;
  Qtn qtn(links.peer().socket_in_peer(AF_INET, SOCK_DGRAM));
  Show show(as_user(), qtn.port(), 60s);
  std::this_thread::sleep_for(22s);  // through more than two of the kernel's cycles
  show.stop();
  expect_mode(show);
  // From the show's first datagram on: a program under a sanitizer takes a while to start.
  const auto first = qtn.first();
  ASSERT_TRUE(first) << "nothing arrived";
  const auto settled = *first + 2s;
  const auto twice = qtn.duplicates_since(settled);
  EXPECT_TRUE(twice.empty()) << twice.size() << " datagrams twice, the first "
                             << std::chrono::duration_cast<std::chrono::milliseconds>(
                                    *std::min_element(twice.begin(), twice.end()) - *first)
                                    .count()
                             << " ms after the first datagram";
  const auto sources = qtn.sources_since(settled);
  EXPECT_EQ(sources.size(), 1u) << "the datagrams' source flipped";
  EXPECT_GT(qtn.decks(), 200u);
  for (const auto& l : show.lines_starting("reach"))
    EXPECT_EQ(l, "reach") << "the answering QTN was said unreached";
}

// The whole bridge (bridge-harness, as the window runs it) beside a playing player whose track
// has a beat grid and cues, and a healthy QTN on the players' link: the window is never told
// that the QTN cannot be reached, and the track's assets arrive whole.
TEST_P(QtnWord, TheWholeBridgeBesideAHealthyQtnSaysItReachedAndSendsTheTracksAssets) {
  NetnsPeer link(kBridge, {"169.254.0.2", kQtn});
  short_cycle(link.local_if());
  Qtn qtn(link.socket_in_peer(AF_INET, SOCK_DGRAM));
  NeighbourStates states(link.local_if());
  char cache[] = "/tmp/vbcache-XXXXXX";
  ASSERT_NE(::mkdtemp(cache), nullptr);
  ASSERT_EQ(::chmod(cache, 0777), 0);
  Show players({"ip", "netns", "exec", link.name(), SIM_PLAYERS_PROGRAM, "--status", "--answer",
                "169.254.0.2,CDJ-2000NXS2,1"});
  // BRIDGE_HARNESS: another build of the program, as QTN_SHOW.
  const char* harness = std::getenv("BRIDGE_HARNESS");
  Show bridge(run_as(
      as_user(), {harness ? harness : BRIDGE_HARNESS_PROGRAM, "--interface", kBridge, "--protocol", "pioneer",
                  "--qtn-ip", kQtn, "--qtn-port", std::to_string(qtn.port()), "--cache-dir", cache}));
  std::this_thread::sleep_for(40s);
  bridge.stop();
  players.stop();
  test_support::run_command({"rm", "-rf", cache});
  EXPECT_EQ(bridge.err_has("cannot send address lookups of its own"), as_user());
  std::size_t reached = 0;
  for (const auto& l : bridge.lines_starting("{")) {
    if (l.find("\"QtnReach\"") == std::string::npos) continue;
    EXPECT_NE(l.find("\"error\":\"\""), std::string::npos) << "the answering QTN was said unreached: " << l;
    ++reached;
  }
  EXPECT_GE(reached, 1u) << "the window was never told that the QTN is reached";
  EXPECT_GT(qtn.decks(), 400u) << "the playing deck's packets";
  EXPECT_GE(qtn.whole("beatgrid"), 1u);
  EXPECT_GE(qtn.whole("cues"), 1u);
  EXPECT_FALSE(bridge.err_has("Send error"));
  if (as_user()) {
    const auto seen = states.seen();
    EXPECT_TRUE(seen.contains("DELAY") || seen.contains("PROBE") || seen.contains("STALE"));
  }
}

INSTANTIATE_TEST_SUITE_P(Users, QtnWord, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "AsAnOrdinaryUser" : "AsRoot"; });

}  // namespace
