/*
 * Drives a QtnListener with hand-built datagrams and checks what comes out of it. A test passes
 * bytes and a source address to the listener, which picks the handling from the first byte: 3 asks
 * for a waveform, 4 carries a transport command, 5 is one chunk of a larger command, and 9 is a
 * discovery. Effects are read back from the recording socket, the recording waveform manager and
 * the captured log. Time moves only when a test advances the manual clock, so expiry and log
 * limits can be checked at their exact boundaries.
 */
#include "networking/qtn_listener.h"

#include <gtest/gtest.h>

#include "listener_fixture.h"
#include "rt/log.h"
#include "support/log_capture.h"
#include "support/recording_waveform_manager.h"

namespace networking {
namespace {

using namespace std::chrono_literals;
using listener_test::Bytes;
using test_support::RecordingWaveformManager;

// Answers from memory, so the result doesn't depend on the host's network. Only the entries carry
// an address: the index is always 0 and the config command always fails.
class FakeInterfaces : public platform::InterfaceSource {
 public:
  std::vector<platform::InterfaceEntry> entries;
  std::expected<std::vector<platform::InterfaceEntry>, std::string> enumerate() const override {
    return entries;
  }
  unsigned index_of(std::string_view) const override { return 0; }
  std::expected<std::string, std::string> config_command_output(std::string_view) const override {
    return std::unexpected("none");
  }
};

// {"Type": type, "Value": 0, "Target": target}, written by hand.
Bytes command_map(const std::string& type, std::uint8_t target) {
  // 0x83 opens a msgpack map of three pairs. Short strings put their length in the low five bits
  // of the marker, so "waveform" (8 characters) gets 0xa8; a type longer than 31 characters would
  // corrupt the marker.
  Bytes b = {0x83, 0xa4, 'T', 'y', 'p', 'e', static_cast<std::uint8_t>(0xa0 | type.size())};
  b.insert(b.end(), type.begin(), type.end());
  // The target is written as a bare byte, which msgpack reads as a small positive integer only up
  // to 127.
  b.insert(b.end(), {0xa5, 'V', 'a', 'l', 'u', 'e', 0x00, 0xa6, 'T', 'a', 'r', 'g', 'e', 't', target});
  return b;
}

Bytes with_type(std::uint8_t type, Bytes body) {
  body.insert(body.begin(), type);
  return body;
}

// The hash field is the set letter repeated 32 times, not a digest of the data. Chunks sharing a
// letter belong to one set, so tests use a new letter for an unrelated set. Total counts the bytes
// of the whole payload, and order starts at 0.
Bytes chunk_datagram(char set, std::uint64_t total, std::uint32_t order, std::uint32_t total_packets,
                     Bytes data) {
  qtn::BinaryMessage m{"cmd",          Bytes(32, static_cast<std::uint8_t>(set)), total, order, total_packets,
                       std::move(data)};
  return with_type(5, qtn::encode(m).value());
}

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override { make_listener(std::nullopt); }

  void make_listener(std::optional<std::string> multicast) {
    clock = std::make_shared<rt::ManualClock>();
    socket = std::make_shared<listener_test::RecordingSocket>();
    sender = qtn::QtnSender::with_socket(socket, "169.254.0.3:3650", multicast);
    state = prolink::make_shared_state();
    waveforms = std::make_shared<RecordingWaveformManager>();
    interfaces = std::make_shared<FakeInterfaces>();
    platform::InterfaceEntry own;
    own.name = "veth0";
    own.ipv4 = platform::Ipv4{169, 254, 0, 1};
    interfaces->entries = {own};
    ListenerOptions o;
    o.clock = clock;
    o.interfaces = interfaces;
    listener = std::make_unique<QtnListener>(waveforms, sender, state, std::make_shared<MixerRoutingTable>(),
                                             prolink::PlayerControl{}, o, ioc.get_executor());
  }

  // Sweeps after each datagram, so expiry is also checked on every feed. The source port is fixed,
  // which leaves the address as the only difference between senders.
  void feed(const Bytes& d, const char* from = "169.254.0.3") {
    const asio::ip::udp::endpoint ep(asio::ip::make_address(from), 40000);
    listener_test::run(ioc, listener->handle_datagram(d, ep));
    listener->sweep_if_due();
  }

