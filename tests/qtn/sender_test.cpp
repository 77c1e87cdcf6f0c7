// QtnSender over a recording socket: delivery results per path, failure
// counting, the ENOBUFS retry, the deck shift, chunk trains and payload logs.

#include "qtn/sender.h"

#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "qtn/decode.h"
#include "sender_support.h"
#include "support/log_capture.h"

namespace {

using qtn_test::deck_field;
using qtn_test::FakeSocket;
using qtn_test::run;
using qtn_test::sys_error;

const std::string kUni = "127.0.0.1:3650";
const std::string kMulti = "239.0.0.1:3650";

// One sender over a recording socket. The test keeps its own handle on the socket to read the
// attempts afterwards, and the script decides the result of each attempt.
struct Fixture {
  explicit Fixture(bool multicast, FakeSocket::Script script = {})
      : socket(std::make_shared<FakeSocket>(std::move(script))),
        sender(qtn::QtnSender::with_socket(socket, kUni,
                                           multicast ? std::optional<std::string>(kMulti) : std::nullopt)) {}
  // The socket must stay declared before the sender: members are initialised in declaration order,
  // and the sender is built from the socket.
  std::shared_ptr<FakeSocket> socket;
  std::shared_ptr<qtn::QtnSender> sender;
};

TEST(QtnSender, TargetsAreKeptAsGiven) {
  Fixture f(true);
  EXPECT_EQ(f.sender->unicast_target(), kUni);
  EXPECT_EQ(f.sender->multicast_target(), kMulti);
  EXPECT_TRUE(f.sender->multicast_enabled());
  EXPECT_EQ(f.sender->qtn_address(), "127.0.0.1");
  EXPECT_EQ(f.sender->port(), 3650);
  EXPECT_FALSE(f.sender->shift_decks.load());
  Fixture g(false);
  EXPECT_FALSE(g.sender->multicast_enabled());
  EXPECT_FALSE(g.sender->multicast_target().has_value());
}

// Runs the combinations of path results through one control send. In the unicast-only rows the
// multicast counter must still be 7 afterwards, which shows that a path not in use is left alone
// and not counted as a success.
TEST(QtnSender, EitherDeliveryMakesTheSendSucceed) {
  const auto unreachable = sys_error(ENETUNREACH);
  struct Case {
    const char* name;
    bool multicast;
    bool uni_fails;
    bool multi_fails;
    bool ok;
    std::uint64_t uni_failures;
    std::uint64_t multi_failures;
  } cases[] = {
      {"unicast only, fails", false, true, false, false, 1, 7},
      {"unicast only, succeeds", false, false, false, true, 0, 7},
      {"unicast fails, multicast succeeds", true, true, false, true, 1, 0},
      {"unicast succeeds, multicast fails", true, false, true, true, 0, 1},
      {"both fail", true, true, true, false, 1, 1},
      {"both succeed", true, false, false, true, 0, 0},
  };
  for (const auto& c : cases) {
    // The script holds references to the case and the error; both outlive the fixture, which is
    // gone at the end of the iteration.
    Fixture f(c.multicast, [&](const std::string& target, std::size_t) {
      const bool fail = target == kUni ? c.uni_fails : c.multi_fails;
      return fail ? unreachable : std::error_code();
    });
    // Counters start away from zero: a success must reset them, a failure count on.
    f.sender->unicast_failures = 7;
    f.sender->multicast_failures = 7;
    // A path that is to fail starts from 0 so that the table can expect exactly 1; one that
    // succeeds keeps its 7 and must fall to 0.
    if (c.uni_fails) f.sender->unicast_failures = 0;
    if (c.multi_fails) f.sender->multicast_failures = 0;
    auto r = run(f.sender->send_control(qtn::ControlPacket{}));
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(r.error(), "send error: " + unreachable.message()) << c.name;
    }
    EXPECT_EQ(f.sender->unicast_failures.load(), c.uni_failures) << c.name;
    EXPECT_EQ(f.sender->multicast_failures.load(), c.multi_failures) << c.name;
    // The multicast copy is attempted whatever the unicast result.
    const auto attempts = f.socket->attempts();
    // The two paths are told apart by position as well as by target: unicast is attempted first,
    // and the multicast copy carries the same bytes.
    ASSERT_EQ(attempts.size(), c.multicast ? 2u : 1u) << c.name;
    EXPECT_EQ(attempts[0].target, kUni);
    if (c.multicast) {
      EXPECT_EQ(attempts[1].target, kMulti);
      EXPECT_EQ(attempts[1].bytes, attempts[0].bytes);
    }
  }
}

