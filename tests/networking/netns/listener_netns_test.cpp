// The QTN listener on its real port, in a private network namespace: the
// player and the QTN live in a peer namespace behind a veth pair.
//
//   test namespace: 169.254.0.1  (bridge: listener on 7000, query socket 50006)
//   peer namespace: 169.254.0.2  (player, UDP 50001)
//                   169.254.0.3  (the QTN the sender targets)
//                   169.254.0.4  (some other host)

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "networking/cdj_control.h"
#include "networking/qtn_listener.h"
#include "rt/pause_mark.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "support/log_capture.h"
#include "support/netns.h"
#include "support/recording_waveform_manager.h"
#include "support/wait.h"

namespace networking {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

class NullSocket : public qtn::DatagramSocket {
 public:
  std::error_code send_to(std::span<const std::uint8_t>, const qtn::SendTarget&) override { return {}; }
};

struct Datagram {
  Bytes bytes;
  std::string from;
  std::uint16_t from_port = 0;
  // When the kernel took the datagram in, not when the test got round to
  // reading it, so the gaps between a command's packets are the sender's own.
  std::chrono::nanoseconds arrived{0};
};

// A plain blocking UDP socket, made in whichever namespace the caller chose.
class Udp {
 public:
  Udp(int fd, const std::string& addr, std::uint16_t port) : fd_(fd) {
    timeval tv{0, 300 * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind " + addr);
  }
  ~Udp() { ::close(fd_); }
  void send(const Bytes& b, const std::string& addr, std::uint16_t port) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
    ::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  std::optional<Datagram> receive() const {
    Bytes buf(2048);
    sockaddr_in src{};
    iovec iov{buf.data(), buf.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr msg{};
    msg.msg_name = &src;
    msg.msg_namelen = sizeof src;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd_, &msg, 0);
    if (n < 0) return std::nullopt;
    std::chrono::nanoseconds arrived{0};
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec ts;
        std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
        arrived = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
      }
    }
    char text[INET_ADDRSTRLEN];
    return Datagram{Bytes(buf.begin(), buf.begin() + n),
                    ::inet_ntop(AF_INET, &src.sin_addr, text, sizeof text), ntohs(src.sin_port), arrived};
  }
  // Datagrams until `n` arrived or a quiet 300 ms.
  std::vector<Datagram> receive_up_to(std::size_t n) const {
    std::vector<Datagram> out;
    while (out.size() < n) {
      auto d = receive();
      if (!d) break;
      out.push_back(std::move(*d));
    }
    return out;
  }

 private:
  int fd_;
};

// {"Type": type, "Value": value, "Target": target}, written by hand.
Bytes command(const std::string& type, std::uint8_t value, std::uint8_t target) {
  Bytes b = {0x04, 0x83, 0xa4, 'T', 'y', 'p', 'e', static_cast<std::uint8_t>(0xa0 | type.size())};
  b.insert(b.end(), type.begin(), type.end());
  b.insert(b.end(), {0xa5, 'V', 'a', 'l', 'u', 'e', value, 0xa6, 'T', 'a', 'r', 'g', 'e', 't', target});
  return b;
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 5s) {
  const auto end = Clock::now() + test_support::patient(timeout);
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

class ListenerNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::can_use_netns()) GTEST_SKIP() << "needs root in a private network namespace";
    peer = std::make_unique<test_support::NetnsPeer>(
        "169.254.0.1", std::vector<std::string>{"169.254.0.2", "169.254.0.3", "169.254.0.4"});
    runtime = std::make_unique<rt::Runtime>(2);
    waveforms = std::make_shared<test_support::RecordingWaveformManager>();
    sender = qtn::QtnSender::with_socket(std::make_shared<NullSocket>(), "169.254.0.3:3650");
    state = prolink::make_shared_state();
    {
      auto w = state->write();
      w->deck(1).ip = "169.254.0.2";
      w->deck(1).name = "CDJ-2000NXS2";
      w->deck(2).ip = "169.254.0.2";
      w->deck(2).name = "CDJ-3000";
    }
    slot = std::make_shared<prolink::SocketSlot>();
    link_id = std::make_shared<std::atomic<std::uint8_t>>(3);
    auto [tx, rx] = rt::make_channel<GuiCommand>();
    gui_tx = tx;
    gui_rx = std::make_unique<rt::Receiver<GuiCommand>>(std::move(rx));
  }
  void TearDown() override {
    if (listener) {
      listener.abort();
      listener.wait_for(test_support::patient(5s));
    }
    if (runtime) runtime->shutdown();
  }

  // The observer's query socket on 50006, as the sender loop would publish it.
  void fill_slot() {
    auto s = std::make_shared<asio::ip::udp::socket>(runtime->executor());
    s->open(asio::ip::udp::v4());
    s->bind({asio::ip::make_address_v4("169.254.0.1"), 50006});
    s->non_blocking(true);
    slot->set(s);
  }

  rt::Task start(ListenerOptions options = {}) {
    options.interfaces = platform::system_interfaces();
    return rt::spawn(
        runtime->executor(), "qtn listener",
        waveform_request_loop(waveforms, sender, state, std::make_shared<MixerRoutingTable>(), gui_tx,
                              prolink::PlayerControl{slot, link_id, {0x00, 0x1b, 0x44, 0x11, 0x3a, 0xb7}},
                              options));
  }
  void start_and_wait() {
    listener = start();
    ASSERT_TRUE(wait_until([&] { return logs.contains("Listening for QTN commands on port 7000"); }));
  }
  std::unique_ptr<Udp> peer_socket(const std::string& addr, std::uint16_t port) {
    return std::make_unique<Udp>(peer->socket_in_peer(AF_INET, SOCK_DGRAM), addr, port);
  }

  test_support::LogCapture logs;
  std::unique_ptr<test_support::NetnsPeer> peer;
  std::unique_ptr<rt::Runtime> runtime;
  std::shared_ptr<test_support::RecordingWaveformManager> waveforms;
  std::shared_ptr<qtn::QtnSender> sender;
  prolink::SharedObserverState state;
  prolink::SharedSocketSlot slot;
  prolink::SharedByte link_id;
  rt::Sender<GuiCommand> gui_tx;
  std::unique_ptr<rt::Receiver<GuiCommand>> gui_rx;
  rt::Task listener;
};

