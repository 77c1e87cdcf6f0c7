/*
 * Checks the path of a player's data packets from routing by layout, through parsing into
 * fragments, to reassembly and the callbacks that hand on finished answers. Most tests feed
 * hand-built datagrams to a DataFixture, then compare the recorded callbacks and log lines with
 * the deck state and the buffers left behind. The order of the feeds matters, because fragments
 * may come early, twice, late or for another track. The cap tests also fill buffers directly, and
 * global allocation operators record the largest request, so that a test can show that an
 * announced size alone reserves no memory.
 */
#include "prolink/data_packet.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "data_fixture.h"
#include "prolink/metadata.h"

// The largest single heap allocation since the last reset, for the tests of
// announced sizes. The replacement pair is consistent (malloc/free).
namespace {
// Atomic because the operators below serve the whole program, whatever thread allocates. A test
// sets it to 0 just before the calls it measures, so that earlier allocations don't count.
std::atomic<std::size_t> g_largest{0};
}
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  std::size_t seen = g_largest.load(std::memory_order_relaxed);
  // A failed exchange reloads seen with the current value, so the loop ends as soon as the stored
  // maximum is at least n and a larger value is not overwritten by a smaller one.
  while (n > seen && !g_largest.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
  }
  // malloc(0) may return null, which would look like a failure here, so a request for zero bytes
  // asks for one.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Goes through the single-object form, so array allocations are measured as well.
void* operator new[](std::size_t n) { return ::operator new(n); }
// The nothrow forms too (std::stable_sort's buffer), so that every delete below frees a malloc.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
// Reports failure by returning null instead of throwing, and leaves g_largest alone, so nothrow
// requests are not measured.
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
// free needs no size, so the sized forms drop it.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace prolink {
namespace {

using namespace test;
using Bytes = std::vector<std::uint8_t>;

// Joins the parts in the order given, to build the payload expected from fragments put together by
// index.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(DataPacketRoute, BySizeKindIndexAndBytesPerColumn) {
  struct Case {
    std::size_t size;
    std::uint8_t kind;
    std::uint16_t index;
    std::uint16_t per_column;
    DataRoute expected;
  };
  // The sizes sit on the boundaries: 51 bytes is one short of a kind 4 fragment, and 63 one short
  // of the preview's first fragment. A kind 3 packet with index 0 is a preview at 6 bytes per
  // column, while 4 bytes per column sends it to metadata.
  const Case cases[] = {
      {51, 4, 0, 0, DataRoute::metadata},  {52, 4, 0, 0, DataRoute::waveform},
      {52, 5, 0, 0, DataRoute::cues},      {52, 6, 0, 0, DataRoute::beatgrid},
      {64, 8, 0, 0, DataRoute::loop},      {53, 3, 1, 0, DataRoute::preview},
      {64, 3, 0, 6, DataRoute::preview},   {64, 3, 0, 4, DataRoute::metadata},
      {63, 3, 0, 6, DataRoute::metadata},  {600, 0, 0, 0, DataRoute::metadata},
      {600, 1, 0, 0, DataRoute::metadata}, {600, 2, 0, 0, DataRoute::metadata},
      {600, 7, 0, 0, DataRoute::metadata}, {600, 9, 0, 0, DataRoute::metadata},
  };
  for (const auto& c : cases) {
    Wire w(c.size, 0x56);
    w.u8(37, c.kind);
    // A field is written only if the packet reaches its end: the index takes bytes 48 and 49, the
    // bytes per column 60 and 61. A 52-byte case therefore has an index but no column size.
    if (c.size >= 50) w.be16(48, c.index);
    if (c.size >= 62) w.be16(60, c.per_column);
    EXPECT_EQ(route_data_packet(w), c.expected) << c.size << " bytes, kind " << int(c.kind);
  }
}