// A deck or control packet built from a loop's copy goes out only while no
// pause of the process has begun since that copy: a stop that landed after
// the loop last looked is seen just before the datagram leaves.
TEST(QtnSender, APacketWhoseCopyAPauseOvertookIsNotSent) {
  struct Case {
    const char* name;
    bool watched;
    rt::Duration since_copy;
    bool sent;
  } cases[] = {
      {"no watch", false, std::chrono::seconds(60), true},
      {"a stall below the pause threshold", true, std::chrono::milliseconds(2500), true},
      {"a stop of 60 s since the copy", true, std::chrono::seconds(60), false},
  };
  for (const auto& c : cases) {
    for (const bool deck : {true, false}) {
      Fixture f(false);
      auto wake = std::make_shared<rt::ManualClock>();
      // The watch stands for the moment of the loop's copy, so it has to be created before the
      // clock is advanced. Made afterwards, it would see no time pass and the 60 s case would be
      // sent.
      const rt::PauseWatch watch(wake, std::chrono::milliseconds(5));
      wake->advance(c.since_copy);
      // A null watch means no pause check at all, which is why the first row goes out even after
      // 60 s.
      const rt::PauseWatch* w = c.watched ? &watch : nullptr;
      auto r = deck ? run(f.sender->send_deck(qtn::DeckPacket{}, w))
                    : run(f.sender->send_control(qtn::ControlPacket{}, w));
      EXPECT_EQ(r.has_value(), c.sent) << c.name << (deck ? ", deck" : ", control");
      // A refused packet must not reach the socket, so the attempts are counted as well as the
      // returned error.
      EXPECT_EQ(f.socket->attempts().size(), c.sent ? 1u : 0u) << c.name;
      if (!c.sent) {
        EXPECT_EQ(r.error(), qtn::kOvertakenByAPause) << c.name;
      }
    }
  }
}

// With 2500 failures in a row, warnings fall on numbers 1, 1001 and 2001; 3001 is never reached.
// The one success then resets the count, so the next failure is logged as number 1 again.
TEST(QtnSender, FailuresAreLoggedAtThe1stAnd1001stAnd2001st) {
  std::atomic<bool> failing{true};
  Fixture f(false, [&](const std::string&, std::size_t) {
    return failing ? sys_error(ENETUNREACH) : std::error_code();
  });
  test_support::LogCapture logs;
  auto sender = f.sender;
  // The lambda's captures live in the temporary closure, not in the coroutine. That works because
  // run() finishes the coroutine before the full expression ends; storing the awaitable for later
  // would leave dangling references.
  run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 2500; ++i) co_await sender->send_deck(qtn::DeckPacket{});
    failing = false;
    co_await sender->send_deck(qtn::DeckPacket{});
    failing = true;
    co_await sender->send_deck(qtn::DeckPacket{});
  }());
  const std::string tail =
      "): " + sys_error(ENETUNREACH).message() +
      ". Multicast/unicast delivery is independent, so other subscribers are unaffected.";
  std::vector<std::string> warnings;
  for (const auto& l : logs.lines()) {
    if (l.level != spdlog::level::warn) continue;
    warnings.push_back(l.text);
    EXPECT_EQ(l.target, "VelmaridonBridge::qtn");
  }
  const std::string head = "QTN unicast send to " + kUni + " failed (";
  EXPECT_EQ(warnings,
            (std::vector<std::string>{head + "1 consecutive" + tail, head + "1001 consecutive" + tail,
                                      head + "2001 consecutive" + tail, head + "1 consecutive" + tail}));
  // The counter holds only the failure after the success, not the 2500 before it.
  EXPECT_EQ(f.sender->unicast_failures.load(), 1u);

  // The multicast path counts and logs under its own label and target.
  Fixture m(true, [](const std::string& target, std::size_t) {
    return target == kMulti ? sys_error(ENETUNREACH) : std::error_code();
  });
  // The capture still holds the unicast warnings from above, which would spoil the zero count
  // expected below.
  logs.clear();
  ASSERT_TRUE(run(m.sender->send_deck(qtn::DeckPacket{})));
  EXPECT_EQ(logs.count("QTN multicast send to " + kMulti + " failed (1 consecutive" + tail), 1u);
  EXPECT_EQ(logs.count_containing("QTN unicast"), 0u);
}

