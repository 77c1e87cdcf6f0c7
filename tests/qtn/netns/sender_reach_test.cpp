// The QTN on the subnet of the bridge's adapters, as a show meets it: an address nobody holds,
// a QTN unplugged or answering no address lookups, re-cabled to the other adapter's link, a
// second adapter that comes after the start or is plugged back under a new index. In each,
// the QTN gets data again soon after it can be reached, or the send says it is not reached
// (the window's notice) and stops saying so soon after the QTN answers.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../sender_support.h"
#include "../udp_receiver.h"
#include "qtn/links_socket.h"
#include "qtn/sender.h"
#include "support/netns.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qtn_test::UdpReceiver;
using test_support::NetnsPeer;
using test_support::patient;
using test_support::within;

void must(const std::vector<std::string>& argv) { ASSERT_EQ(test_support::run_command(argv), 0); }

constexpr const char* kBridge = "169.254.0.1";
// The QTN on the bridge's link's part of the subnet, and on the second link's part.
constexpr const char* kQtnNear = "169.254.0.9";
constexpr const char* kQtnFar = "169.254.77.9";

// The QTN's ears: one socket on one port in each peer namespace, so the datagrams reach it
// on whichever link holds its address.
class QtnEars {
 public:
  ~QtnEars() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  void listen_in(const NetnsPeer& peer) {
    auto rx = std::make_unique<UdpReceiver>("0.0.0.0", port_, peer.socket_in_peer(AF_INET, SOCK_DGRAM));
    port_ = rx->port();
    rx->set_timeout_ms(20);
    threads_.emplace_back([this, rx = std::move(rx)] {
      while (!stop_)
        if (rx->receive()) ++count_;
    });
  }
  std::uint16_t port() const { return port_; }
  std::size_t count() const { return count_; }