TEST(DataPacketParse, EntryChecksAndPayloadOffsets) {
  EXPECT_FALSE(parse_fragment(asset_fragment(4, 1, 0, {1}), 4)) << "count 0";
  // Kind 4 has its payload at 64, so 63 bytes cut the header of fragment 0 short; the beat grid's
  // starts at 60, which makes 59 the matching size below.
  EXPECT_FALSE(parse_fragment(Wire(63, 0x56).be16(50, 2), 4)) << "fragment 0 without its header";
  EXPECT_FALSE(parse_fragment(Wire(59, 0x56).be16(50, 2), 6)) << "beat grid fragment 0 without its header";
  EXPECT_FALSE(parse_fragment(Wire(52, 0x56).be16(48, 1).be16(50, 2), 4)) << "later fragment without payload";
  EXPECT_FALSE(parse_fragment(Wire(52, 0x56).be16(50, 2), 5)) << "cue fragments need 53 bytes";

  // The payloads are views into the datagrams, which must outlive them.
  const Bytes wf_wire = asset_fragment(4, 0, 3, {9, 8}, 3000, 3);
  const auto wf = parse_fragment(wf_wire, 4);
  ASSERT_TRUE(wf);
  EXPECT_EQ(wf->total_size, 3000u);
  EXPECT_EQ(wf->bytes_per_column, 3u);
  EXPECT_EQ(Bytes(wf->payload.begin(), wf->payload.end()), (Bytes{9, 8}));

  // 2^29 beats of 8 bytes are 2^32 bytes, one more than 32 bits can hold. Wrapping would announce
  // a total of 0 instead of a huge one.
  const Bytes bg_wire = asset_fragment(6, 0, 1, {7}, 1u << 29);
  const auto bg = parse_fragment(bg_wire, 6);
  ASSERT_TRUE(bg);
  EXPECT_EQ(bg->total_size, 0xFFFFFFFFu) << "beats x 8 saturates";
  EXPECT_EQ(bg->bytes_per_column, 8u);
  EXPECT_EQ(bg->payload.size(), 1u);

  const Bytes cue_wire = cue_fragment(0, 1, 77, {1, 2, 3});
  const auto cue = parse_fragment(cue_wire, 5);
  ASSERT_TRUE(cue);
  EXPECT_EQ(cue->track_in_packet, 77u);
  EXPECT_EQ(cue->payload.size(), 16u + 3u) << "the cue block starts at 36";
}

TEST(DataPacketReassembly, WaveformDetailInAndOutOfOrder) {
  // The lengths 10 + 5 + 7 add up to the announced 22, and the value ranges don't overlap, so a
  // swapped or missing part shows in the joined bytes.
  const Bytes a = iota_bytes(10, 1), b = iota_bytes(5, 50), c = iota_bytes(7, 100);
  const std::vector<std::vector<int>> orders = {{0, 1, 2}, {0, 2, 1}};
  for (const auto& order : orders) {
    DataFixture f;
    const Bytes frags[] = {asset_fragment(4, 0, 3, a, 22, 3), asset_fragment(4, 1, 3, b),
                           asset_fragment(4, 2, 3, c)};
    for (int i : order) f.feed(frags[i]);
    ASSERT_EQ(f.rec->assets.size(), 1u);
    const auto& got = f.rec->assets[0];
    EXPECT_EQ(got.what, "waveform");
    EXPECT_EQ(got.player, kPlayer);
    EXPECT_EQ(got.track.id, 500u);
    EXPECT_EQ(got.per_column, 3u);
    EXPECT_EQ(got.bytes, concat({a, b, c}));
    EXPECT_EQ(f.deck().waveform_track.id, 500u);
    // Handing on an answer also removes its buffer; a leftover would go on counting against the
    // memory cap.
    EXPECT_TRUE(f.state->read()->waveform_buffers.empty());
    EXPECT_EQ(f.rec->lines,
              (std::vector<std::string>{"Waveform detail: player 2 track 500 — 3 fragments, 22 bytes, 3B/col",
                                        "Waveform complete: player 2 track 500 — 22 bytes (0.1s)"}));
  }
}