// Whether the QTN's address takes datagrams is told at the first unicast result and at every
// change after it; a full buffer says nothing of the address, and the order only grows.
TEST(QtnSender, TellsWhenTheQtnAddressStopsAndStartsTakingDatagrams) {
  using Step = std::error_code;
  // An empty error text in the told list means the address takes datagrams; otherwise it is the
  // system's message for the failure.
  const Step ok, unreachable = sys_error(ENETUNREACH), full = sys_error(ENOBUFS);
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> told;
  };
  const std::string no_route = unreachable.message();
  const Case cases[] = {
      {"delivered from the start", {ok, ok, ok}, {""}},
      {"never reached", {unreachable, unreachable, unreachable}, {no_route}},
      {"lost and found", {ok, unreachable, unreachable, ok, ok, unreachable}, {"", no_route, "", no_route}},
      {"a full buffer is no news", {ok, full, full, ok}, {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The test moves this index once per send, not the socket once per attempt. A retry therefore
    // meets the same answer, and a "full" step stays full to the end of its send.
    std::size_t step = 0;
    // The same answer for the first try and the retry after a full buffer.
    Fixture f(false, [&](const std::string&, std::size_t) { return c.steps.at(step); });
    std::vector<std::string> told;
    std::uint64_t last_order = 0;
    f.sender->on_reach_change = [&](std::uint64_t order, const std::string&, const std::string& error) {
      // Starting from 0, this also requires the first order to be at least 1.
      EXPECT_GT(order, last_order);
      last_order = order;
      told.push_back(error);
    };
    for (; step < c.steps.size(); ++step) (void)run(f.sender->send_deck(qtn::DeckPacket{}));
    // For example, ok, unreachable, unreachable, ok, ok, unreachable gives four entries for six
    // sends, because repeats of the same state are not told again. In the full-buffer row even the
    // failed sends leave the single first entry.
    EXPECT_EQ(told, c.told);
  }
}

// A socket that holds the QTN unanswered (the link watch's word) delivers all the same: the
// word reaches the window, and every send, a chunk train's every chunk among them, succeeds.
TEST(QtnSender, TheQtnsWordIsToldAndNeverStopsWhatTheSystemTook) {
  // Keeps the two answers apart: send_to reports what the system did with the datagram, reach()
  // reports whether the QTN is held to answer. The fake lets the first succeed while the second
  // fails.
  class Unanswered final : public qtn::DatagramSocket {
   public:
    std::error_code send_to(std::span<const std::uint8_t>, const qtn::SendTarget&) override {
      ++sent;
      return {};
    }
    std::error_code reach() const override {
      return unanswered ? std::error_code(EHOSTDOWN, std::system_category()) : std::error_code();
    }
    std::atomic<int> sent{0};
    std::atomic<bool> unanswered{true};
  };
  auto socket = std::make_shared<Unanswered>();
  auto sender = qtn::QtnSender::with_socket(socket, kUni);
  std::vector<std::string> told;
  sender->on_reach_change = [&](std::uint64_t, const std::string&, const std::string& error) {
    told.push_back(error);
  };
  EXPECT_TRUE(run(sender->send_deck(qtn::DeckPacket{})));
  EXPECT_TRUE(run(sender->send_control(qtn::ControlPacket{})));
  // The chunks are counted from here, so the deck and control datagrams before them don't matter.
  const int before = socket->sent;
  std::vector<std::uint8_t> payload(2500, 0x22);  // three chunks
  const auto r = run(sender->send_chunked(5, "waveform", payload));
  EXPECT_TRUE(r) << r.error();
  // 2500 bytes at 1200 per chunk make 1200 + 1200 + 100. Had the unanswered state been taken as a
  // send error, the train would have stopped after its first chunk.
  EXPECT_EQ(socket->sent - before, 3);
  EXPECT_EQ(sender->unicast_failures.load(), 0u);
  socket->unanswered = false;
  EXPECT_TRUE(run(sender->send_deck(qtn::DeckPacket{})));
  // Five sends happen while the QTN is unanswered, yet its message is told once; the deck sent
  // after the flag is cleared adds the empty text.
  const std::vector<std::string> want = {std::error_code(EHOSTDOWN, std::system_category()).message(), ""};
  EXPECT_EQ(told, want);
}

// A sender that follows another one sends through that one's socket to its
// targets from then on, also while other threads send, and tells the new
// target's first result even when it is the state the old one had.
TEST(QtnSender, FollowsAnotherSendersRouteWhileOthersSend) {
  Fixture f(false);
  auto fresh_socket = std::make_shared<FakeSocket>();
  const auto fresh = qtn::QtnSender::with_socket(fresh_socket, "10.0.0.41:3651", kMulti);
  std::vector<std::string> told;
  // The callback runs on the pusher thread as well as on this one, so the list needs its own lock.
  std::mutex m;
  f.sender->on_reach_change = [&](std::uint64_t, const std::string& target, const std::string& error) {
    std::lock_guard lock(m);
    told.push_back(target + " " + error);
  };
  f.sender->shift_decks.store(true);
  // This send tells the old target's state before the pusher starts, which fixes the first entry
  // of the list checked at the end.
  ASSERT_TRUE(run(f.sender->send_deck(qtn::DeckPacket{})));

  std::atomic<bool> stop{false};
  std::thread pusher([&] {
    while (!stop) (void)run(f.sender->send_deck(qtn::DeckPacket{}));
  });
  // The route changes here while the pusher may be in the middle of a send, which is the point of
  // the test.
  f.sender->follow(*fresh);
  // Counted after the change on purpose. The pusher has at most one send under way, so no more
  // than one further attempt may still land on the old socket.
  const std::size_t old_attempts = f.socket->attempts().size();
  stop = true;
  // Joining before the last send makes the final two attempts belong to that send: unicast, then
  // multicast.
  pusher.join();
  qtn::DeckPacket p;
  p.deck = 2;
  ASSERT_TRUE(run(f.sender->send_deck(p)));

  // Only a send that took the old route before the change may land on the old socket.
  EXPECT_LE(f.socket->attempts().size(), old_attempts + 1);
  const auto sent = fresh_socket->attempts();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent.back().target, kMulti);
  EXPECT_EQ(sent[sent.size() - 2].target, "10.0.0.41:3651");
  EXPECT_EQ(deck_field(sent.back().bytes), 8) << "the deck shift stays";
  EXPECT_EQ(f.sender->unicast_target(), "10.0.0.41:3651");
  EXPECT_EQ(f.sender->multicast_target(), kMulti);
  EXPECT_EQ(f.sender->route_generation(), 1u);
  std::lock_guard lock(m);
  // Both entries have an empty error: the state is the same, but the new target is told in its own
  // right.
  EXPECT_EQ(told, (std::vector<std::string>{kUni + " ", "10.0.0.41:3651 "}));
}