 private:
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> count_{0};
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// The push loops' part: a deck datagram every 20 ms through the sender of the current start,
// and what the sender last said of the QTN's reach.
class Show {
 public:
  Show(std::string qtn, std::uint16_t port) : qtn_(std::move(qtn)), port_(port) {
    start();
    thread_ = std::thread([this] {
      while (!stop_) {
        std::shared_ptr<qtn::QtnSender> s;
        {
          std::lock_guard lock(mutex_);
          s = sender_;
        }
        (void)qtn_test::run(s->send_deck(qtn::DeckPacket{}));
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  ~Show() {
    stop_ = true;
    thread_.join();
  }
  // A Stop and a Start: a new sender, nothing said of the QTN yet.
  void start() {
    auto s = qtn::QtnSender::new_with_multicast(qtn_, port_, false, kBridge).value();
    std::lock_guard lock(mutex_);
    error_.clear();
    s->on_reach_change = [this, gen = ++generation_](std::uint64_t, const std::string&,
                                                     const std::string& e) {
      std::lock_guard lock(mutex_);
      if (gen == generation_) error_ = e;
    };
    sender_ = std::move(s);
  }
  std::string error() const {
    std::lock_guard lock(mutex_);
    return error_;
  }

 private:
  std::string qtn_;
  std::uint16_t port_;
  mutable std::mutex mutex_;
  std::shared_ptr<qtn::QtnSender> sender_;
  std::string error_;
  int generation_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// From now: the QTN gets data within `limit` (the 3 s, with slack), or the window says
// it is not reached within that limit and then, the QTN answering, data arrives and the notice
// goes within `after` more.
void expect_back(const Show& show, const QtnEars& ears, std::chrono::milliseconds limit,
                 std::chrono::milliseconds after = patient(2000ms)) {
  const std::size_t before = ears.count();
  const bool either =
      within(patient(limit), [&] { return ears.count() > before + 5 || !show.error().empty(); });
  ASSERT_TRUE(either) << "neither data at the QTN nor a word in the window";
  if (show.error().empty()) return;
  EXPECT_TRUE(within(after, [&] { return ears.count() > before + 5 && show.error().empty(); }))
      << "still said: " << show.error() << "; datagrams at the QTN: " << ears.count() - before;
}

void expect_not_reached(const Show& show, const std::string& said) {
  ASSERT_TRUE(within(patient(4000ms), [&] { return !show.error().empty(); })) << "nothing said in the window";
  EXPECT_EQ(show.error(), said);
}

void expect_reached_and_quiet(const Show& show, const QtnEars& ears) {
  const std::size_t before = ears.count();
  EXPECT_TRUE(within(patient(2000ms), [&] { return ears.count() > before + 5 && show.error().empty(); }))
      << "said: '" << show.error() << "'; datagrams at the QTN: " << ears.count() - before;
}

// The window's words; the adapter and the lookups are the log's.
std::string one_link(const NetnsPeer&) { return qtn::unreached_words(1); }

TEST(QtnReachNetns, OneAdapterAQtnThatDoesNotAnswerIsSaidAndUnsaidWhenItAnswers) {
  if (!test_support::can_use_netns()) GTEST_SKIP() << "needs root in a private namespace";
  const std::string qtn = kQtnNear;
  struct Case {
    const char* name;
    bool there_at_start;             // the QTN holds its address at the start
    bool arp_off;                    // its link answers no address lookups
    void (*gone)(const NetnsPeer&);  // mid-show, then back
  } cases[] = {
      {"an address nobody holds (a typo), later taken", false, false, nullptr},
      {"a QTN that answers no address lookups, then does", true, true, nullptr},
      {"a QTN unplugged mid-show, then back", true, false,
       [](const NetnsPeer& p) {
         must({"ip", "-n", p.name(), "addr", "del", std::string(kQtnNear) + "/16", "dev", p.peer_if()});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NetnsPeer link(kBridge, {"169.254.0.2"});
    if (c.there_at_start) link.add_peer_addr(qtn);
    if (c.arp_off) must({"ip", "-n", link.name(), "link", "set", "dev", link.peer_if(), "arp", "off"});
    QtnEars ears;
    ears.listen_in(link);
    Show show(qtn, ears.port());
    if (c.gone) {
      expect_reached_and_quiet(show, ears);
      c.gone(link);
    }
    expect_not_reached(show, one_link(link));
    if (c.arp_off)
      must({"ip", "-n", link.name(), "link", "set", "dev", link.peer_if(), "arp", "on"});
    else
      must({"ip", "-n", link.name(), "addr", "add", qtn + "/16", "dev", link.peer_if()});
    expect_reached_and_quiet(show, ears);
  }
}

// Two adapters on one subnet, each on a link of its own: the bridge's (169.254.0.1) and a
// second one (169.254.77.3).
struct TwoLinks {
  NetnsPeer bridge{kBridge, {"169.254.0.2"}};
  std::unique_ptr<NetnsPeer> second =
      std::make_unique<NetnsPeer>("169.254.77.3", std::vector<std::string>{"169.254.77.4"});
  void move_qtn(const std::string& qtn, const NetnsPeer& from, const NetnsPeer& to) {
    must({"ip", "-n", from.name(), "addr", "del", qtn + "/16", "dev", from.peer_if()});
    to.add_peer_addr(qtn);
  }
};

TEST(QtnReachNetns, TheQtnReCabledToTheOtherAdaptersLinkIsReachedThereAgain) {
  if (!test_support::can_use_netns()) GTEST_SKIP() << "needs root in a private namespace";
  const std::string qtn = kQtnNear;
  struct Case {
    const char* name;
    bool from_bridge_link;
    bool restart_after;  // a Stop/Start a second after the move
  } cases[] = {
      {"from the bridge's link to the second", true, false},
      {"from the second link to the bridge's", false, false},
      {"from the bridge's link to the second, then a Stop/Start", true, true},
      {"from the second link to the bridge's, then a Stop/Start", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TwoLinks links;
    const NetnsPeer& from = c.from_bridge_link ? links.bridge : *links.second;
    const NetnsPeer& to = c.from_bridge_link ? *links.second : links.bridge;
    from.add_peer_addr(qtn);
    QtnEars ears;
    ears.listen_in(links.bridge);
    ears.listen_in(*links.second);
    Show show(qtn, ears.port());
    expect_reached_and_quiet(show, ears);
    // Mid-show: the kernel's own first lookups on the other link are long over.
    std::this_thread::sleep_for(3500ms);
    links.move_qtn(qtn, from, to);
    if (c.restart_after) {
      std::this_thread::sleep_for(1s);
      show.start();
    }
    expect_back(show, ears, 4000ms);
  }
}

TEST(QtnReachNetns, AnAdapterThatComesOrReturnsWithTheQtnOnItsLinkIsUsedWithoutAStart) {
  if (!test_support::can_use_netns()) GTEST_SKIP() << "needs root in a private namespace";
  const std::string qtn = kQtnFar;
  {
    SCOPED_TRACE("a second adapter that appears after the start");
    NetnsPeer bridge(kBridge, {"169.254.0.2"});
    QtnEars ears;
    ears.listen_in(bridge);
    Show show(qtn, ears.port());
    std::this_thread::sleep_for(500ms);
    NetnsPeer second("169.254.77.3", {"169.254.77.4", qtn});
    ears.listen_in(second);
    expect_back(show, ears, 4000ms);
  }
  for (const auto away : {300ms, 4000ms}) {
    SCOPED_TRACE("the second adapter plugged back under a new index after " + std::to_string(away.count()) +
                 " ms");
    TwoLinks links;
    links.second->add_peer_addr(qtn);
    QtnEars ears;
    ears.listen_in(links.bridge);
    ears.listen_in(*links.second);
    Show show(qtn, ears.port());
    expect_reached_and_quiet(show, ears);
    links.second->unplug_link();
    std::this_thread::sleep_for(away);
    links.second->plug_link();
    expect_back(show, ears, 4000ms);
  }
}

TEST(QtnReachNetns, AnAdapterThatLooksUpNoAddressesIsNoAnswer) {
  if (!test_support::can_use_netns()) GTEST_SKIP() << "needs root in a private namespace";
  const std::string qtn = kQtnFar;
  TwoLinks links;
  links.second->add_peer_addr(qtn);
  must({"ip", "link", "set", "dev", links.bridge.local_if(), "arp", "off"});
  QtnEars ears;
  ears.listen_in(*links.second);
  Show show(qtn, ears.port());
  expect_back(show, ears, 4000ms);
}

}  // namespace