// One datagram overtaking another must not lose the answer: the colour
// preview is never asked for again, so a lost one stays lost.
TEST(DataPacketReassembly, LaterFragmentsThatOvertakeTheirFragmentZeroAreKept) {
  const Bytes a = iota_bytes(6, 1), b = iota_bytes(6, 20), c = iota_bytes(6, 40);
  const std::vector<std::vector<int>> orders = {{1, 0, 2}, {2, 1, 0}, {1, 2, 0}, {2, 0, 1}};
  for (std::uint8_t kind : {kKindPreview, kKindWaveform, kKindBeatgrid}) {
    for (const auto& order : orders) {
      DataFixture f;
      const std::uint16_t per_column = kind == kKindPreview ? 6 : 1;
      // The beat grid announces 3 beats, so 24 bytes, but 18 arrive. It still completes, because
      // the number of fragments decides that and not the number of bytes. The preview needs 6
      // bytes per column to be routed as one.
      const Bytes frags[] = {asset_fragment(kind, 0, 3, a, kind == kKindBeatgrid ? 3 : 18, per_column),
                             asset_fragment(kind, 1, 3, b), asset_fragment(kind, 2, 3, c)};
      for (int i : order) f.feed(frags[i]);
      ASSERT_EQ(f.rec->assets.size(), 1u) << int(kind) << " order " << order[0] << order[1] << order[2];
      EXPECT_EQ(f.rec->assets[0].bytes, concat({a, b, c}));
      EXPECT_TRUE(f.state->read()->early_fragments.empty());
    }
  }
}

TEST(DataPacketReassembly, KeptEarlyFragmentsJoinOnlyTheirOwnAnswerAndOnlyForAWhile) {
  struct Case {
    const char* name;
    std::uint16_t early_count;  // the count the early fragment announced
    std::uint32_t fragment0_track;
    std::chrono::milliseconds wait;
    bool completes;
  };
  // The limit is inclusive: a fragment kept for 2000 ms still joins, one kept for 2001 ms does
  // not.
  const Case cases[] = {
      {"same track and count, at once", 2, 500, std::chrono::milliseconds(0), true},
      {"just within their life", 2, 500, std::chrono::milliseconds(2000), true},
      {"too old", 2, 500, std::chrono::milliseconds(2001), false},
      {"another count", 3, 500, std::chrono::milliseconds(0), false},
      {"another track", 2, 501, std::chrono::milliseconds(0), false},
  };
  for (const auto& c : cases) {
    DataFixture f;
    f.feed(asset_fragment(kKindPreview, 1, c.early_count, iota_bytes(6, 9)));
    f.clock->advance(c.wait);
    // The early fragment came in while the deck held 500, so moving the deck now gives fragment 0
    // a different track from the one the early fragment was kept for.
    if (c.fragment0_track != 500) f.set_track(c.fragment0_track);
    f.feed(asset_fragment(kKindPreview, 0, 2, iota_bytes(6), 12, 6));
    EXPECT_EQ(f.rec->assets.size(), c.completes ? 1u : 0u) << c.name;
    EXPECT_TRUE(f.state->read()->early_fragments.empty()) << c.name << ": a fragment 0 settles them";
  }
}

TEST(DataPacketReassembly, AtMostEightEarlyFragmentsAreKeptPerPlayerAndKind) {
  DataFixture f;
  // Fragment 0 is held back, so there is no buffer to join. Of the indices 1 to 12 the last eight
  // stay, 5 to 12.
  for (std::uint16_t i = 1; i <= 12; ++i) f.feed(asset_fragment(kKindWaveform, i, 13, iota_bytes(4)));
  // Another kind from the same player has its own list, so this one pushes nothing out of the full
  // waveform list.
  f.feed(asset_fragment(kKindPreview, 1, 2, iota_bytes(6)));
  const auto st = f.state->read();
  const auto& kept = st->early_fragments.at({kPlayer, kKindWaveform});
  ASSERT_EQ(kept.size(), 8u);
  EXPECT_EQ(kept.front().index, 5u) << "the oldest went first";
  EXPECT_EQ(st->early_fragments.at({kPlayer, kKindPreview}).size(), 1u);
}