// ENOBUFS and EAGAIN count as a full buffer and earn one second attempt; another error is final at
// once. The failure counter follows the outcome of the send, so two refused attempts add 1 and not
// 2.
TEST(QtnSender, OutOfBufferSpaceGetsOneRetryAfterAYield) {
  struct Case {
    const char* name;
    std::vector<int> unicast_answers;  // errno per attempt, 0 = success
    int error;                         // errno of the failed send, 0 when it succeeds
    bool ok;
    std::size_t attempts;
    std::uint64_t failures;
  } cases[] = {
      {"ENOBUFS then success", {ENOBUFS, 0}, 0, true, 2, 0},
      {"ENOBUFS twice", {ENOBUFS, ENOBUFS}, ENOBUFS, false, 2, 1},
      {"EAGAIN then success", {EAGAIN, 0}, 0, true, 2, 0},
      {"other errors are not retried", {ENETUNREACH, 0}, ENETUNREACH, false, 1, 1},
  };
  for (const auto& c : cases) {
    Fixture f(false, [&](const std::string&, std::size_t n) {
      // Attempts beyond the listed answers succeed, so a surplus retry would show up as a wrong
      // attempt count.
      return n < c.unicast_answers.size() && c.unicast_answers[n] ? sys_error(c.unicast_answers[n])
                                                                  : std::error_code();
    });
    // Successful rows start at 5 to show the reset to 0, failing rows at 0 so that one failed send
    // leaves exactly 1.
    f.sender->unicast_failures = c.ok ? 5 : 0;
    auto r = run(f.sender->send_deck(qtn::DeckPacket{}));
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(r.error(), "send error: " + sys_error(c.error).message()) << c.name;
    }
    const auto attempts = f.socket->attempts();
    EXPECT_EQ(attempts.size(), c.attempts) << c.name;
    EXPECT_EQ(f.sender->unicast_failures.load(), c.failures) << c.name;
    if (attempts.size() == 2) {
      // The retry must repeat the very same datagram, not encode the packet again.
      EXPECT_EQ(attempts[0].bytes, attempts[1].bytes) << c.name;
    }
  }

  // Each path retries on its own: unicast out of buffers, multicast fine.
  Fixture m(true, [](const std::string& target, std::size_t n) {
    return target == kUni && n == 0 ? sys_error(ENOBUFS) : std::error_code();
  });
  ASSERT_TRUE(run(m.sender->send_deck(qtn::DeckPacket{})).has_value());
  const auto attempts = m.socket->attempts();
  // The order is unicast refused, multicast delivered, unicast again: the retry yields first, so
  // the other path's copy goes out in between.
  ASSERT_EQ(attempts.size(), 3u);
  EXPECT_EQ(attempts[2].target, kUni);

  // send_dgram alone: one retry, then the second result is final.
  Fixture d(false, [](const std::string&, std::size_t n) {
    return n == 0 ? sys_error(ENOBUFS) : std::error_code();
  });
  const std::vector<std::uint8_t> bytes{1, 2, 3};
  const qtn::SendTarget target(kUni);
  // The result is an error value, so false means delivered.
  EXPECT_FALSE(run(d.sender->send_dgram(bytes, target)));
  EXPECT_EQ(d.socket->attempts().size(), 2u);
}

