/*
 * Checks how requests for track metadata are chosen, encoded, recorded and spaced.
 * metadata_query_due looks at one deck and a time and says what to ask for; metadata_queries turns
 * that into an ordered list of selectors for the player's model, and build_selector_query turns a
 * selector into a packet. send_metadata_requests is then run on shared state to check the stamps
 * it leaves on each deck. Last, a simulated booth drives RequestSchedule pass by pass, feeding
 * loads and answers into the decks that the schedule reads. Deck times are set relative to one
 * fixed instant, so the limits can be tested exactly.
 */
#include "prolink/metadata.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "rt/runtime.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using prolink::DeckState;
using prolink::MetaQuery;
using prolink::MissingPayloads;

// Well past the zero instant, so that cases can subtract up to 31 s and still get an ordinary
// time.
const rt::Instant kNow = rt::Instant{} + 10h;

// A deck whose track 77 has everything; cases take things away.
DeckState complete_deck() {
  DeckState d;
  d.player = 2;
  d.ip = "169.254.0.2";
  d.name = "CDJ-2000";
  d.track_id = 77;
  d.queried_track.id = 77;
  d.title = "Song";
  d.waveform_track.id = 77;
  d.beatgrid_track.id = 77;
  d.cues_track.id = 77;
  // Puts the deck inside the 30 s window that starts at the first request, with the last request
  // long enough ago for one retry. A case that only removes a payload is therefore due at once,
  // and a case expecting nothing must change a time or a count.
  d.first_query_at = kNow - 10s;
  d.last_query_at = kNow - 9s;
  d.metadata_retries = 1;
  return d;
}