TEST(DataPacketReassembly, ADuplicateIndexReplacesAndCountsOnce) {
  DataFixture f;
  f.feed(asset_fragment(3, 0, 3, {1, 1, 1, 1, 1, 1}, 0, 6));
  f.feed(asset_fragment(3, 1, 3, {2}));
  // Index 1 again, with a longer payload: {3, 3} takes the place of {2}. Two different indices out
  // of three are held, so nothing may be handed on yet.
  f.feed(asset_fragment(3, 1, 3, {3, 3}));
  EXPECT_TRUE(f.rec->assets.empty());
  f.feed(asset_fragment(3, 2, 3, {4}));
  ASSERT_EQ(f.rec->assets.size(), 1u);
  EXPECT_EQ(f.rec->assets[0].what, "preview");
  EXPECT_EQ(f.rec->assets[0].bytes, (Bytes{1, 1, 1, 1, 1, 1, 3, 3, 4}));
  // The 9 joined bytes at 6 per column make one whole column; the remaining 3 bytes are not
  // counted. The announced total of 0 did not cut them off.
  EXPECT_EQ(f.rec->lines.back(), "Color preview complete: player 2 track 500 — 1 columns");
}

TEST(DataPacketReassembly, FragmentZeroKeepsOrReplacesTheBuffer) {
  struct Case {
    const char* name;
    std::uint32_t second_track;
    std::uint16_t second_count;
    bool kept;
  };
  const Case cases[] = {
      {"same track and count keeps the fragments", 77, 3, true},
      {"another track replaces", 78, 3, false},
      {"another count replaces", 77, 2, false},
  };
  for (const auto& c : cases) {
    DataFixture f;
    f.set_track(77);
    f.feed(cue_fragment(0, 3, 77, {0}));
    f.feed(cue_fragment(1, 3, 77, {1}));
    // Also records the query for the new track. Without it the next fragment 0 would be dropped as
    // an answer to an older question, and the buffer would stay as it was.
    f.set_track(c.second_track);
    f.feed(cue_fragment(0, c.second_count, c.second_track, {0}));
    const auto& buf = f.state->read()->cue_buffers.at(kPlayer);
    // A kept buffer holds indices 0 and 1, since the repeated fragment 0 replaces itself. A
    // replaced one holds just the new fragment 0.
    EXPECT_EQ(buf.fragments.size(), c.kept ? 2u : 1u) << c.name;
    EXPECT_EQ(buf.track.id, c.second_track) << c.name;
    EXPECT_EQ(f.deck().cues_expected_track.id, c.second_track) << c.name;
  }
}

TEST(DataPacketReassembly, LaterFragmentsOfAReplacedTrackAreDropped) {
  DataFixture f;
  const Bytes rec(532, 0);
  Bytes cue = rec;
  // Fields are big-endian, so small values go in the last byte: byte 1 for the 16-bit pad number,
  // byte 7 for the 32-bit position at offset 4.
  cue[1] = 1;  // hot cue A
  cue[7] = 100;
  // The record is split across the two fragments.
  const Bytes head(cue.begin(), cue.begin() + 100), tail(cue.begin() + 100, cue.end());
  f.set_track(77);
  f.feed(cue_fragment(0, 2, 77, head));
  f.set_track(78);
  f.feed(cue_fragment(0, 2, 78, head));
  // This has the right index and count to complete the buffer for 78, but it names 77. Taking it
  // would hand on a list mixed from two tracks.
  f.feed(cue_fragment(1, 2, 77, tail));
  EXPECT_TRUE(f.rec->cue_lists.empty());
  f.feed(cue_fragment(1, 2, 78, tail));
  ASSERT_EQ(f.rec->cue_lists.size(), 1u);
  EXPECT_EQ(f.rec->cue_tracks[0].id, 78u);
  ASSERT_EQ(f.rec->cue_lists[0].size(), 1u);
  EXPECT_EQ(f.rec->cue_lists[0][0].hot_cue, 1u);
  EXPECT_EQ(f.rec->cue_lists[0][0].position_ms, 100u);
  EXPECT_EQ(f.deck().cues_track.id, 78u);
  EXPECT_EQ(f.rec->lines.back(), "Cue data: player 2 track 78 — 1 hot, 0 memory");
}