// A push loop's cycle sends from the caller's thread with the single sends' rules: a pause
// that overtakes the cycle after one datagram stops every later one of the same copy (an
// unwatched one still goes), a full buffer gets its retry, the deck shift holds, and the
// route stays the one the cycle began on.
TEST(QtnSenderCycle, KeepsTheRulesOfTheSingleSends) {
  {
    SCOPED_TRACE("a pause overtakes the cycle after its first datagram");
    auto wake = std::make_shared<rt::ManualClock>();
    const rt::PauseWatch watch(wake, std::chrono::milliseconds(5));
    // The script moves the clock while the first datagram is being handed over, after its own
    // pause check has passed. That datagram therefore counts as sent, and the pause is first seen
    // by the next one.
    Fixture f(false, [&](const std::string&, std::size_t n) {
      if (n == 0) wake->advance(std::chrono::seconds(60));  // the process stopped as it left
      return std::error_code();
    });
    qtn::QtnSender::Cycle cycle(*f.sender);
    cycle.begin();
    EXPECT_TRUE(cycle.send_deck(qtn::DeckPacket{.deck = 1}, &watch));
    const auto second = cycle.send_deck(qtn::DeckPacket{.deck = 2}, &watch);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), qtn::kOvertakenByAPause);
    EXPECT_FALSE(cycle.send_control(qtn::ControlPacket{}, &watch));
    EXPECT_TRUE(cycle.send_deck(qtn::DeckPacket{.deck = 3}));  // a vanished deck's last word
    const auto attempts = f.socket->attempts();
    // Only decks 1 and 3 reached the socket. Deck 2 and the control packet were refused before any
    // attempt.
    ASSERT_EQ(attempts.size(), 2u);
    EXPECT_EQ(deck_field(attempts[1].bytes), 3);
  }
  {
    SCOPED_TRACE("out of buffer space, then delivered");
    Fixture f(false, [](const std::string&, std::size_t n) {
      return n == 0 ? sys_error(ENOBUFS) : std::error_code();
    });
    f.sender->shift_decks = true;
    qtn::QtnSender::Cycle cycle(*f.sender);
    // begin() fixes the route for the sends that follow, so it comes before the first of them.
    cycle.begin();
    EXPECT_TRUE(cycle.send_deck(qtn::DeckPacket{.deck = 2}));
    const auto attempts = f.socket->attempts();
    ASSERT_EQ(attempts.size(), 2u);
    EXPECT_EQ(attempts[0].bytes, attempts[1].bytes);
    EXPECT_EQ(deck_field(attempts[1].bytes), 8);
    EXPECT_EQ(f.sender->unicast_failures.load(), 0u);
  }
  {
    SCOPED_TRACE("a route followed mid-cycle takes the next cycle's datagrams");
    Fixture f(false);
    // Both fixtures use the same target address, so only the recording sockets can show which
    // route a datagram took.
    Fixture fresh(false);
    qtn::QtnSender::Cycle cycle(*f.sender);
    cycle.begin();
    EXPECT_TRUE(cycle.send_deck(qtn::DeckPacket{.deck = 1}));
    f.sender->follow(*fresh.sender);
    EXPECT_TRUE(cycle.send_deck(qtn::DeckPacket{.deck = 2}));
    // Deck 2 is sent after follow() but still lands on the old socket: the cycle keeps the route
    // it took at begin().
    EXPECT_EQ(f.socket->attempts().size(), 2u);
    // Beginning again is what picks up the followed route; from here the old socket's count must
    // stay at 2.
    cycle.begin();
    EXPECT_TRUE(cycle.send_deck(qtn::DeckPacket{.deck = 1}));
    EXPECT_EQ(f.socket->attempts().size(), 2u);
    EXPECT_EQ(fresh.socket->attempts().size(), 1u);
  }
}