// A missing title, or a track other than the queried one, asks for everything; otherwise only
// payloads whose track differs from the deck's are asked for. The wait since the last request
// grows with the retry count: 1 s suffices at 0 retries, 4 s at 2, and 29 s is still too short at
// 10. A recent fragment also holds a request back, for 1.5 s.
TEST(MetadataQueryDue, Table) {
  struct Case {
    const char* name;
    std::function<void(DeckState&)> change;
    std::optional<MetaQuery> expected;
  };
  const auto wf = MetaQuery::payloads({.waveform = true});
  const auto cues = MetaQuery::payloads({.cues = true});
  const Case cases[] = {
      {"complete", [](DeckState&) {}, std::nullopt},
      {"no address", [](DeckState& d) { d.ip.clear(), d.title.clear(); }, std::nullopt},
      {"no track", [](DeckState& d) { d.track_id = 0; }, std::nullopt},
      {"new track at once",
       [](DeckState& d) {
         // Both times would hold back a retry, the request being 200 ms old and the fragment 100
         // ms old. A track that has not been queried yet must ignore them.
         d.track_id = 78;
         d.last_query_at = kNow - 200ms;
         d.last_fragment_at = kNow - 100ms;
       },
       MetaQuery::full()},
      // Ids are per medium: the same id from another player's medium or slot is another track.
      {"same id from another player's medium", [](DeckState& d) { d.track_source_player = 3; },
       MetaQuery::full()},
      {"same id from another slot", [](DeckState& d) { d.track_slot = 2; }, MetaQuery::full()},
      {"assets of the same id on another medium",
       [](DeckState& d) { d.track_source_player = 3, d.queried_track = d.track(); },
       MetaQuery::payloads({.waveform = true, .beatgrid = true, .cues = true})},
      // A cue query can be lost before any fragment shows that cues exist: the
      // back-off table asks again; past it, only cues seen in part are asked for.
      {"cue list not arrived, within the table", [](DeckState& d) { d.cues_track.id = 0; }, cues},
      {"cue list not arrived, first request over 30 s ago",
       [](DeckState& d) { d.cues_track.id = 0, d.first_query_at = kNow - 31s, d.last_query_at = kNow - 31s; },
       std::nullopt},
      {"cue list not arrived, retries 10",
       [](DeckState& d) { d.cues_track.id = 0, d.metadata_retries = 10, d.last_query_at = kNow - 31s; },
       std::nullopt},
      {"cue list not arrived, asked 1.9 s ago",
       [](DeckState& d) { d.cues_track.id = 0, d.last_query_at = kNow - 1900ms; }, std::nullopt},
      {"cues owed", [](DeckState& d) { d.cues_track.id = 0, d.cues_expected_track.id = 77; }, cues},
      {"cues owed, first request over 30 s ago",
       [](DeckState& d) {
         // Cues known to exist are still asked for after the 30 s window, once the longer wait has
         // passed; 31 s meets it.
         d.cues_track.id = 0, d.cues_expected_track.id = 77, d.first_query_at = kNow - 31s,
         d.last_query_at = kNow - 31s;
       },
       cues},
      {"cues of an old track",
       [](DeckState& d) {
         // The expected cues belong to track 76 while the deck holds 77, so nothing is owed, and
         // the window for asking blindly has closed.
         d.cues_track.id = 76, d.cues_expected_track.id = 76, d.first_query_at = kNow - 31s,
         d.last_query_at = kNow - 31s;
       },
       std::nullopt},
      {"cue list and waveform missing", [](DeckState& d) { d.cues_track.id = 0, d.waveform_track.id = 0; },
       MetaQuery::payloads({.waveform = true, .cues = true})},
      {"title missing", [](DeckState& d) { d.title.clear(); }, MetaQuery::full()},
      {"waveform and beat grid", [](DeckState& d) { d.waveform_track.id = 0, d.beatgrid_track.id = 5; },
       MetaQuery::payloads({.waveform = true, .beatgrid = true})},
      {"fragment 1.4 s ago",
       [](DeckState& d) { d.waveform_track.id = 0, d.last_fragment_at = kNow - 1400ms; }, std::nullopt},
      {"fragment 1.5 s ago",
       [](DeckState& d) { d.waveform_track.id = 0, d.last_fragment_at = kNow - 1500ms; }, wf},
      {"fragment stamped later than now",
       [](DeckState& d) { d.waveform_track.id = 0, d.last_fragment_at = kNow + 5s; }, std::nullopt},
      {"retries 2, asked 3.9 s ago",
       [](DeckState& d) { d.waveform_track.id = 0, d.metadata_retries = 2, d.last_query_at = kNow - 3900ms; },
       std::nullopt},
      {"retries 2, asked 4.0 s ago",
       [](DeckState& d) { d.waveform_track.id = 0, d.metadata_retries = 2, d.last_query_at = kNow - 4s; },
       wf},
      {"retries 0, asked 1 s ago",
       [](DeckState& d) { d.waveform_track.id = 0, d.metadata_retries = 0, d.last_query_at = kNow - 1s; },
       wf},
      {"retries 7 use 8 s",
       [](DeckState& d) { d.waveform_track.id = 0, d.metadata_retries = 7, d.last_query_at = kNow - 7999ms; },
       std::nullopt},
      {"retries 10 use 30 s",
       [](DeckState& d) {
         // The first request is only 5 s old, so the 30 s wait can come only from the retry count
         // and not from the age of the series.
         d.waveform_track.id = 0, d.metadata_retries = 10, d.first_query_at = kNow - 5s,
         d.last_query_at = kNow - 29s;
       },
       std::nullopt},
      {"first request exactly 30 s ago: table",
       [](DeckState& d) {
         // Exactly 30 s still counts as inside the window, so the table applies and a request 8 s
         // old is enough at 3 retries. One nanosecond more, in the next case, switches to the 30 s
         // wait and 8 s is too short.
         d.waveform_track.id = 0, d.metadata_retries = 3, d.first_query_at = kNow - 30s,
         d.last_query_at = kNow - 8s;
       },
       wf},
      {"first request just over 30 s ago: 30 s",
       [](DeckState& d) {
         d.waveform_track.id = 0, d.metadata_retries = 3, d.first_query_at = kNow - 30s - 1ns,
         d.last_query_at = kNow - 8s;
       },
       std::nullopt},
      {"no first request: 30 s",
       [](DeckState& d) { d.waveform_track.id = 0, d.first_query_at.reset(), d.last_query_at = kNow - 29s; },
       std::nullopt},
      {"never asked",
       [](DeckState& d) { d.waveform_track.id = 0, d.first_query_at.reset(), d.last_query_at.reset(); }, wf},
  };
  for (const auto& c : cases) {
    // Each row starts from a fresh complete deck, so a change cannot leak into the next row.
    DeckState d = complete_deck();
    c.change(d);
    EXPECT_EQ(prolink::metadata_query_due(d, kNow), c.expected) << c.name;
  }
}

