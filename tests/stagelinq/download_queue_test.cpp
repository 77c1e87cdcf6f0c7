// A device connection's queue of download requests: the newest request per
// deck, served in the order the decks asked.

#include "stagelinq/download_queue.h"

#include <gtest/gtest.h>

#include "rt/runtime.h"
#include "rt/task.h"
#include "support/wait.h"

namespace stagelinq {
namespace {

using namespace std::chrono_literals;

// Tests the queue in two ways: one test sends lists of requests and drains them synchronously, the
// other runs the receiver as a coroutine on a runtime. Both subscribe before they send, and the
// sender stays alive while they read, so an exhausted queue shows as Empty or TimedOut. Closed is
// expected just from a receiver that was never subscribed.
FileDownloadRequest req(std::uint8_t deck, std::string path) { return {std::move(path), "T " + path, deck}; }

// Stops at the first error whatever its kind, so the caller asks once more to learn which it was.
std::vector<std::string> drain(DownloadReceiver& rx) {
  std::vector<std::string> out;
  while (auto r = rx.try_receive()) out.push_back(std::to_string(r->deck) + " " + r->path);
  return out;
}

TEST(DownloadQueue, KeepsTheNewestRequestPerDeckInTheOrderTheDecksAsked) {
  struct Case {
    const char* what;
    std::vector<FileDownloadRequest> sent;
    std::vector<std::string> served;
  } cases[] = {
      {"two decks", {req(3, "/a"), req(4, "/b")}, {"3 /a", "4 /b"}},
      {"a deck's newer path replaces its older one in place",
       {req(3, "/a"), req(4, "/b"), req(3, "/c")},
       {"3 /c", "4 /b"}},
      {"a flood on one deck leaves the other its one request",
       [] {
         std::vector<FileDownloadRequest> v{req(4, "/mine")};
         // Deck 4 asked first and keeps the front; deck 3's thousand sends share one place, which
         // ends up holding i = 999.
         for (int i = 0; i < 1000; ++i) v.push_back(req(3, "/flood-" + std::to_string(i)));
         return v;
       }(),
       {"4 /mine", "3 /flood-999"}},
      {"no room past the deck limit",
       [] {
         std::vector<FileDownloadRequest> v;
         // The last two decks ask when kMaxQueuedDecks others already wait, and must not be
         // served.
         for (std::uint8_t d = 1; d <= kMaxQueuedDecks + 2; ++d) v.push_back(req(d, "/x"));
         v.push_back(req(1, "/y"));  // a deck already waiting is still replaced
         return v;
       }(),
       [] {
         std::vector<std::string> v{"1 /y"};
         for (std::uint8_t d = 2; d <= kMaxQueuedDecks; ++d) v.push_back(std::to_string(d) + " /x");
         return v;
       }()},
  };
  for (const auto& c : cases) {
    auto tx = make_download_channel();
    auto rx = tx.subscribe();
    for (const auto& r : c.sent) (void)tx.send(r);
    EXPECT_EQ(drain(rx), c.served) << c.what;
    EXPECT_EQ(rx.try_receive().error().kind, rt::BroadcastError::Kind::Empty) << c.what;
  }
  DownloadReceiver none;
  EXPECT_EQ(none.try_receive().error().kind, rt::BroadcastError::Kind::Closed);
  EXPECT_FALSE(DownloadSender().send(req(1, "/a")));
}

asio::awaitable<void> receive_into(DownloadReceiver rx, std::chrono::milliseconds limit,
                                   DownloadReceiver::Result* out) {
  *out = co_await rx.receive(limit);
}

TEST(DownloadQueue, AWaitingReceiverWakesOnASendAndTimesOutWithoutOne) {
  rt::Runtime runtime{2, 1};
  auto tx = make_download_channel();
  // Starts as an error, so a task that never stores a result fails the check on got below.
  DownloadReceiver::Result got = std::unexpected(rt::BroadcastError{rt::BroadcastError::Kind::Empty});
  auto waiting = rt::spawn(runtime.executor(), "receive", receive_into(tx.subscribe(), 30s, &got));
  std::this_thread::sleep_for(20ms);  // usually waiting by now; either way the request must arrive
  ASSERT_TRUE(tx.send(req(2, "/late")));
  ASSERT_TRUE(waiting.wait_for(test_support::patient(10s)));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->path, "/late");

  // got still holds /late from the first part; only a result stored by this task can turn it into
  // an error.
  auto idle = rt::spawn(runtime.executor(), "receive", receive_into(tx.subscribe(), 20ms, &got));
  ASSERT_TRUE(idle.wait_for(test_support::patient(10s)));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, rt::BroadcastError::Kind::TimedOut);
}

}  // namespace
}  // namespace stagelinq