// The shift adds 6 and stops at 255 instead of wrapping: 249 gives 255, and 250, which would be
// 256, gives 255 too. With the shift off, 255 passes unchanged.
TEST(QtnSender, DeckShiftRaisesDeckMetaAndEventNumbersBySixAtMost255) {
  struct Case {
    bool shift;
    std::uint8_t in;
    int out;
  } cases[] = {{false, 3, 3},    {false, 255, 255}, {true, 3, 9},    {true, 0, 6},
               {true, 249, 255}, {true, 250, 255},  {true, 255, 255}};
  for (const auto& c : cases) {
    Fixture f(false);
    f.sender->shift_decks = c.shift;
    qtn::DeckPacket deck;
    deck.deck = c.in;
    ASSERT_TRUE(run(f.sender->send_deck(deck)));
    ASSERT_TRUE(run(f.sender->send_meta(qtn::MetaPacket{c.in, "T", "A", "", ""})));
    ASSERT_TRUE(run(f.sender->send_event("loop_exit", c.in, {})));
    const auto a = f.socket->attempts();
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a[0].bytes[0], qtn::kTypeDeck);
    EXPECT_EQ(a[1].bytes[0], qtn::kTypeMeta);
    EXPECT_EQ(a[2].bytes[0], qtn::kTypeEvent);
    // Numbers above 127 are encoded in two bytes; deck_field reads both forms and returns a
    // negative value for a missing or unexpected field, which can't match a row.
    for (const auto& at : a) EXPECT_EQ(deck_field(at.bytes), c.out) << int(c.in) << " shift " << c.shift;
  }
}

TEST(QtnSender, SwitchingTheShiftChangesTheVeryNextDatagram) {
  Fixture f(false);
  qtn::DeckPacket deck;
  deck.deck = 2;
  ASSERT_TRUE(run(f.sender->send_deck(deck)));
  // The flag is set from another thread, as a user's switch would be. The join makes the write
  // happen before the next send, so the result is certain.
  std::thread([&] { f.sender->shift_decks = true; }).join();
  ASSERT_TRUE(run(f.sender->send_deck(deck)));
  ASSERT_TRUE(run(f.sender->send_control(qtn::ControlPacket{})));
  std::thread([&] { f.sender->shift_decks = false; }).join();
  ASSERT_TRUE(run(f.sender->send_deck(deck)));
  const auto a = f.socket->attempts();
  ASSERT_EQ(a.size(), 4u);
  EXPECT_EQ(deck_field(a[0].bytes), 2);
  EXPECT_EQ(deck_field(a[1].bytes), 8);
  // The control datagram carries no deck number and is the same either way.
  auto control = qtn::encode(qtn::ControlPacket{}).value();
  control.insert(control.begin(), qtn::kTypeControl);
  EXPECT_EQ(a[2].bytes, control);
  EXPECT_EQ(deck_field(a[3].bytes), 2);
}

// The log shows the number on the wire, 3 + 6 = 9, not the caller's. Whole values keep one decimal
// ("14.0"), and an empty list prints as "[]".
TEST(QtnSender, EventsAreLoggedWithTheDeckAsSent) {
  Fixture f(false);
  f.sender->shift_decks = true;
  test_support::LogCapture logs;
  ASSERT_TRUE(run(f.sender->send_event("loop_enter", 3, {12.5f, 14.0f})));
  ASSERT_TRUE(run(f.sender->send_event("loop_exit", 3, {})));
  EXPECT_EQ(logs.count("[QTN] Event loop_enter deck=9 values=[12.5, 14.0]"), 1u);
  EXPECT_EQ(logs.count("[QTN] Event loop_exit deck=9 values=[]"), 1u);
}