TEST(MetadataQueries, ProfilesAndFilter) {
  // Four different bytes make the byte order visible: the 3000 profile sends the id low byte first
  // in two of its selectors and high byte first in the rest.
  const std::uint32_t t = 0x01020304;
  const std::array<std::uint8_t, 4> be{1, 2, 3, 4}, le{4, 3, 2, 1};
  using S = prolink::QuerySelector;
  // The order is part of the expectation, as the vectors are compared element by element. Payload
  // queries keep only the selectors whose last byte is 4, 5 or 6, in their profile's order, so the
  // cue selector (5) comes last here but first in the 3000 profile.
  const std::vector<S> other = {{be, 0, 0, 8, 6}, {be, 0, 0, 8, 4}, {be, 0, 0, 8, 3}, {be, 0, 0, 8, 1},
                                {be, 0, 0, 8, 2}, {be, 0, 0, 8, 8}, {be, 0, 0, 8, 5}};
  const std::vector<S> cdj3000 = {{be, 0, 8, 0, 5}, {be, 2, 0, 0, 2}, {le, 0, 8, 0, 6}, {be, 2, 0, 8, 4},
                                  {le, 2, 0, 8, 3}, {be, 0, 8, 0, 1}, {be, 0, 8, 0, 2}};
  EXPECT_EQ(prolink::metadata_queries(false, t, MetaQuery::full()), other);
  EXPECT_EQ(prolink::metadata_queries(true, t, MetaQuery::full()), cdj3000);

  const auto cues = MetaQuery::payloads({.cues = true});
  EXPECT_EQ(prolink::metadata_queries(true, t, cues), std::vector<S>{cdj3000[0]});
  EXPECT_EQ(prolink::metadata_queries(false, t, cues), std::vector<S>{other[6]});
  const auto all = MetaQuery::payloads({true, true, true});
  EXPECT_EQ(prolink::metadata_queries(false, t, all), (std::vector<S>{other[0], other[1], other[6]}));
  EXPECT_EQ(prolink::metadata_queries(true, t, all), (std::vector<S>{cdj3000[0], cdj3000[2], cdj3000[3]}));
  // A payload query with nothing missing must give an empty list, not fall back to the full one.
  EXPECT_TRUE(prolink::metadata_queries(true, t, MetaQuery::payloads({})).empty());
}

TEST(MetadataQueries, ModelTestAndDebugText) {
  EXPECT_TRUE(prolink::uses_3000_profile("CDJ-3000"));
  // The model is found anywhere within the name, and case matters, as the lower-case name below
  // shows.
  EXPECT_TRUE(prolink::uses_3000_profile("my CDJ-1500X deck"));
  EXPECT_FALSE(prolink::uses_3000_profile(""));
  EXPECT_FALSE(prolink::uses_3000_profile("cdj-3000"));
  EXPECT_EQ(MetaQuery::full().debug_text(), "Full");
  EXPECT_EQ(MetaQuery::payloads({.waveform = true, .cues = true}).debug_text(),
            "Payloads(MissingPayloads { waveform: true, beatgrid: false, cues: true })");
}

TEST(SelectorQuery, CarriesPlayerSlotAndSelectorBytes) {
  const prolink::Mac mac{0x00, 0x1b, 0x21, 0x0a, 0x0b, 0x0c};
  const prolink::QuerySelector s{{0xde, 0xad, 0xbe, 0xef}, 2, 8, 0, 4};
  // The selector's single bytes are not contiguous in the packet: 2, 8, 0 and 4 land at 32, 34, 35
  // and 40, with the link marker at 33 and the word at 36 to 39.
  const auto p = prolink::build_selector_query(mac, s, 3, 0, 6);
  const std::uint8_t head[] = {'Q', 's', 'p', 't', '1', 'W', 'm', 'J', 'O', 'L', 0x55, 'Q', 'Z', 'B', '-'};
  EXPECT_TRUE(std::equal(std::begin(head), std::end(head), p.begin()));
  EXPECT_EQ(p[31], 0x01);
  EXPECT_EQ(p[32], 2);
  EXPECT_EQ(p[34], 8);
  EXPECT_EQ(p[35], 0);
  EXPECT_EQ((std::array<std::uint8_t, 4>{p[36], p[37], p[38], p[39]}), s.word);
  EXPECT_EQ(p[40], 4);
  EXPECT_EQ(p[41], 3);
  EXPECT_EQ(p[42], 3);  // slot 0: the player number
  EXPECT_EQ(p[43], 1);
  // Recomputed from the finished packet with the same arguments, so the stored marker has to agree
  // with the bytes as they are sent.
  EXPECT_EQ(p[33], prolink::link_marker(p, 33, mac, 6));
  // A slot other than 0 goes into byte 42 unchanged instead of the player number.
  EXPECT_EQ(prolink::build_selector_query(mac, s, 3, 2, 6)[42], 2);
}

}  // namespace