std::vector<std::size_t> sizes(const std::vector<Datagram>& ds) {
  std::vector<std::size_t> out;
  for (const auto& d : ds) out.push_back(d.bytes.size());
  return out;
}

TEST_F(ListenerNetns, TransportCommandsReachThePlayerOnlyFromTrustedSources) {
  fill_slot();
  start_and_wait();
  auto player = peer_socket("169.254.0.2", 50001);
  auto qtn = peer_socket("169.254.0.3", 0);
  auto stranger = peer_socket("169.254.0.4", 0);

  // Refused: nothing reaches the player.
  stranger->send(command("pause", 0, 2), "169.254.0.1", 7000);
  EXPECT_TRUE(player->receive_up_to(1).empty());
  EXPECT_TRUE(logs.contains("refused a transport command from 169.254.0.4"));

  // Pause for a CDJ-3000: enable, enable, state, from the query socket's port 50006.
  qtn->send(command("pause", 0, 2), "169.254.0.1", 7000);
  auto got = player->receive_up_to(3);
  ASSERT_EQ(sizes(got), (std::vector<std::size_t>{42, 42, 54}));
  for (const auto& d : got) {
    EXPECT_EQ(d.from, "169.254.0.1");
    EXPECT_EQ(d.from_port, 50006);
  }
  const prolink::Mac mac{0x00, 0x1b, 0x44, 0x11, 0x3a, 0xb7};
  const auto enable = build_3000_enable(mac, 3);
  EXPECT_EQ(got[0].bytes, Bytes(enable.begin(), enable.end()));
  const auto state_packet = build_3000_state(20, mac, 3);
  EXPECT_EQ(got[2].bytes, Bytes(state_packet.begin(), state_packet.end()));
  EXPECT_GE(got[1].arrived - got[0].arrived, 15ms);  // the enables go 20 ms apart
  EXPECT_TRUE(wait_until([&] { return logs.contains("CDJ control: PLAY/PAUSE → deck 2 (169.254.0.2)"); }));

  // Play for an NXS2: one 40-byte packet of type 2 with byte 0x25 = 0.
  qtn->send(command("play", 0, 1), "169.254.0.1", 7000);
  got = player->receive_up_to(2);
  ASSERT_EQ(sizes(got), (std::vector<std::size_t>{40}));
  EXPECT_EQ(got[0].bytes[10], 0x02);
  EXPECT_EQ(got[0].bytes[0x25], 0x00);

  // Cue for an NXS2: byte 0x25 = 1.
  qtn->send(command("cue", 0, 1), "169.254.0.1", 7000);
  got = player->receive_up_to(2);
  ASSERT_EQ(sizes(got), (std::vector<std::size_t>{40}));
  EXPECT_EQ(got[0].bytes[0x25], 0x01);

  // Hot cue 3 for a CDJ-3000: enable, then code 72 pressed and released, body length 6.
  qtn->send(command("hotcue", 3, 2), "169.254.0.1", 7000);
  got = player->receive_up_to(3);
  ASSERT_EQ(sizes(got), (std::vector<std::size_t>{42, 48, 48}));
  EXPECT_EQ(got[1].bytes[0x2b], 72);
  EXPECT_EQ(got[1].bytes[0x2d], 1);
  EXPECT_EQ(got[2].bytes[0x2d], 0);
  EXPECT_EQ(got[1].bytes[0x23], 6);
  EXPECT_GE(got[2].arrived - got[1].arrived, 40ms);  // press and release go 50 ms apart

  // Hot cue for an NXS2: nothing is sent.
  qtn->send(command("hotcue", 4, 1), "169.254.0.1", 7000);
  EXPECT_TRUE(player->receive_up_to(1).empty());
  EXPECT_TRUE(logs.contains("CDJ control: hot cues not supported on CDJ-2000NXS2"));

  // A deck the model does not have.
  qtn->send(command("play", 0, 8), "169.254.0.1", 7000);
  EXPECT_TRUE(wait_until([&] { return logs.contains("CDJ control: no CDJ found for target deck 8"); }));
}