// Decodes the chunk datagrams sent to one target, in attempt order, after dropping the type byte.
// It uses EXPECT because gtest's ASSERT macros need a function returning void; a chunk that
// doesn't decode is reported and left out.
std::vector<qtn::BinaryMessage> chunks_sent(const std::vector<FakeSocket::Attempt>& attempts,
                                            const std::string& target) {
  std::vector<qtn::BinaryMessage> out;
  for (const auto& a : attempts) {
    if (a.target != target) continue;
    EXPECT_EQ(a.bytes[0], qtn::kTypeChunk);
    auto m = qtn::decode_binary_message(std::span(a.bytes).subspan(1));
    EXPECT_TRUE(m.has_value());
    if (m) out.push_back(*m);
  }
  return out;
}

TEST(QtnSender, ChunkTrainsGoOutInOrderOnBothPaths) {
  Fixture f(true);
  std::vector<std::uint8_t> payload(2500, 0x11);
  ASSERT_TRUE(run(f.sender->send_chunked(5, "waveform", payload)));
  const auto a = f.socket->attempts();
  ASSERT_EQ(a.size(), 6u);
  // Each chunk goes to both targets before the next one starts, so even attempts are unicast and
  // odd ones multicast.
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].target, i % 2 ? kMulti : kUni);
  for (const auto& target : {kUni, kMulti}) {
    const auto chunks = chunks_sent(a, target);
    ASSERT_EQ(chunks.size(), 3u);
    for (std::uint32_t i = 0; i < 3; ++i) {
      EXPECT_EQ(chunks[i].order, i);
      EXPECT_EQ(chunks[i].total_packets, 3u);
      EXPECT_EQ(chunks[i].type, "waveform");
    }
  }
}

