/*
 * Pins the player control packets byte by byte, then the plans built from them, then the task that
 * carries a plan out. The packet tests write the expected bytes by hand from header, a body and
 * with_check. The table tests check which packets plan_cdj_control picks for a command and a model
 * name, with what waits and which log line, without any network. The last test runs
 * handle_cdj_control itself, but only along paths that end before a packet is sent.
 */
#include "networking/cdj_control.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <vector>

#include "support/log_capture.h"

namespace networking {
namespace {

using Bytes = std::vector<std::uint8_t>;
const prolink::Mac kMac = {0x00, 0x1b, 0x44, 0x11, 0x3a, 0xb7};

// Magic, type, "QZB-QUILLMARDEN" + 5 NUL, 0x01, 0x00, check byte (0 for now), then the body length.
Bytes header(std::uint8_t type, std::uint8_t len_hi, std::uint8_t len_lo) {
  // The header is 36 bytes: 10 of magic, the type at index 10, 15 name characters, 5 NULs and 5
  // more. That puts the check byte at 0x21, the length at 0x22 and 0x23, and the start of the body
  // at 0x24.
  Bytes b = {'Q', 's', 'p', 't', '1', 'W', 'm', 'J', 'O', 'L', type};
  for (char c : std::string("QZB-QUILLMARDEN")) b.push_back(static_cast<std::uint8_t>(c));
  b.insert(b.end(), {0, 0, 0, 0, 0});
  b.insert(b.end(), {0x01, 0x00, 0x00, len_hi, len_lo});
  return b;
}

// The check byte comes from the shared marker routine over the hand-written bytes.
Bytes with_check(Bytes b, std::uint8_t link_id, const prolink::Mac& mac = kMac) {
  // The check byte must still be zero and the body complete when this runs. b is a copy, so a test
  // can use the same unchecked packet again with another link id.
  b[0x21] = prolink::link_marker(b, 0x21, mac, link_id);
  return b;
}

template <std::size_t N>
Bytes v(const std::array<std::uint8_t, N>& a) {
  return {a.begin(), a.end()};
}

TEST(ControlPackets, EnableIs42BytesOfType7) {
  Bytes e = header(0x07, 0x00, 0x06);
  // 36 header bytes and 6 body bytes give 42, and the length field holds the 6.
  e.insert(e.end(), {0x00, 0x01, 0x00, 0x00, 0x00, 0x00});
  ASSERT_EQ(e.size(), 42u);
  EXPECT_EQ(v(build_3000_enable(kMac, 1)), with_check(e, 1));
  EXPECT_EQ(v(build_3000_enable(kMac, 8)), with_check(e, 8));
}

TEST(ControlPackets, StateIs54BytesWithTheValueTwice) {
  Bytes e = header(0x07, 0x00, 0x12);
  // The value 20 is 0x14 and stands big-endian at body offsets 6 and 12, which are packet offsets
  // 0x2a and 0x30. The body is 18 bytes, 0x12 in the length field.
  e.insert(e.end(), {0, 0, 0, 0, 0x00, 0x02, 0x00, 0x14, 0x00, 0x01, 0x00, 0x00, 0x00, 0x14, 0, 0, 0, 0});
  ASSERT_EQ(e.size(), 54u);
  EXPECT_EQ(v(build_3000_state(20, kMac, 3)), with_check(e, 3));
  Bytes e2 = e;
  // A value with two different non-zero bytes shows that both halves are written and that the high
  // byte comes first.
  e2[0x2a] = 0x12;
  e2[0x2b] = 0x34;
  e2[0x30] = 0x12;
  e2[0x31] = 0x34;
  EXPECT_EQ(v(build_3000_state(0x1234, kMac, 3)), with_check(e2, 3));
}

TEST(ControlPackets, ButtonPacketsCarryDeckCodeAndPressFlag) {
  // CUE on deck 2, pressed, body length 12.
  Bytes cue = header(0x07, 0x00, 0x0c);
  // The deck is at body offset 5, the button code at 7 (21 is 0x15) and the press flag at 9.
  cue.insert(cue.end(), {0, 0, 0, 0, 0x00, 0x02, 0x00, 0x15, 0x00, 0x01, 0x00, 0x00});
  ASSERT_EQ(cue.size(), 48u);
  EXPECT_EQ(v(build_3000_hotcue(2, 21, 1, 12, kMac, 1)), with_check(cue, 1));
  // Hot cue 3 (code 72) on deck 4, released, body length 6 although 12 bytes follow.
  Bytes hot = header(0x07, 0x00, 0x06);
  // Code 72 is 0x48. The packet has the same 48 bytes as for CUE; just the length field differs,
  // since the caller passes it in.
  hot.insert(hot.end(), {0, 0, 0, 0, 0x00, 0x04, 0x00, 0x48, 0x00, 0x00, 0x00, 0x00});
  ASSERT_EQ(hot.size(), 48u);
  EXPECT_EQ(v(build_3000_hotcue(4, 72, 0, 6, kMac, 5)), with_check(hot, 5));
}

TEST(ControlPackets, Nxs2IsOne40BytePacketOfType2) {
  Bytes play = header(0x02, 0x00, 0x04);
  play.insert(play.end(), {0x00, 0x00, 0x00, 0x00});
  ASSERT_EQ(play.size(), 40u);
  EXPECT_EQ(v(build_nxs2_control(Nxs2Command::PlayPause, kMac, 2)), with_check(play, 2));
  Bytes cue = play;
  // Offset 0x25 is the second body byte, the one place besides the check byte where the two
  // commands differ.
  cue[0x25] = 0x01;
  EXPECT_EQ(v(build_nxs2_control(Nxs2Command::Cue, kMac, 2)), with_check(cue, 2));
}

TEST(ControlPackets, CheckByteFollowsLinkIdAndMacTailOnly) {
  // This address differs from kMac in the first three bytes and must give an identical packet;
  // other_tail differs in the last byte alone and must change the check byte.
  const prolink::Mac other_head = {0xff, 0xee, 0xdd, 0x11, 0x3a, 0xb7};
  const prolink::Mac other_tail = {0x00, 0x1b, 0x44, 0x11, 0x3a, 0xb8};
  EXPECT_EQ(build_3000_enable(kMac, 4), build_3000_enable(other_head, 4));
  EXPECT_NE(build_3000_enable(kMac, 4)[0x21], build_3000_enable(other_tail, 4)[0x21]);
  EXPECT_NE(build_3000_enable(kMac, 4)[0x21], build_3000_enable(kMac, 5)[0x21]);
}

TEST(ModelFamily, SubstringTestsAreExactAndCaseSensitive) {
  // The match may start anywhere in the name, as in "XDJ CDJ-1500X", but the X of 1500X is
  // required and lower case does not match.
  EXPECT_TRUE(is_3000_family("CDJ-3000"));
  EXPECT_TRUE(is_3000_family("CDJ-3000X"));
  EXPECT_TRUE(is_3000_family("XDJ CDJ-1500X"));
  EXPECT_FALSE(is_3000_family("CDJ-2000NXS2"));
  EXPECT_FALSE(is_3000_family("cdj-3000"));
  EXPECT_FALSE(is_3000_family("CDJ-1500"));
  EXPECT_FALSE(is_3000_family(""));
}

// One expected packet: the wait before it, its length, and the type byte at index 10.
struct Step {
  int wait_ms;
  std::size_t size;
  std::uint8_t type;
};

// One command and the plan expected for it. Empty steps mean that nothing is sent; warn then tells
// a refused hot cue, which is a warning, from an unknown command, which is not.
struct PlanCase {
  const char* what;
  const char* type;
  std::uint8_t value;
  const char* name;
  std::vector<Step> steps;
  bool warn;
  const char* line;
};

class CommandTable : public ::testing::TestWithParam<PlanCase> {};

TEST_P(CommandTable, PacketsWaitsAndClosingLine) {
  const auto& c = GetParam();
  // Each row targets deck 2, so the expected lines can name that deck and its address as fixed
  // text.
  const qtn::QtnCommand cmd{c.type, c.value, 2};
  const ControlPlan plan = plan_cdj_control(cmd, "169.254.0.2", c.name, kMac, 3);
  // Stops the test on a mismatch, because the loop below indexes both lists by the same i.
  ASSERT_EQ(plan.steps.size(), c.steps.size()) << c.what;
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    EXPECT_EQ(plan.steps[i].wait_before.count(), c.steps[i].wait_ms) << c.what << " step " << i;
    ASSERT_EQ(plan.steps[i].packet.size(), c.steps[i].size) << c.what << " step " << i;
    EXPECT_EQ(plan.steps[i].packet[10], c.steps[i].type) << c.what << " step " << i;
  }
  EXPECT_EQ(plan.warn, c.warn) << c.what;
  EXPECT_EQ(plan.log_line, c.line) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, CommandTable,
    ::testing::Values(
        PlanCase{"pause on a 3000",
                 "pause",
                 0,
                 "CDJ-3000",
                 {{0, 42, 7}, {20, 42, 7}, {1, 54, 7}},
                 false,
                 "CDJ control: PLAY/PAUSE → deck 2 (169.254.0.2)"},
        PlanCase{"play on a 3000",
                 "play",
                 0,
                 "CDJ-3000",
                 {{0, 42, 7}, {20, 42, 7}, {1, 54, 7}},
                 false,
                 "CDJ control: PLAY/PAUSE → deck 2 (169.254.0.2)"},
        PlanCase{"play on an NXS2",
                 "play",
                 0,
                 "CDJ-2000NXS2",
                 {{0, 40, 2}},
                 false,
                 "CDJ control: PLAY/PAUSE → deck 2 (169.254.0.2)"},
        PlanCase{"cue on a 1500X",
                 "cue",
                 0,
                 "CDJ-1500X",
                 {{0, 42, 7}, {20, 48, 7}, {50, 48, 7}},
                 false,
                 "CDJ control: CUE → deck 2 (169.254.0.2)"},
        PlanCase{"cue on an NXS2",
                 "cue",
                 0,
                 "XDJ-1000MK2",
                 {{0, 40, 2}},
                 false,
                 "CDJ control: CUE → deck 2 (169.254.0.2)"},
        PlanCase{"hot cue 3 on a 3000",
                 "hotcue",
                 3,
                 "CDJ-3000",
                 {{0, 42, 7}, {20, 48, 7}, {50, 48, 7}},
                 false,
                 "CDJ control: HOT CUE 3 → deck 2 (169.254.0.2)"},
        PlanCase{"hot cue on an NXS2",
                 "hotcue",
                 4,
                 "CDJ-2000NXS2",
                 {},
                 true,
                 "CDJ control: hot cues not supported on CDJ-2000NXS2"},
        PlanCase{"hot cue 9", "hotcue", 9, "CDJ-3000", {}, true, "CDJ control: invalid hot cue number 9"},
        PlanCase{"hot cue 0 is checked before the family",
                 "hotcue",
                 0,
                 "CDJ-2000NXS2",
                 {},
                 true,
                 "CDJ control: invalid hot cue number 0"},
        PlanCase{"capital P",
                 "Play",
                 0,
                 "CDJ-3000",
                 {},
                 false,
                 "CDJ control: unknown command \"Play\" for deck 2"},
        PlanCase{
            "stop", "stop", 0, "CDJ-3000", {}, false, "CDJ control: unknown command \"stop\" for deck 2"}));

TEST(CommandTable, ButtonPacketsOfOneCommandPressThenRelease) {
  // The table looks at sizes and types alone, so the full bytes are compared here. Hot cue 3
  // becomes code 72 with length 6, CUE becomes code 21 with length 12, and flag 1 comes before
  // flag 0 so that the button is released again. The CUE case uses deck 6 to show that the target
  // reaches the packet.
  const ControlPlan hot = plan_cdj_control({"hotcue", 3, 2}, "169.254.0.2", "CDJ-3000", kMac, 3);
  ASSERT_EQ(hot.steps.size(), 3u);
  EXPECT_EQ(hot.steps[1].packet, v(build_3000_hotcue(2, 72, 1, 6, kMac, 3)));
  EXPECT_EQ(hot.steps[2].packet, v(build_3000_hotcue(2, 72, 0, 6, kMac, 3)));
  const ControlPlan cue = plan_cdj_control({"cue", 0, 6}, "169.254.0.2", "CDJ-3000", kMac, 3);
  EXPECT_EQ(cue.steps[1].packet, v(build_3000_hotcue(6, 21, 1, 12, kMac, 3)));
  EXPECT_EQ(cue.steps[2].packet, v(build_3000_hotcue(6, 21, 0, 12, kMac, 3)));
  const ControlPlan pause = plan_cdj_control({"pause", 0, 2}, "x", "CDJ-3000", kMac, 3);
  EXPECT_EQ(pause.steps[2].packet, v(build_3000_state(20, kMac, 3)));
}

struct LookupCase {
  std::uint8_t target;
  const char* line;
};

// Covers three ways for the lookup to fail: deck 1 has a name but no address, deck 7 has no entry
// set here, and deck 2 has an address whose last part, 300, is above 255. The null second argument
// is enough because nothing gets sent.
TEST(CdjControlTask, StopsBeforeSendingWhenThePlayerCannotBeAddressed) {
  auto state = prolink::make_shared_state();
  {
    // The inner block ends this write access before the task reads the same state.
    auto w = state->write();
    w->deck(1).name = "CDJ-3000";  // known from discovery, address emptied by the time-out
    w->deck(2).ip = "169.254.0.300";
    w->deck(2).name = "CDJ-3000";
  }
  for (const LookupCase& c : {LookupCase{1, "CDJ control: no CDJ found for target deck 1"},
                              LookupCase{7, "CDJ control: no CDJ found for target deck 7"},
                              LookupCase{2, "CDJ control: invalid address 169.254.0.300:50001"}}) {
    // A new capture for each case, so that the count of one line below covers this case alone.
    test_support::LogCapture logs;
    asio::io_context ioc;
    asio::co_spawn(ioc, handle_cdj_control({"play", 0, c.target}, nullptr, state, kMac, 1), asio::detached);
    // Returns once the coroutine has finished, so the log is complete when it is checked.
    ioc.run();
    ASSERT_EQ(logs.lines().size(), 1u) << c.line;
    EXPECT_EQ(logs.lines()[0].level, spdlog::level::warn);
    EXPECT_EQ(logs.lines()[0].text, c.line);
  }
}

}  // namespace
}  // namespace networking
