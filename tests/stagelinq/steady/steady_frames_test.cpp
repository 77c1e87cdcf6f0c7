// A device's steady stream through the real parsers allocates nothing once
// each value has been seen: frames read off a loopback connection one by
// one, StateMap values (sent again unchanged, or changing), and discovery
// announcements. This executable counts the
// calling thread's heap allocations with a replacement operator new, so it
// stands apart from the module's other tests.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "rt/log.h"
#include "stagelinq/statemap.h"
#include "stagelinq/stream.h"
#include "stagelinq/wire.h"

namespace {

thread_local bool t_counting = false;
thread_local std::size_t t_allocations = 0;

}  // namespace

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  if (t_counting) ++t_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace stagelinq {
namespace {

using B = std::vector<std::uint8_t>;

// The heap allocations `step` makes on this thread.
template <typename Step>
std::size_t allocations_of(Step step) {
  t_allocations = 0;
  t_counting = true;
  step();
  t_counting = false;
  return t_allocations;
}

B frame(std::string_view path, std::string_view json) {
  B out = {'s', 'm', 'a', 'a', 0, 0, 0, 0};
  for (auto part : {encode_network_string(path), encode_network_string(json)})
    out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Each frame arrives on its own, so that every read waits on the socket
// under its time-out: the frame read in place, the reader's one watch, and
// the waits and nested reads taken from the thread's cache of freed blocks.
TEST(SteadyFrames, FramesReadOffTheStreamAllocateNothing) {
  asio::io_context io;
  Tcp::acceptor acceptor(io, Tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  Tcp::socket device(io);
  device.connect(acceptor.local_endpoint());
  auto bridge = std::make_shared<Tcp::socket>(io);
  acceptor.accept(*bridge);
  const B one = {0, 0, 0, 6, 's', 'm', 'a', 'a', 1, 2};
  constexpr int kWarm = 20, kCounted = 200;
  int read = 0;
  std::size_t counted = 0;
  bool ended = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        StreamReader reader(bridge);
        for (int i = 0; i < kWarm + kCounted; ++i) {
          if (i == kWarm) {
            t_allocations = 0;
            t_counting = true;
          }
          asio::write(device, asio::buffer(one));
          auto frame = co_await read_frame(reader, std::chrono::seconds(20));
          if (const auto* payload = std::get_if<ByteSpan>(&frame); payload && payload->size() == 6) ++read;
        }
        t_counting = false;
        counted = t_allocations;
        ended = true;
      },
      asio::detached);
  io.run();
  ASSERT_TRUE(ended);
  EXPECT_EQ(read, kWarm + kCounted);
  EXPECT_EQ(counted, 0u);
}

TEST(SteadyFrames, StateMapValuesAllocateNothingOnceSeen) {
  DeviceContext ctx;
  ctx.device.ip = asio::ip::make_address_v4("169.254.0.2");
  ctx.state = prolink::make_shared_state();
  ctx.running = std::make_shared<std::atomic<bool>>(true);
  ctx.deck_base = std::make_shared<std::atomic<std::uint8_t>>(0);
  ctx.connection_id = 1;
  std::size_t reports = 0;
  ctx.callbacks.on_log = [](const std::string&) {};
  ctx.callbacks.on_deck_changed = [&](std::uint8_t) { ++reports; };
  StateMapSession session(ctx);
  session.handle_frame(frame("/Client/Preferences/Player", R"({"string":"1","type":4})"));
  ASSERT_TRUE(session.assigned());

  // A loaded track whose values come again and again, beside values that
  // change: texts longer than a string holds in place, numbers and flags.
  const std::vector<B> again = {
      frame("/Engine/Deck1/Track/SongName", R"({"string":"A Rather Long Song Title \"Extended\"","type":8})"),
      frame("/Engine/Deck1/Track/ArtistName", R"({"string":"Somebody With A Long Name","type":8})"),
      frame("/Engine/Deck1/Track/TrackNetworkPath",
            R"({"string":"net://5a1d-device/Engine Library/Music/Artist/Song.mp3","type":8})"),
      frame("/Engine/Deck1/Track/TrackLength", R"({"type":0,"value":312.5})"),
      frame("/Engine/Deck1/Track/CurrentBPM", R"({"type":0,"value":124.0})"),
      frame("/Engine/Deck1/Play", R"({"state":true,"type":1})"),
      frame("/Engine/Deck1/SpeedRange", R"({"string":"8","type":8})"),
  };
  const std::vector<B> changing = {
      frame("/Engine/Deck1/Speed", R"({"type":0,"value":0.5})"),
      frame("/Engine/Deck1/Speed", R"({"type":0,"value":0.5123})"),
      frame("/Engine/Deck1/DeckIsMaster", R"({"state":false,"type":1})"),
      frame("/Engine/Deck1/DeckIsMaster", R"({"state":true,"type":1})"),
  };
  const auto round = [&] {
    for (const auto& f : again) session.handle_frame(f);
    for (const auto& f : changing) session.handle_frame(f);
  };
  // The first rounds write the track and the session's first lines.
  for (int i = 0; i < 8; ++i) round();
  ASSERT_EQ(ctx.state->read()->decks.at(1).title, "A Rather Long Song Title \"Extended\"");
  reports = 0;
  EXPECT_EQ(allocations_of([&] {
              for (int i = 0; i < 20; ++i) round();
            }),
            0u);
  EXPECT_GT(reports, 0u);
}

TEST(SteadyFrames, AnnouncementsAllocateNothingOnceSeen) {
  const Token token{1, 2, 3, 4};
  const B howdy = build_discovery_packet(token, "A Device With A Long Name", "DISCOVERER_HOWDY_", 50010);
  const auto from = asio::ip::make_address_v4("169.254.0.2");
  DiscoveredDevice device;
  std::string action;
  ASSERT_TRUE(parse_discovery_packet(howdy, from, rt::Instant{}, device, action));
  EXPECT_EQ(allocations_of([&] {
              for (int i = 0; i < 20; ++i)
                ASSERT_TRUE(parse_discovery_packet(howdy, from, rt::Instant{}, device, action));
            }),
            0u);
  EXPECT_EQ(device.source_name, "A Device With A Long Name");
  EXPECT_EQ(device.port, 50010);
}

// A line logged on the way looks its module's logger up by name each time.
TEST(SteadyFrames, AModulesLoggerIsFoundWithoutAllocating) {
  (void)rt::module_log("stagelinq");
  EXPECT_EQ(allocations_of([] {
              for (int i = 0; i < 20; ++i) (void)rt::module_log("stagelinq");
            }),
            0u);
}

}  // namespace
}  // namespace stagelinq