// Chunks are numbered from 0 and the second attempt fails, so the error names chunk 1. The error
// is not a full buffer, so there is no retry, and the third chunk is never tried.
TEST(QtnSender, ChunkTrainStopsAtTheFirstFailedChunk) {
  const auto unreachable = sys_error(ENETUNREACH);
  Fixture f(false,
            [&](const std::string&, std::size_t n) { return n == 1 ? unreachable : std::error_code(); });
  auto r = run(f.sender->send_chunked(5, "waveform", std::vector<std::uint8_t>(2500, 0x22)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "send chunk 1: send error: " + unreachable.message());
  EXPECT_EQ(f.socket->attempts().size(), 2u);

  // Nothing to send: no datagram, success.
  Fixture e(false);
  EXPECT_TRUE(run(e.sender->send_chunked(5, "cues", {})));
  EXPECT_TRUE(e.socket->attempts().empty());
}

// Joins the Data of every chunk sent to the unicast target, in Order.
std::vector<std::uint8_t> payload_sent(const FakeSocket& s, const std::string& type) {
  std::vector<std::uint8_t> out;
  for (const auto& m : chunks_sent(s.attempts(), kUni)) {
    EXPECT_EQ(m.type, type);
    out.insert(out.end(), m.data.begin(), m.data.end());
  }
  return out;
}

// Each block has its own fixture, so payloads don't mix, but the log capture is shared to the end
// of the test.
TEST(QtnSender, PayloadSendersChunkTheirRecordAndLogTheEncodedSize) {
  const std::string key = qtn::track_key("abc");
  test_support::LogCapture logs;
  {
    Fixture f(false);
    ASSERT_TRUE(run(f.sender->send_waveform(key, std::vector<std::uint8_t>(100, 7), true)));
    // 1 map + 5 "Hash" + 34 + 5 "Data" + 2 + 100 + 8 "Replace" + 1
    EXPECT_EQ(payload_sent(*f.socket, "waveform").size(), 156u);
    EXPECT_EQ(logs.count("[QTN] Sent waveform: 156 bytes (replace=true)"), 1u);
  }
  {
    Fixture f(false);
    std::vector<qtn::BeatgridMarkerMsg> markers{{128.0f, 0.25f, false, 32}, {130.0f, 15.25f, true, 0}};
    ASSERT_TRUE(run(f.sender->send_beatgrid(key, markers, 64)));
    // The size is 1 for the map, 39 for the hash, 7 for Total, 9 for the Markers key and array
    // head, and 47 for each of the two markers, 150 in all.
    EXPECT_EQ(payload_sent(*f.socket, "beatgrid").size(), 150u);
    EXPECT_EQ(logs.count("[QTN] Sent beatgrid: 2 markers, 64 beats, 150 bytes"), 1u);
  }
  {
    Fixture f(false);
    std::vector<qtn::CueMsg> cues{{1.0f, "A", true}, {2.5f, "B", false}};
    ASSERT_TRUE(run(f.sender->send_cues(key, cues)));
    const auto payload = payload_sent(*f.socket, "cues");
    EXPECT_EQ(payload.size(), 98u);
    // The joined chunks must equal the record encoded directly; the size alone would not show
    // wrong content.
    EXPECT_EQ(payload, qtn::encode(qtn::CuesPayload{qtn::payload_hash(key), cues}).value());
    EXPECT_EQ(logs.count("[QTN] Sent cues: 2 cues (1 hot), 98 bytes"), 1u);
  }
  for (const auto& l : logs.lines()) {
    if (l.text.rfind("[QTN] Sent ", 0) != 0) continue;
    EXPECT_EQ(l.level, spdlog::level::info) << l.text;
    EXPECT_EQ(l.target, "VelmaridonBridge::qtn") << l.text;
  }
  {
    // A failed train is returned and not logged as sent.
    Fixture f(false, [](const std::string&, std::size_t) { return sys_error(ENETUNREACH); });
    auto r = run(f.sender->send_cues(key, {}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text().rfind("send chunk 0: send error: ", 0), 0u);
    // The one match is the successful send from the block above; the failed train must not add a
    // second.
    EXPECT_EQ(logs.count_containing("[QTN] Sent cues"), 1u);
  }
}

// Eight tasks on four threads send 250 decks each while another thread flips the shift. The test
// then matches the recorded datagrams against the possible encodings, so a mixed or lost one
// shows.
TEST(QtnSender, ConcurrentSendsFromManyThreadsEachWriteWholeDatagrams) {
  Fixture f(false);
  asio::thread_pool pool(4);
  constexpr int kTasks = 8, kPerTask = 250;
  std::atomic<bool> stop{false};
  std::thread toggler([&] {
    while (!stop) f.sender->shift_decks = !f.sender->shift_decks;
  });
  std::vector<std::future<void>> done;
  for (int t = 0; t < kTasks; ++t) {
    // co_spawn is given the lambda uncalled and keeps it while the coroutine runs, so the captured
    // sender and task number stay valid after this iteration.
    done.push_back(asio::co_spawn(
        pool,
        [s = f.sender, t]() -> asio::awaitable<void> {
          for (int i = 0; i < kPerTask; ++i) {
            qtn::DeckPacket p;
            p.deck = 1;
            // Task and step go into position and bpm, which makes each packet recognisable from
            // its bytes.
            p.position = t;
            p.bpm = i;
            co_await s->send_deck(p);
          }
        },
        asio::use_future));
  }
  // The tasks are waited for before the toggler is stopped, so the shift keeps changing during the
  // sends; get() also rethrows an exception from a task.
  for (auto& d : done) d.get();
  stop = true;
  toggler.join();
  pool.join();
  const auto a = f.socket->attempts();
  ASSERT_EQ(a.size(), static_cast<std::size_t>(kTasks * kPerTask));
  // Every datagram is exactly one task's packet, shifted or not, and every packet went out once.
  std::map<std::vector<std::uint8_t>, std::pair<int, int>> known;
  for (int t = 0; t < kTasks; ++t)
    for (int i = 0; i < kPerTask; ++i)
      for (std::uint8_t deck : {1, 7}) {
        qtn::DeckPacket p;
        p.deck = deck;
        p.position = t;
        p.bpm = i;
        auto bytes = qtn::encode(p).value();
        bytes.insert(bytes.begin(), qtn::kTypeDeck);
        // The shifted and unshifted forms (deck 1 and deck 7) lead to the same task and step,
        // since either is right while the shift is being flipped.
        known[bytes] = {t, i};
      }
  std::set<std::pair<int, int>> seen;
  for (const auto& at : a) {
    auto it = known.find(at.bytes);
    // Bytes from two packets mixed in one datagram, or a deck number other than 1 or 7, would not
    // be found here.
    ASSERT_NE(it, known.end());
    seen.insert(it->second);
  }
  // 2000 datagrams with 2000 different task and step pairs leave no room for a packet lost or sent
  // twice.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kTasks * kPerTask));
}

}  // namespace