// A cue list that names no track is the deck's; one that names the deck's
// track is taken, one that names another track is not.
TEST(DataPacketReassembly, CueTrackFromThePacketOrTheDeck) {
  for (std::uint32_t in_packet : {0u, 500u, 77u}) {
    DataFixture f;
    f.feed(cue_fragment(0, 1, in_packet, Bytes(532, 0)));
    const std::uint32_t want = in_packet == 77 ? 0 : 500;
    EXPECT_EQ(f.deck().cues_expected_track.id, want) << in_packet;
    // An empty list is still an answer: cues_track is set although the only record is an empty
    // slot.
    EXPECT_EQ(f.deck().cues_track.id, want) << in_packet;
    ASSERT_EQ(f.rec->cue_tracks.size(), want != 0 ? 1u : 0u) << in_packet;
    if (want == 0) continue;
    EXPECT_EQ(f.rec->cue_tracks[0].id, want);
    EXPECT_TRUE(f.rec->cue_lists[0].empty()) << "an empty slot";
  }
}

TEST(DataPacketReassembly, AnUndecodableCueBlockIsReportedAndNotRecorded) {
  DataFixture f;
  f.set_track(77);
  // Three bytes are no whole 532-byte record. The block reported below has 19 bytes because the 16
  // header bytes count too.
  f.feed(cue_fragment(0, 1, 77, {1, 2, 3}, 0x2a));
  EXPECT_TRUE(f.rec->cue_lists.empty());
  EXPECT_EQ(f.deck().cues_track.id, 0u);
  // The expected track is set when fragment 0 is accepted, cues_track only after decoding
  // succeeds, so the two differ after a bad block.
  EXPECT_EQ(f.deck().cues_expected_track.id, 77u);
  EXPECT_EQ(f.rec->lines.back(), "Cue data for player 2 track 77: undecodable block (19 bytes, key 0x2a)");
}

TEST(DataPacketReassembly, OneFragmentPayloadsStartWhereTheirKindSays) {
  DataFixture f;
  // A total of 0 is announced, yet all 3 bytes are handed on: 0 sets no limit to cut to. The log
  // repeats the announced 0 first and then gives the real 3.
  f.feed(asset_fragment(4, 0, 1, {1, 2, 3}, 0, 1));
  f.feed(asset_fragment(6, 0, 1, iota_bytes(16), 2));
  ASSERT_EQ(f.rec->assets.size(), 2u);
  EXPECT_EQ(f.rec->assets[0].bytes, (Bytes{1, 2, 3}));
  EXPECT_EQ(f.rec->assets[1].what, "beatgrid");
  EXPECT_EQ(f.rec->assets[1].bytes, iota_bytes(16));
  EXPECT_EQ(f.deck().beatgrid_track.id, 500u);
  EXPECT_EQ(f.rec->lines,
            (std::vector<std::string>{"Waveform detail: player 2 track 500 — 1 fragments, 0 bytes, 1B/col",
                                      "Waveform complete: player 2 track 500 — 3 bytes (0.0s)",
                                      "Beat grid: player 2 track 500 — 2 beats, 1 fragments",
                                      "Beat grid complete: player 2 track 500 — 2 beats"}));
}

TEST(DataPacketReassembly, TheAnnouncedTotalCutsButNeverPads) {
  // The first two fragments hold 2000 bytes. With 1100 more the 3100 are cut to 3000; with 900
  // more the answer stays at 2900 and gets no filler.
  for (std::size_t last : {1100u, 900u}) {
    DataFixture f;
    f.feed(asset_fragment(4, 0, 3, Bytes(1000, 1), 3000, 1));
    f.feed(asset_fragment(4, 1, 3, Bytes(1000, 2)));
    f.feed(asset_fragment(4, 2, 3, Bytes(last, 3)));
    ASSERT_EQ(f.rec->assets.size(), 1u);
    EXPECT_EQ(f.rec->assets[0].bytes.size(), std::min<std::size_t>(2000 + last, 3000));
  }
}

TEST(DataPacketReassembly, AnUnknownSenderChangesNothing) {
  DataFixture f;
  const auto before = f.deck();
  f.feed(asset_fragment(4, 0, 1, {1}, 1, 1), "169.254.0.9");
  f.feed(cue_fragment(0, 1, 77, Bytes(532, 0)), "169.254.0.9");
  EXPECT_EQ(f.deck(), before);
  EXPECT_TRUE(f.state->read()->waveform_buffers.empty());
  EXPECT_TRUE(f.rec->lines.empty());
}