TEST_F(ListenerNetns, LinkIdIsReadWhenTheCommandArrives) {
  fill_slot();
  start_and_wait();
  auto player = peer_socket("169.254.0.2", 50001);
  auto qtn = peer_socket("169.254.0.3", 0);
  qtn->send(command("cue", 0, 2), "169.254.0.1", 7000);
  auto first = player->receive();  // the enable packet goes out at once
  ASSERT_TRUE(first);
  link_id->store(5);  // the later packets of this command keep Link ID 3
  auto rest = player->receive_up_to(2);
  ASSERT_EQ(rest.size(), 2u);
  const prolink::Mac mac{0x00, 0x1b, 0x44, 0x11, 0x3a, 0xb7};
  const auto released = build_3000_hotcue(2, 21, 0, 12, mac, 3);
  EXPECT_EQ(rest[1].bytes, Bytes(released.begin(), released.end()));
}

TEST_F(ListenerNetns, WithoutAQuerySocketCommandsAreDropped) {
  start_and_wait();  // slot left empty, as in StageLinQ mode
  auto qtn = peer_socket("169.254.0.3", 0);
  qtn->send(command("play", 0, 2), "169.254.0.1", 7000);
  EXPECT_TRUE(
      wait_until([&] { return logs.contains("CDJ control: 50006 sender not ready; dropping command"); }));
}

TEST_F(ListenerNetns, PortInUseIsReportedToTheUser) {
  Udp holder(::socket(AF_INET, SOCK_DGRAM, 0), "0.0.0.0", 7000);
  ListenerOptions o;
  o.bind_retry = 0ms;
  rt::Task t = start(o);
  ASSERT_TRUE(t.wait_for(test_support::patient(5s)));
  auto cmd = gui_rx->receive_for(1s);
  ASSERT_TRUE(cmd);
  const auto* failed = std::get_if<PortBindFailed>(&*cmd);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->port, 7000);
  EXPECT_EQ(failed->what, "QTN command listener (ridiziv will not receive any commands from QTN)");
  EXPECT_EQ(failed->error, std::error_code(EADDRINUSE, std::system_category()).message());
  EXPECT_TRUE(logs.contains("QTN command listener bind error: " + failed->error));
}

TEST_F(ListenerNetns, AbortFreesThePortAndARestartBindsIt) {
  start_and_wait();
  listener.abort();
  ASSERT_TRUE(listener.wait_for(test_support::patient(3s)));
  EXPECT_FALSE(logs.contains("QTN listener: a datagram from")) << "a stop is no failed datagram";
  // The next bridge start spawns its listener at once; it must still get the port.
  logs.clear();
  listener = start();
  EXPECT_TRUE(wait_until([&] { return logs.contains("Listening for QTN commands on port 7000"); }));
  EXPECT_FALSE(gui_rx->try_receive().has_value());
  listener.abort();
  ASSERT_TRUE(listener.wait_for(test_support::patient(3s)));
  Udp again(::socket(AF_INET, SOCK_DGRAM, 0), "0.0.0.0", 7000);  // throws if still bound
}

