// What reached port 7000 while the bridge was stopped (SIGSTOP, as a
// suspended terminal or a sleeping laptop stops it) was meant for then: the
// bridge-harness process and a fake QTN in the test's namespace, a simulated
// player and a QTN client in a peer namespace.
//
//   test namespace: 169.254.0.1  (the harness; commands from this machine)
//   peer namespace: 169.254.0.2  (player 1, a CDJ-2000NXS2, keepalives only)
//                   169.254.0.5  (a QTN client announcing itself)

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "bridge_netns_support.h"
#include "harness_process.h"
#include "rt/pause_mark.h"

namespace {

using namespace bridge_netns;
using Bytes = std::vector<std::uint8_t>;

// {"Type": type, "Value": 0, "Target": target} after the type byte 4, written by hand.
Bytes transport_command(const std::string& type, std::uint8_t target) {
  Bytes b = {0x04, 0x83, 0xa4, 'T', 'y', 'p', 'e', static_cast<std::uint8_t>(0xa0 | type.size())};
  b.insert(b.end(), type.begin(), type.end());
  b.insert(b.end(), {0xa5, 'V', 'a', 'l', 'u', 'e', 0x00, 0xa6, 'T', 'a', 'r', 'g', 'e', 't', target});
  return b;
}

// A UDP socket bound to `addr`, in whichever namespace made `fd`, that sends to the bridge's port 7000.
class ToPort7000 {
 public:
  ToPort7000(int fd, const std::string& addr) : fd_(fd) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("bind " + addr);
  }
  ~ToPort7000() { ::close(fd_); }
  ToPort7000(const ToPort7000&) = delete;
  ToPort7000& operator=(const ToPort7000&) = delete;
  void send(const Bytes& b) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(7000);
    ::inet_pton(AF_INET, BridgeNetns::kBridgeIp, &to.sin_addr);
    ::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

 private:
  int fd_;
};

class ListenerPause : public BridgeNetns {
 public:
  void SetUp() override {
    BridgeNetns::SetUp();
    if (IsSkipped()) return;
    qtn = fake_qtn::FakeQtn::start().value();
  }
  void TearDown() override {
    if (harness_process) {
      EXPECT_EQ(harness_process->stop(), 0) << "the harness exits 0 on SIGTERM";
    }
    harness_process.reset();
    BridgeNetns::TearDown();
  }

  static bool of_deck(const fake_qtn::Datagram& d, std::uint64_t deck) {
    return d.type == 1 && d.field("Deck") && d.field("Deck")->as_uint() == deck;
  }
  // The NXS2 transport packets the player got: 40 bytes of type 2, byte 0x25 0 for play, 1 for cue.
  static std::size_t transport_packets(const sim::SimDevice& player, std::uint8_t code) {
    const auto got = player.recorder().received(50001, 2);
    return static_cast<std::size_t>(std::count_if(got.begin(), got.end(), [&](const auto& d) {
      return d.bytes.size() == 40 && d.bytes[0x25] == code;
    }));
  }

  std::unique_ptr<fake_qtn::FakeQtn> qtn;
  std::unique_ptr<HarnessProcess> harness_process;
};

// A transport command and a discovery sent while the bridge is stopped are
// not carried out at the wake: no "CDJ control" line, no packet to the
// player, no re-push. The same sent after the wake are.
TEST_F(ListenerPause, WhatWaitedOutAStopOfTheBridgeIsNotActedOn) {
  harness_process = std::make_unique<HarnessProcess>(std::vector<std::string>{
      "--interface", kBridgeIp, "--qtn-ip", "127.0.0.1", "--qtn-port", std::to_string(qtn->port())});
  auto& h = *harness_process;
  ASSERT_TRUE(h.wait_err("Listening for QTN commands on port 7000", 1, 5s));
  // Keepalives alone: a stopped deck, which only a re-push tells the QTN of.
  auto& player = device("169.254.0.2", "CDJ-2000NXS2", 1);
  ASSERT_TRUE(h.wait_err("player=1 at 169.254.0.2", 1, 10s));
  peer->add_peer_addr("169.254.0.5");
  const ToPort7000 client(peer->socket_in_peer(AF_INET, SOCK_DGRAM), "169.254.0.5");
  const ToPort7000 local(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0), kBridgeIp);

  {
    auto stopped = h.stop_process();
    ASSERT_TRUE(stopped);
    local.send(transport_command("play", 1));
    client.send({9});
    // Well beyond what the bridge takes for a pause of its own.
    std::this_thread::sleep_for(rt::kPauseAfter + 2s);
    ASSERT_TRUE(stopped.resume());
  }

  // Sent after the wake until carried out; the listener takes datagrams in
  // their order, so by then what waited had its turn.
  ASSERT_TRUE(eventually(
      [&] {
        local.send(transport_command("cue", 1));
        return h.wait_err("CDJ control: type=\"cue\" target=1", 1, 200ms);
      },
      15s));
  ASSERT_TRUE(eventually([&] { return transport_packets(player, 1) >= 1; }, 5s));
  const auto at_the_cue = qtn->datagrams();
  EXPECT_EQ(h.err_count("CDJ control: type=\"play\""), 0u) << "a command meant for before the stop";
  EXPECT_EQ(transport_packets(player, 0), 0u) << "the player was told to play";
  EXPECT_EQ(h.err_count("QTN discovery from 169.254.0.5"), 0u) << "a discovery meant for before the stop";
  EXPECT_TRUE(std::none_of(at_the_cue.begin(), at_the_cue.end(), [](const auto& d) { return of_deck(d, 1); }))
      << "a re-push for a discovery meant for before the stop";

  // A discovery after the wake is answered with the deck.
  ASSERT_TRUE(eventually(
      [&] {
        local.send({9});
        return qtn->wait_until(
            [](const auto& all) {
              return std::any_of(all.begin(), all.end(), [](auto& d) { return of_deck(d, 1); });
            },
            200ms);
      },
      15s));
  EXPECT_TRUE(h.wait_err("QTN discovery from 169.254.0.1", 1, 5s));
}

}  // namespace