TEST(FragmentBufferCap, SixteenMebibytesOrTheTotalPlusOneDatagram) {
  using Insert = WaveformFragmentBuffer::Insert;
  const std::size_t mib = 1024 * 1024;
  // The announced total is close to 4 GiB, so the fixed 16 MiB limit applies here, not the total
  // plus a datagram.
  WaveformFragmentBuffer huge(TrackRef{1}, 65535, 0xFFFFFFFFu, 8);
  for (std::uint16_t i = 0; i < 16; ++i) ASSERT_EQ(huge.store(i, Bytes(mib, 0)), Insert::added);
  EXPECT_EQ(huge.store(16, Bytes(1, 0)), Insert::over_cap);
  // Index 3 already holds 1 MiB, so just the one extra byte counts, but the buffer is exactly
  // full. The shorter replacement below frees space and is taken.
  EXPECT_EQ(huge.store(3, Bytes(mib + 1, 0)), Insert::over_cap) << "a replacement counts its growth";
  EXPECT_EQ(huge.store(3, Bytes(10, 0)), Insert::replaced);

  // The limit here is 3000 + 65536 = 68536 bytes. The first two fragments fill it exactly, so a
  // single further byte is refused.
  WaveformFragmentBuffer small(TrackRef{1}, 3, 3000, 1);
  EXPECT_EQ(small.store(0, Bytes(3000, 0)), Insert::added);
  EXPECT_EQ(small.store(1, Bytes(65536, 0)), Insert::added);
  EXPECT_EQ(small.store(2, Bytes(1, 0)), Insert::over_cap);
  // Valid indices for a count of 3 are 0 to 2. The index is reported as wrong even though the
  // buffer is full as well.
  EXPECT_EQ(small.store(3, Bytes(1, 0)), Insert::out_of_range);

  // With no announced total the limit is the full 16 MiB; a limit of 0 plus one datagram would
  // refuse longer cue lists.
  WaveformFragmentBuffer cues(TrackRef{1}, 65535, 0, 0);
  EXPECT_EQ(cues.byte_limit(), 16 * mib);
}

TEST(FragmentBufferCap, AllBuffersTogetherHoldAtMost64MebibytesOldestUnfinishedFirstToGo) {
  ObserverState st;
  const Bytes mib(1024 * 1024, 7);
  Fragment f;
  f.count = 65535;
  f.total_size = 0xFFFFFFFFu;
  // The payload is a view, so mib has to live as long as f is used.
  f.payload = mib;
  // Reuses one Fragment and changes just kind and index. The count of 65535 keeps the buffers
  // unfinished, and the state is passed directly, without packets or callbacks.
  const auto feed = [&](std::uint8_t player, std::uint8_t kind, std::uint16_t index) {
    f.kind = kind;
    f.index = index;
    return apply_fragment(st, player, TrackRef{9}, f, rt::Instant{});
  };
  // Player 1 leaves four unfinished answers of 16 MiB, one of each kind.
  for (std::uint8_t kind : {kKindWaveform, kKindPreview, kKindBeatgrid, kKindCues})
    for (std::uint16_t i = 0; i < 16; ++i) ASSERT_TRUE(feed(1, kind, i).stored);
  EXPECT_TRUE(feed(1, kKindWaveform, 3).stored) << "a replacement of the same size still fits";
  // The 64 MiB are full, so 1 MiB from player 5 needs room. The waveform buffer goes although the
  // replacement just above wrote to it last, and its 16 MiB are enough to spare the others.
  const auto taken = feed(5, kKindBeatgrid, 0);
  EXPECT_TRUE(taken.stored);
  EXPECT_FALSE(taken.over_cap);
  ASSERT_EQ(taken.dropped.size(), 1u);
  EXPECT_EQ(taken.dropped[0].player, 1u);
  EXPECT_EQ(taken.dropped[0].kind, kKindWaveform) << "the oldest buffer";
  EXPECT_EQ(taken.dropped[0].bytes, 16u * 1024 * 1024);
  EXPECT_FALSE(st.waveform_buffers.contains(1));
  EXPECT_TRUE(st.preview_buffers.contains(1));
}