  // Declared first so that it is destroyed last, after the listener that was given its executor.
  asio::io_context ioc;
  std::shared_ptr<rt::ManualClock> clock;
  std::shared_ptr<listener_test::RecordingSocket> socket;
  std::shared_ptr<qtn::QtnSender> sender;
  prolink::SharedObserverState state;
  std::shared_ptr<RecordingWaveformManager> waveforms;
  std::shared_ptr<FakeInterfaces> interfaces;
  std::unique_ptr<QtnListener> listener;
};

TEST_F(ListenerTest, OtherTypesAndTooShortDatagramsDoNothing) {
  test_support::LogCapture logs;
  state->write()->deck(1);
  feed({});
  // The counter is an int because an 8-bit one would wrap to 0 before reaching 256 and the loop
  // would never end.
  for (int t = 0; t < 256; ++t) {
    if (t == 3 || t == 4 || t == 5 || t == 9) {
      feed({static_cast<std::uint8_t>(t)});  // a lone 3, 4 or 5 is too short; 9 is handled below
      continue;
    }
    feed({static_cast<std::uint8_t>(t)});
    feed({static_cast<std::uint8_t>(t), 0x01, 0x83, 0xa4});
  }
  // Only the lone 9 did anything: one discovery, one deck packet.
  EXPECT_EQ(logs.count_containing("QTN discovery from"), 1u);
  EXPECT_EQ(socket->sent().size(), 1u);
  for (const auto& call : waveforms->calls()) {
    EXPECT_TRUE(call.rfind("handle_request", 0) != 0) << call;
  }
  for (const auto& line : logs.lines()) {
    EXPECT_NE(line.level, spdlog::level::warn) << line.text;
  }
}

TEST_F(ListenerTest, RequestUsesByteOneAsReceivedAndIgnoresTheRest) {
  feed({3, 7, 0xff, 0xff, 0x00});
  EXPECT_TRUE(waveforms->wait_for("handle_request(7)"));
  feed({3, 13});  // a shifted deck number stays shifted
  EXPECT_TRUE(waveforms->wait_for("handle_request(13)"));
}

TEST_F(ListenerTest, AFloodOfRequestsCannotPileUpTasks) {
  // Requests run on a pool that is held still, so none of them ends meanwhile.
  asio::io_context pool;
  ListenerOptions o;
  o.clock = clock;
  o.interfaces = interfaces;
  o.max_waveform_requests = 3;
  // This listener gets the pool's executor instead of the fixture's. Nothing runs the pool until
  // pool.run(), so accepted requests keep their places: of ten for deck 7 three are taken, and the
  // one for deck 8 finds no room.
  listener = std::make_unique<QtnListener>(waveforms, sender, state, std::make_shared<MixerRoutingTable>(),
                                           prolink::PlayerControl{}, o, pool.get_executor());
  for (int i = 0; i < 10; ++i) feed({3, 7});
  const Bytes cmd = command_map("waveform", 8);
  feed(chunk_datagram('w', cmd.size(), 0, 1, cmd));  // a chunked request counts the same
  pool.run();
  EXPECT_EQ(waveforms->count("handle_request(7)"), 3u);
  EXPECT_EQ(waveforms->count("handle_request(8)"), 0u);
  // Once they have ended there is room again.
  feed({3, 7});
  feed(chunk_datagram('v', cmd.size(), 0, 1, cmd));
  // An io_context that has run out of work stays stopped; without restart() the second run() would
  // return at once.
  pool.restart();
  pool.run();
  EXPECT_EQ(waveforms->count("handle_request(7)"), 4u);
  EXPECT_EQ(waveforms->count("handle_request(8)"), 1u);
}

TEST_F(ListenerTest, ChunkedWaveformCommandRequestsItsTarget) {
  test_support::LogCapture logs;
  const Bytes cmd = command_map("waveform", 2);
  // The encoded command is 30 bytes, so this gives three chunks of 10. They are sent in the order
  // 2, 0, 1 to show that placement follows the order field, and nothing is requested while one is
  // missing.
  const Bytes a(cmd.begin(), cmd.begin() + 10), b(cmd.begin() + 10, cmd.begin() + 20),
      c(cmd.begin() + 20, cmd.end());
  feed(chunk_datagram('w', cmd.size(), 2, 3, c), "169.254.0.99");  // any source may send chunks
  feed(chunk_datagram('w', cmd.size(), 0, 3, a), "169.254.0.99");
  EXPECT_EQ(waveforms->count("handle_request(2)"), 0u);
  feed(chunk_datagram('w', cmd.size(), 1, 3, b), "169.254.0.99");
  EXPECT_TRUE(waveforms->wait_for("handle_request(2)"));
  EXPECT_EQ(logs.count("QTN command: type=\"waveform\" target=2"), 1u);
  EXPECT_EQ(listener->reassembler().pending(), 0u);

  // The type is matched with its case, so a capital W falls through to the unhandled branch and
  // the request count stays at 1.
  const Bytes other = command_map("Waveform", 2);
  feed(chunk_datagram('x', other.size(), 0, 1, other));
  EXPECT_EQ(logs.count("Unhandled QTN command type: \"Waveform\" target=2"), 1u);
  EXPECT_EQ(waveforms->count("handle_request(2)"), 1u);
}

TEST_F(ListenerTest, UndecodableChunksAndPayloadsAreLoggedAndDropped) {
  test_support::LogCapture logs;
  feed({5, 0xc1});
  EXPECT_EQ(logs.count("Failed to deserialize data packet: wrong msgpack marker Reserved"), 1u);
  // A one-element array followed by a stray byte. Total matches the 3 bytes, so the set is
  // reassembled and the failure comes from decoding the command, not the chunk.
  feed(chunk_datagram('g', 3, 0, 1, {0x91, 0x01, 0x02}));
  EXPECT_EQ(logs.count_containing("Failed to deserialize QTN command: "), 1u);
  // A Hash of the wrong length is dropped without a word.
  qtn::BinaryMessage m{"cmd", Bytes(31, 'h'), 1, 0, 1, {0x01}};
  logs.clear();
  feed(with_type(5, qtn::encode(m).value()));
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_EQ(listener->reassembler().pending(), 0u);
}

TEST_F(ListenerTest, IncompleteSetsExpireOnTheSweepTimer) {
  test_support::LogCapture logs;
  rt::set_level(spdlog::level::debug);
  // Holds 5 of 10 bytes, so the set stays pending: still there after 9 seconds, gone at exactly
  // 10.
  feed(chunk_datagram('s', 10, 0, 2, {1, 2, 3, 4, 5}));
  clock->advance(9s);
  listener->sweep_if_due();
  EXPECT_EQ(listener->reassembler().pending(), 1u);
  clock->advance(1s);
  listener->sweep_if_due();
  EXPECT_EQ(listener->reassembler().pending(), 0u);
  EXPECT_EQ(logs.count("Expired 1 incomplete QTN reassembly buffer(s); 0 still pending"), 1u);
  rt::set_level(spdlog::level::info);
}

struct SourceCase {
  const char* from;
  bool allowed;
};

TEST_F(ListenerTest, TransportCommandsOnlyFromTheQtnOrThisMachine) {
  test_support::LogCapture logs;
  const Bytes play = with_type(4, command_map("play", 1));
  for (const SourceCase& c :
       {SourceCase{"169.254.0.3", true}, SourceCase{"127.0.0.1", true}, SourceCase{"169.254.0.1", true},
        SourceCase{"169.254.0.77", false}, SourceCase{"10.0.0.3", false}}) {
    logs.clear();
    clock->advance(1min);  // each refusal is logged
    feed(play, c.from);
    // The slot is empty, so an accepted command ends at "sender not ready".
    EXPECT_EQ(logs.count("CDJ control: type=\"play\" target=1 value=0"), c.allowed ? 1u : 0u) << c.from;
    EXPECT_EQ(logs.count("CDJ control: 50006 sender not ready; dropping command"), c.allowed ? 1u : 0u)
        << c.from;
    EXPECT_EQ(logs.count_containing(std::string("refused a transport command from ") + c.from),
              c.allowed ? 0u : 1u)
        << c.from;
  }
}

TEST_F(ListenerTest, RefusalsAreRateLimitedAndNeverDecoded) {
  test_support::LogCapture logs;
  // The bytes are also undecodable, so the absence of a decode error shows that the source is
  // checked first.
  for (int i = 0; i < 50; ++i) feed({4, 0xc1}, "169.254.0.77");
  EXPECT_EQ(logs.count_containing("refused a transport command"), 1u);
  EXPECT_EQ(logs.count_containing("Failed to deserialize CDJ control command"), 0u);
  clock->advance(10s);
  feed({4, 0xc1}, "169.254.0.78");
  EXPECT_EQ(logs.count_containing("refused a transport command from 169.254.0.78"), 1u);
  // The 49 suppressed refusals came from .77 but are reported on the line for .78, so refusals
  // share one allowance across senders.
  EXPECT_EQ(logs.count_containing("(49 more refused since the last report)"), 1u);
  // From a trusted source the same bytes are decoded and the failure logged.
  feed({4, 0xc1}, "169.254.0.3");
  EXPECT_EQ(logs.count("Failed to deserialize CDJ control command: wrong msgpack marker Reserved"), 1u);
}

TEST_F(ListenerTest, LinesCausedByDatagramsAreRateLimitedPerKindAndSender) {
  test_support::LogCapture logs;
  const Bytes bad_chunk = {5, 0xc1};
  const Bytes bad_set = chunk_datagram('m', 9, 0, 1, {1, 2, 3});  // 3 bytes where Total says 9
  // Each round triggers three kinds of line. Each kind logs once and holds back 49, a count that
  // its next line after 10 seconds carries. The line from .67 doesn't add to it.
  for (int i = 0; i < 50; ++i) {
    feed(bad_chunk, "169.254.0.66");
    feed(bad_set, "169.254.0.66");
    feed({9}, "169.254.0.66");
  }
  EXPECT_EQ(logs.count_containing("Failed to deserialize data packet"), 1u);
  EXPECT_EQ(logs.count_containing("Dropping QTN chunk set"), 1u);
  EXPECT_EQ(logs.count_containing("QTN discovery from 169.254.0.66"), 1u);
  feed(bad_chunk, "169.254.0.67");  // another sender has its own allowance
  EXPECT_EQ(logs.count_containing("Failed to deserialize data packet"), 2u);

  clock->advance(10s);
  logs.clear();
  feed(bad_chunk, "169.254.0.66");
  feed(bad_set, "169.254.0.66");
  feed({9}, "169.254.0.66");
  EXPECT_EQ(
      logs.count(
          "Failed to deserialize data packet: wrong msgpack marker Reserved (49 similar lines left out)"),
      1u);
  EXPECT_EQ(logs.count_containing("but Total is 9 (49 similar lines left out)"), 1u);
  EXPECT_EQ(logs.count("QTN discovery from 169.254.0.66 (49 similar lines left out)"), 1u);
}

TEST_F(ListenerTest, DiscoveredClientsMayCommandOnlyWithMulticast) {
  test_support::LogCapture logs;
  const Bytes cue = with_type(4, command_map("cue", 2));
  // The fixture's default sender has no multicast address, so this discovery earns no right to
  // command.
  feed({9}, "169.254.0.50");
  feed(cue, "169.254.0.50");
  EXPECT_EQ(logs.count_containing("refused a transport command from 169.254.0.50"), 1u);

  make_listener("239.0.0.1:3650");
  logs.clear();
  feed(cue, "169.254.0.50");  // not discovered by this listener yet
  EXPECT_EQ(logs.count_containing("refused a transport command from 169.254.0.50"), 1u);
  feed({9}, "169.254.0.50");
  feed(cue, "169.254.0.50");
  EXPECT_EQ(logs.count("CDJ control: type=\"cue\" target=2 value=0"), 1u);
  clock->advance(20s);  // the client's discovery is now stale
  feed(cue, "169.254.0.50");
  // The log wasn't cleared, so a count still at 1 means the second cue was not accepted.
  EXPECT_EQ(logs.count("CDJ control: type=\"cue\" target=2 value=0"), 1u);
}

}  // namespace
}  // namespace networking