namespace {

// The request task's bookkeeping, with addresses that do not read as IPv4 so
// that nothing is sent (the packets are checked against simulated players).
TEST(SendMetadataRequests, StampsEveryDueDeckBeforeSending) {
  rt::Runtime runtime(1);
  // Nothing in the test advances this clock, so the stamps can be compared with kNow exactly.
  auto clock = std::make_shared<rt::ManualClock>(kNow);
  auto state = prolink::make_shared_state();
  {
    // The write handle lives only in this block and is gone before the task starts working on the
    // same state.
    auto w = state->write();
    auto& fresh = w->deck(1);  // new track: a new series
    fresh.ip = "not-an-ip";
    fresh.track_id = 5;
    auto& again = w->deck(2);  // same track, title missing: a retry
    again = complete_deck();
    again.ip = "player-two";
    again.title.clear();
    auto& saturated = w->deck(3);
    saturated = complete_deck();
    saturated.player = 3;
    saturated.ip = "x";
    saturated.waveform_track.id = 0;
    saturated.cues_track.id = 0;
    // With this many retries, cues are asked for only when known to exist; without this line the
    // expected log would name the waveform alone.
    saturated.cues_expected_track.id = 77;
    // The counter's ceiling. It has to stay at 255, since wrapping to 0 would bring back the
    // shortest wait.
    saturated.metadata_retries = 255;
    // Without a last request the deck is due at once; the 9 s from complete_deck would be too
    // short at this retry count.
    saturated.last_query_at.reset();
    auto& done = w->deck(4);
    done = complete_deck();
    done.player = 4;
  }
  std::vector<std::string> logs;
  std::mutex m;
  auto on_log = [&](const std::string& t) {
    // The task may log from a runtime thread while the test thread owns the vector. The logs are
    // read without the lock below only after the task has ended.
    std::lock_guard lock(m);
    logs.push_back(t);
  };
  auto socket = std::make_shared<prolink::UdpSocket>(runtime.executor(), asio::ip::udp::v4());
  auto task = rt::spawn(runtime.executor(), "requests",
                        prolink::send_metadata_requests(socket, {}, state, on_log, 1, clock, 1ms));
  ASSERT_TRUE(task.wait_for(test_support::patient(5s)));
  auto st = state->read();
  EXPECT_EQ(st->decks.at(1).queried_track.id, 5u);
  EXPECT_EQ(st->decks.at(1).metadata_retries, 0);
  EXPECT_EQ(st->decks.at(1).first_query_at, kNow);
  EXPECT_EQ(st->decks.at(1).last_query_at, kNow);
  EXPECT_EQ(st->decks.at(2).metadata_retries, 2);
  // A retry keeps the start of its series, because the 30 s window is measured from it; only the
  // last request time moves.
  EXPECT_EQ(st->decks.at(2).first_query_at, kNow - 10s);
  EXPECT_EQ(st->decks.at(2).last_query_at, kNow);
  EXPECT_EQ(st->decks.at(3).metadata_retries, 255);
  EXPECT_EQ(st->decks.at(4).last_query_at, kNow - 9s);
  // Deck 1 leaves no line, as its first request is not a retry, and neither does deck 4, which
  // lacks nothing.
  EXPECT_EQ(logs, (std::vector<std::string>{"Metadata retry 2 for player 2 track 77: title",
                                            "Metadata retry 255 for player 3 track 77: waveform, cues"}));
}

}  // namespace