// Another player's complete one-fragment answer is never refused for the
// unfinished buffers of a first; the drop is said once per period.
TEST(FragmentBufferCap, ACompleteAnswerIsNeverRefusedForAnotherPlayersUnfinishedBuffers) {
  DataFixture f;
  {
    // Player 3 needs both a track and a matching query, or its answers would be dropped as late
    // ones. The braces end the write access before feed works on the same state.
    auto st = f.state->write();
    st->map_ip("169.254.0.3", 3);
    st->deck(3).track_id = 700;
    st->deck(3).queried_track.id = 700;
  }
  // Four unfinished answers of exactly 16 MiB each fill the cap on all buffers.
  const Bytes part(32768, 1);
  // 512 fragments of 32768 bytes make 16777216 bytes, exactly 16 MiB for each kind.
  for (std::uint8_t kind : {kKindWaveform, kKindPreview, kKindBeatgrid}) {
    f.feed(asset_fragment(kind, 0, 65535, part, 0xFFFFFFFFu, kind == kKindPreview ? 6 : 1));
    for (std::uint16_t i = 1; i < 512; ++i) f.feed(asset_fragment(kind, i, 65535, part));
  }
  // Fragment 0 of a cue list also stores its 16 header bytes, so its payload is 16 shorter to keep
  // the sum at exactly 16 MiB.
  f.feed(cue_fragment(0, 65535, 500, Bytes(part.size() - 16, 1)));
  for (std::uint16_t i = 1; i < 512; ++i) f.feed(cue_fragment(i, 65535, 500, part));
  {
    const auto st = f.state->read();
    for (const auto* map :
         {&st->waveform_buffers, &st->preview_buffers, &st->beatgrid_buffers, &st->cue_buffers})
      ASSERT_EQ(map->at(kPlayer).held_bytes, 16u * 1024 * 1024);
  }
  f.rec->lines.clear();
  // The first round drops one 16 MiB buffer to fit 600 bytes. Each finished answer then gives up
  // its own buffer, so the later rounds find enough room.
  for (int round = 0; round < 3; ++round) {
    f.feed(asset_fragment(kKindWaveform, 0, 1, iota_bytes(600), 600, 1), "169.254.0.3");
    ASSERT_EQ(f.rec->assets.size(), round + 1u) << "round " << round;
    EXPECT_EQ(f.rec->assets.back().player, 3u);
  }
  std::vector<std::string> dropped;
  for (const auto& l : f.rec->lines)
    if (l.starts_with("Unfinished ")) dropped.push_back(l);
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0],
            "Unfinished waveform detail of player 2 track 500 dropped to make room (512 of 65535 fragments, "
            "16777216 bytes)");
  EXPECT_TRUE(f.state->read()->preview_buffers.contains(kPlayer)) << "only as much as needed goes";
}

// A late answer about the track the deck held before names no track; it must
// not be filed under the track the deck holds now.
TEST(DataPacketReassembly, AnAnswerForTheTrackBeforeIsDropped) {
  DataFixture f;
  // The deck's track is now 600 while queried_track is still 500, so an answer that names no track
  // can't be tied to 600.
  f.set_track(600, false);  // moved on, not yet asked for 600
  f.feed(asset_fragment(kKindWaveform, 0, 1, {1, 2, 3}, 3, 1));
  f.feed(asset_fragment(kKindPreview, 0, 1, iota_bytes(6), 6, 6));
  f.feed(asset_fragment(kKindBeatgrid, 0, 1, iota_bytes(8), 1));
  f.feed(cue_fragment(0, 1, 0, Bytes(532, 0)));
  EXPECT_TRUE(f.rec->assets.empty());
  EXPECT_TRUE(f.rec->cue_lists.empty());
  EXPECT_EQ(f.deck().waveform_track.id, 0u);
  // Now the query matches the deck, and the same waveform fragment that was dropped above is
  // accepted.
  f.set_track(600);
  f.feed(asset_fragment(kKindWaveform, 0, 1, {1, 2, 3}, 3, 1));
  ASSERT_EQ(f.rec->assets.size(), 1u);
  EXPECT_EQ(f.rec->assets[0].track.id, 600u);
}

