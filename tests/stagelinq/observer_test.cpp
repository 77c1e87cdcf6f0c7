/*
 * Checks an observer that has not been started: create() takes nothing but a plain IPv4 address,
 * and a new observer has an empty model and counts as running until stop() is awaited.
 */
#include "stagelinq/observer.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

namespace stagelinq {
namespace {

TEST(Observer, CreateTakesOnlyADottedQuad) {
  const std::pair<const char*, bool> cases[] = {
      {"192.168.1.20", true},  {"0.0.0.0", true}, {"192.168.1", false}, {"192.168.1.256", false},
      {"player.local", false}, {"", false},       {" 10.0.0.1", false}, {"10.0.0.1 ", false},
  };
  // A missing octet, one above 255 and a space at either end all fail with the same error as a
  // host name.
  for (const auto& [text, ok] : cases) {
    auto o = StageLinqObserver::create(text);
    ASSERT_EQ(o.has_value(), ok) << text;
    if (!ok) {
      EXPECT_EQ(o.error(), "invalid IP: invalid IPv4 address syntax") << text;
    }
  }
}

TEST(Observer, FreshObserverHasAnEmptyModelAndRunsUntilStopped) {
  auto o = *StageLinqObserver::create("10.0.0.1");
  EXPECT_EQ(o->interface_ip(), asio::ip::make_address_v4("10.0.0.1"));
  {
    auto st = o->state()->read();
    EXPECT_TRUE(st->decks.empty());
    EXPECT_TRUE(st->player_by_ip.empty());
    EXPECT_FALSE(st->mixer_present);
  }
  EXPECT_TRUE(o->running());
  asio::io_context io;
  for (int i = 0; i < 2; ++i) {  // a second stop leaves the flag false
    auto f = asio::co_spawn(io, o->stop(), asio::use_future);
    // run() leaves the context stopped when its work is done, so the second pass would do nothing
    // without this.
    io.restart();
    io.run();
    f.get();
    EXPECT_FALSE(o->running());
  }
}

}  // namespace
}  // namespace stagelinq