namespace {

// The sender loop's request rule, pass by pass on a manual clock. A request
// is sent for 210 ms (seven queries 30 ms apart) and stamps its deck as the
// request task does; the player answers 300 ms after it starts. An analysed
// track's answer brings everything; an unanalysed one's neither beat grid nor
// cues, so the deck is asked again and again.
struct Load {
  // Offset from the start of the run. The load takes effect in the first pass at or after it, so
  // 50 ms shows up in the pass at 100 ms.
  rt::Duration at;
  std::uint8_t player;
  std::uint32_t track;
  bool analysed = true;
};

struct Sent {
  std::uint8_t player;
  rt::Instant start;
  // True for the request that first names a newly loaded track, false for a retry. The two follow
  // different timing rules in the checks below.
  bool first;
};

// Each pass applies loads, then answers, then asks the schedule who is due, so a decision sees
// what arrived up to that instant. The result lists requests in the order they started; `before`
// can prepare decks ahead of the first pass.
std::vector<Sent> run_booth(const std::vector<Load>& loads, rt::Duration length,
                            const std::function<void(prolink::ObserverState&)>& before = {}) {
  constexpr auto kPass = 100ms, kSending = 210ms, kAnswer = 300ms;
  const rt::Instant t0 = kNow;
  prolink::ObserverState st;
  if (before) before(st);
  prolink::RequestSchedule schedule(3s);
  std::map<std::uint8_t, rt::Instant> sending_until;
  struct Answer {
    rt::Instant at;
    std::uint8_t player;
    prolink::TrackRef track;
    bool full;
  };
  std::vector<Answer> answers;
  std::map<std::uint8_t, bool> analysed;
  std::vector<Sent> sent;
  for (rt::Instant now = t0; now < t0 + length; now += kPass) {
    for (const auto& l : loads) {
      // The window is open at its start and closed at its end, so a load falls into one pass only:
      // 50 ms matches at now = 100 ms but not at 0 or 200 ms.
      if (l.at > now - t0 - kPass && l.at <= now - t0) {
        auto& d = st.deck(l.player);
        d.ip = fmt::format("169.254.0.{}", l.player);
        d.name = "CDJ-2000NXS2";
        d.track_id = l.track;
        d.title.clear();
        analysed[l.player] = l.analysed;
      }
    }
    for (const auto& a : answers) {
      if (a.at > now - kPass && a.at <= now) {
        auto& d = st.deck(a.player);
        // An answer to a track that has since been replaced is dropped. Otherwise the old title
        // would land on the new track and its own request would look answered.
        if (d.track() != a.track) continue;
        if (a.full) d.title = "Title";
        d.waveform_track = a.track;
        // For an unanalysed track both references stay behind the deck's track, which keeps the
        // deck due for as long as the run lasts.
        if (analysed[a.player]) d.beatgrid_track = d.cues_track = a.track;
        d.last_fragment_at = a.at;
      }
    }
    // The callback reports a player as busy while its 210 ms of sending lasts. With passes 100 ms
    // apart, that blocks the next two and frees the third.
    const auto due = schedule.due(st.decks, now, [&](std::uint8_t p) {
      const auto it = sending_until.find(p);
      return it != sending_until.end() && it->second > now;
    });
    for (const auto& r : due) {
      auto& d = st.deck(r.player);
      // Has to be asked before the stamps below: once queried_track and last_query_at are set, the
      // deck no longer counts as due and the kind of answer would be lost.
      const auto q = prolink::metadata_query_due(d, now);
      const bool first = d.queried_track != d.track();
      if (first) {
        d.queried_track = d.track();
        d.first_query_at = now;
        d.metadata_retries = 0;
      } else {
        ++d.metadata_retries;
      }
      d.last_query_at = now;
      sending_until[r.player] = now + kSending;
      answers.push_back({now + kAnswer, r.player, d.track(), q && q->is_full()});
      // The schedule must class a request as first or retry exactly as the deck's own fields do.
      EXPECT_EQ(r.first, first);
      sent.push_back({r.player, now, first});
    }
    // Tells the schedule what really went out and when, after the decks are stamped, so that its
    // spacing can count from this pass.
    schedule.started(due, now);
  }
  return sent;
}

TEST(RequestSchedule, ANewTracksFirstRequestGoesOutInTheNextPass) {
  // Deck 3 has held a track whose title did not come: it is being retried.
  const auto retrying = [](prolink::ObserverState& st) {
    auto& d = st.deck(3);
    d.ip = "169.254.0.3";
    d.name = "CDJ-2000NXS2";
    d.track_id = 30;
    d.queried_track = d.track();
    d.first_query_at = kNow - 20s;
    d.last_query_at = kNow - 10s;
    d.metadata_retries = 4;
  };
  struct Row {
    const char* name;
    std::vector<Load> loads;
    std::function<void(prolink::ObserverState&)> before;
  };
  const Row rows[] = {
      {"second deck 0.2 s after the first", {{50ms, 1, 10}, {250ms, 2, 20}}, {}},
      {"second deck 1 s after the first", {{50ms, 1, 10}, {1050ms, 2, 20}}, {}},
      {"just after a retry of another deck", {{150ms, 2, 20}, {1250ms, 1, 10}}, retrying},
      // Deck 1's track lacks beat grid and cues: its retries go on; each new
      // track on deck 2 lands just after one of them.
      {"beside an unanalysed track",
       {{50ms, 1, 10, false}, {3150ms, 2, 20}, {6150ms, 2, 21}, {9050ms, 2, 22}, {9150ms, 2, 23}},
       {}},
      {"the same deck loading twice in 0.2 s", {{50ms, 2, 20}, {250ms, 2, 21}}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto sent = run_booth(row.loads, 20s, row.before);
    for (const auto& l : row.loads) {
      const auto load_at = kNow + l.at;
      // The first request that names this load's track starts within 100 ms
      // of it (or at once after the player's previous request ended).
      const auto it = std::find_if(sent.begin(), sent.end(), [&](const Sent& s) {
        return s.player == l.player && s.first && s.start >= load_at;
      });
      ASSERT_NE(it, sent.end()) << "load of track " << l.track;
      // The limit is reached when track 23 loads at 9150 ms: the request for track 22 began at
      // 9100 and blocks its player until 9310, so the next free pass is 9400, 250 ms after the
      // load.
      EXPECT_LE(it->start - load_at, 250ms) << "load of track " << l.track;
      // Detects a load that came while the same player's previous request was still being sent.
      // Only then may the new request miss the 100 ms limit.
      const bool after_own = std::any_of(sent.begin(), sent.end(), [&](const Sent& s) {
        return s.player == l.player && s.start < load_at && load_at - s.start < 210ms;
      });
      if (!after_own) {
        EXPECT_LE(it->start - load_at, 100ms) << "load of track " << l.track;
      }
    }
    // Per player: never two requests at once; a retry 3 s or more after the
    // player's previous request; retries to all players 3 s apart.
    std::map<std::uint8_t, rt::Instant> last;
    std::optional<rt::Instant> last_retry;
    for (const auto& s : sent) {
      if (const auto it = last.find(s.player); it != last.end()) {
        EXPECT_GE(s.start - it->second, 210ms) << "player " << int(s.player);
        if (!s.first) {
          EXPECT_GE(s.start - it->second, 3s) << "player " << int(s.player);
        }
      }
      if (!s.first) {
        // Retries to several players may share one pass, so equal start times are skipped; the 3 s
        // apply between different passes.
        if (last_retry && *last_retry != s.start) {
          EXPECT_GE(s.start - *last_retry, 3s);
        }
        last_retry = s.start;
      }
      last[s.player] = s.start;
    }
  }
  // The unanalysed track keeps being asked for, at the spacing, not faster.
  const auto sent = run_booth({{50ms, 1, 10, false}}, 20s);
  std::vector<rt::Duration> retries;
  for (const auto& s : sent)
    if (!s.first) retries.push_back(s.start - kNow);
  EXPECT_GE(retries.size(), 3u);
  // The load at 50 ms is first requested at 100 ms, and the 3 s spacing puts the first retry at
  // 3100 ms. The deck's own waits are over by then: 1 s after the request, and 1.5 s after the
  // answer at 400 ms.
  EXPECT_EQ(retries.front(), 3100ms);
}

}  // namespace