TEST_F(ListenerNetns, HostileDatagramsLeaveTheListenerWorking) {
  start_and_wait();
  auto stranger = peer_socket("169.254.0.4", 0);
  std::mt19937 rng(7);
  for (int i = 0; i < 3000; ++i) {
    Bytes d(1 + rng() % 64);
    for (auto& b : d) b = static_cast<std::uint8_t>(rng());
    const std::uint8_t types[] = {3, 4, 5, 9, 0, 255};
    d[0] = types[rng() % 6];
    if (d[0] == 3) d.resize(1);  // keep requests out of the way
    stranger->send(d, "169.254.0.1", 7000);
    if (i % 100 == 99) std::this_thread::sleep_for(5ms);  // stay within the socket's queue
  }
  Bytes big(9000, 0xc1);  // longer than the receive buffer
  big[0] = 5;
  stranger->send(big, "169.254.0.1", 7000);
  // Still listening: a request is served (asked again while the flood drains).
  EXPECT_TRUE(wait_until([&] {
    stranger->send({3, 42}, "169.254.0.1", 7000);
    return waveforms->wait_for("handle_request(42)", 1, 100ms);
  }));
  EXPECT_FALSE(listener.finished());
}

// A waveform manager whose re-push fails, as a manager with a fault would.
class FailingRepush : public test_support::RecordingWaveformManager {
 public:
  asio::awaitable<void> repush_cues() override {
    throw std::runtime_error("cue store unreadable");
    co_return;
  }
};

TEST_F(ListenerNetns, AFailingDatagramIsLoggedAndTheListenerGoesOn) {
  waveforms = std::make_shared<FailingRepush>();
  start_and_wait();
  auto qtn = peer_socket("169.254.0.3", 0);
  qtn->send({9}, "169.254.0.1", 7000);  // a new client: the re-push of its cues throws
  EXPECT_TRUE(wait_until([&] {
    return logs.contains("QTN listener: a datagram from 169.254.0.3 failed: cue store unreadable");
  }));
  EXPECT_TRUE(wait_until([&] {
    qtn->send({3, 6}, "169.254.0.1", 7000);
    return waveforms->wait_for("handle_request(6)", 1, 100ms);
  }));
  EXPECT_FALSE(listener.finished());
}

// A waveform manager whose request for one deck takes longer than the
// bridge's pause threshold, as the waveform of a long track paced chunk by
// chunk does.
class SlowRequest : public test_support::RecordingWaveformManager {
 public:
  static constexpr std::uint8_t kSlowDeck = 1;
  asio::awaitable<bool> handle_request(std::uint8_t deck) override {
    const bool ok = co_await RecordingWaveformManager::handle_request(deck);
    if (deck == kSlowDeck) {
      asio::steady_timer wait(co_await asio::this_coro::executor, rt::kPauseAfter + 500ms);
      co_await wait.async_wait(asio::use_awaitable);
    }
    co_return ok;
  }
};

// The re-push awaits each waveform in the listener's own task: however long
// that takes, the bridge was not paused, and no deck's silence restarts.
TEST_F(ListenerNetns, TheListenersOwnWorkIsNoPauseOfTheBridge) {
  waveforms = std::make_shared<SlowRequest>();
  waveforms->set_title_hash(SlowRequest::kSlowDeck, std::string(32, '1'));
  ListenerOptions o;
  o.receive_timeout = 50ms;
  listener = start(o);
  ASSERT_TRUE(wait_until([&] { return logs.contains("Listening for QTN commands on port 7000"); }));
  auto qtn = peer_socket("169.254.0.3", 0);
  qtn->send({9}, "169.254.0.1", 7000);  // a new client: the re-push asks for deck 1's waveform
  ASSERT_TRUE(waveforms->wait_for("handle_request(1)", 1, 5s));
  // Waits in the socket until the re-push is done. The listener's next wait
  // for a datagram, with its judgement of the gap before it, follows within
  // its receive time-out.
  qtn->send({3, 6}, "169.254.0.1", 7000);
  ASSERT_TRUE(waveforms->wait_for("handle_request(6)", 1, 10s));
  EXPECT_FALSE(wait_until([&] { return state->read()->pause.since().has_value(); }, 1s))
      << "the listener took its own re-push for a pause";
}

TEST_F(ListenerNetns, TheSocketAsksForALargeReceiveBufferAndSaysWhatItGot) {
  start_and_wait();
  EXPECT_TRUE(logs.contains("QTN listener receive buffer: 4194304 bytes asked for, "));
}

}  // namespace
}  // namespace networking