// Answers 3.5 s late: the deck holds track 600 and has been asked for it
// when the answers for 500 land. Those that name 500 are dropped, whatever
// their kind, before they leave any trace; those that name 600 are taken.
TEST(DataPacketReassembly, AnAnswerNamingAnotherTrackIsDroppedForEveryKind) {
  for (const std::uint32_t named : {500u, 600u}) {
    SCOPED_TRACE(named);
    DataFixture f;
    f.set_track(600);
    f.feed(asset_fragment(kKindWaveform, 0, 1, {1, 2, 3}, 3, 1, named));
    f.feed(asset_fragment(kKindPreview, 0, 1, iota_bytes(6), 6, 6, named));
    f.feed(asset_fragment(kKindBeatgrid, 0, 1, iota_bytes(8), 1, 0, named));
    f.feed(cue_fragment(0, 1, named, Bytes(532, 0)));
    const bool taken = named == 600;
    EXPECT_EQ(f.rec->assets.size(), taken ? 3u : 0u);
    EXPECT_EQ(f.rec->cue_lists.size(), taken ? 1u : 0u);
    for (const auto& a : f.rec->assets) EXPECT_EQ(a.track.id, 600u) << a.what;
    const auto d = f.deck();
    EXPECT_EQ(d.waveform_track.id, taken ? 600u : 0u);
    EXPECT_EQ(d.beatgrid_track.id, taken ? 600u : 0u);
    EXPECT_EQ(d.cues_expected_track.id, taken ? 600u : 0u);
    // The arrival time stays unset too, so a dropped answer can't pass for a sign that the wanted
    // one is on its way.
    EXPECT_EQ(d.last_fragment_at.has_value(), taken);
  }
}

TEST(FragmentBufferCap, HugeAnnouncementsAllocateOnlyWhatArrives) {
  DataFixture f;
  // Reset after the fixture is built, so that its own allocations don't count.
  g_largest = 0;
  f.feed(asset_fragment(6, 0, 65535, iota_bytes(8), 0xFFFFFFFFu));
  f.feed(asset_fragment(4, 0, 65535, iota_bytes(8), 0xFFFFFFFFu, 1));
  f.feed(asset_fragment(6, 1, 65535, iota_bytes(8)));
  EXPECT_LT(g_largest.load(), 4096u);
  // The announced size is kept as a number, saturated from the beat count, while the largest
  // allocation stayed under 4096 bytes.
  EXPECT_EQ(f.state->read()->beatgrid_buffers.at(kPlayer).total_size, 0xFFFFFFFFu);

  // A one-fragment beat grid announcing 2^29 beats hands on what arrived.
  g_largest = 0;
  // A count of 1 differs from the 65535 of the unfinished beat grid, so this fragment 0 replaces
  // that buffer and completes at once.
  f.feed(asset_fragment(6, 0, 1, iota_bytes(16), 1u << 29));
  ASSERT_EQ(f.rec->assets.size(), 1u);
  EXPECT_EQ(f.rec->assets[0].bytes.size(), 16u);
  EXPECT_LT(g_largest.load(), 4096u);
}

TEST(FragmentBufferCap, ARefusedFragmentIsLoggedAtMostOncePerPeriod) {
  DataFixture f;
  // Announcing 1000 bytes gives a limit of 1000 + 65536 = 66536. The first 60000 bytes fit;
  // another 60000 would make 120000.
  f.feed(asset_fragment(4, 0, 65535, Bytes(60000, 1), 1000, 1));
  f.rec->lines.clear();
  // All three are refused, but the manual clock stands still, so they fall in one period and just
  // the first is logged.
  for (std::uint16_t i = 1; i <= 3; ++i) f.feed(asset_fragment(4, i, 65535, Bytes(60000, 1)));
  ASSERT_EQ(f.rec->lines.size(), 1u);
  EXPECT_EQ(f.rec->lines[0],
            "Fragment 1 of waveform detail refused: player 2 track 500 — buffer full (60000 bytes held, "
            "limit 66536)");
  // A refusal leaves the buffer and the bytes it already holds as they were.
  EXPECT_EQ(f.state->read()->waveform_buffers.at(kPlayer).held_bytes, 60000u);
}

}  // namespace
}  // namespace prolink
