#include "networking/deck_update.h"

#include <fmt/format.h>

#include <asio/this_coro.hpp>
#include <optional>
#include <utility>

#include "networking/deck_packet.h"
#include "prolink/deck_verdict.h"
#include "qtn/messages.h"
#include "rt/console.h"
#include "rt/escape.h"
#include "rt/log.h"
#include "rt/task.h"

namespace networking {

namespace {

spdlog::logger& nlog() { return rt::module_log("networking"); }

constexpr std::uint8_t kStageLinqTrackType = 0xff;

prolink::TrackRef entry_or_none(const std::map<std::uint8_t, prolink::TrackRef>& m, std::uint8_t deck) {
  const auto it = m.find(deck);
  return it == m.end() ? prolink::TrackRef{} : it->second;
}

// Update tasks of one deck run concurrently, so a task can reach the record
// of what was announced after a newer one: its copy of the deck is stale when
// the deck now holds another track, and the newer task announces that one.
// Called under the record's lock; the deck model's lock is never taken first.
bool superseded(const DeckUpdateContext& ctx, std::uint8_t deck, prolink::TrackRef track) {
  auto guard = ctx.state->read();
  const auto it = guard->decks.find(deck);
  return it != guard->decks.end() && it->second.track() != track;
}

// The deck now holds another track, title or artist than the task's copy.
bool holds_older_copy(const DeckUpdateContext& ctx, std::uint8_t deck, const prolink::DeckState& copy) {
  auto guard = ctx.state->read();
  const auto it = guard->decks.find(deck);
  return it != guard->decks.end() && (it->second.track() != copy.track() || it->second.title != copy.title ||
                                      it->second.artist != copy.artist);
}

// The manager's share lives as long as the load runs.
asio::awaitable<void> track_load(waveform::SharedWaveformManager manager, std::string host, std::string title,
                                 prolink::TrackRef track) {
  co_await manager->handle_track_load(std::move(host), std::move(title), track);
}

// The gate after the caller's own checks (a host, a medium other than CD or collection): no cache
// file, generation on, no earlier refusal for the title, no recent failure, no load of this track running.
asio::awaitable<bool> load_gate_passes(const DeckUpdateContext& ctx, const prolink::DeckState& d,
                                       rt::Instant now) {
  auto& wf = *ctx.waveforms;
  if (co_await wf.cache_ready(d.title)) co_return false;
  if (!wf.nfs_generation_enabled()) co_return false;
  if (co_await wf.in_no_retry_titles(d.title)) co_return false;
  if (const auto failed_at = co_await wf.backoff_entry(d.track())) {
    // Whole seconds since the failure, 0 when the instant lies ahead.
    const auto elapsed = now > *failed_at ? std::chrono::duration_cast<std::chrono::seconds>(now - *failed_at)
                                          : std::chrono::seconds(0);
    if (elapsed < kTrackLoadBackoff) co_return false;
  }
  co_return co_await wf.try_begin_in_flight(d.track());
}

// Compares the deck's copy with what its last MetaPacket carried and, when
// the track, its title or its artist changed, records and sends it. Runs
// under the deck's permit. With `paced`, a change inside the deck's gap is
// left to the task that sends at the gap's end.
asio::awaitable<void> flush_meta(DeckUpdateContext ctx, std::uint8_t deck, rt::Instant at);

asio::awaitable<void> announce_meta(const DeckUpdateContext& ctx, std::uint8_t deck,
                                    const prolink::DeckState& d, const prolink::Told& told, bool paced) {
  // A load being gathered, or values that waited out the bridge's pause: the
  // update that brings them whole, or finds them read since, tells them.
  if (!told.track) co_return;
  const auto clock = ctx.clock ? ctx.clock : rt::steady_clock();
  auto& meta = *ctx.meta_track_ids;
  bool send = false;
  bool later = false;
  rt::Instant at{};
  {
    auto sent = meta.sent.write();
    const auto it = sent->find(deck);
    bool record = false;
    if (d.title.empty()) {
      // Another track (or none) whose title is not known yet: the deck's
      // metadata reads empty, so that the QTN does not keep the old track's
      // title under it. Sent only while the QTN holds a title or artist, so
      // at most one follows each titled packet and needs no pacing of its own.
      record = it != sent->end() && it->second.track != d.track();
      send = record && (!it->second.title.empty() || !it->second.artist.empty());
    } else {
      // Once per new track, and again when the track's title or artist
      // changed (a StageLinQ artist comes after the title, empty included).
      if (it == sent->end()) {
        send = d.track_id != 0;
      } else {
        const MetaSent& previous = it->second;
        // The same id from another medium is another track.
        send = previous.track != d.track() ||
               (d.track_id != 0 && (previous.title != d.title || previous.artist != d.artist));
      }
      if (send && paced && meta.pacing) {
        const auto turn = meta.pacing->claim(deck, clock->now(), at);
        later = turn == StoppedDeckPacing::Turn::Later;
        send = turn == StoppedDeckPacing::Turn::Now;
      }
      record = send;
    }
    if (record) (*sent)[deck] = MetaSent{d.track(), d.title, d.artist};
  }
  if (later) {
    auto executor = ctx.executor ? ctx.executor : co_await asio::this_coro::executor;
    rt::spawn(std::move(executor), "meta_packet", flush_meta(ctx, deck, at));
  }
  if (send && ctx.sender) {
    qtn::MetaPacket packet;
    packet.deck = deck;
    packet.title = d.title;
    packet.artist = d.artist;
    (void)co_await ctx.sender->send_meta(std::move(packet));
  }
}

// Whether this task tells the QTN of a stopped deck with this verdict. A
// deck not yet current waits; one whose player went unheard is told so once,
// by the push loop, which notices the bridge's own pause first: a copy taken
// here just after a wake, before any loop noticed it, would read a deck that
// played throughout as unheard.
bool told_by_update(prolink::DeckVerdict verdict) {
  return verdict == prolink::DeckVerdict::Current || verdict == prolink::DeckVerdict::Gone;
}

// The MetaPacket at the end of a deck's gap, with the deck as it then stands.
asio::awaitable<void> flush_meta(DeckUpdateContext ctx, std::uint8_t deck, rt::Instant at) {
  const auto clock = ctx.clock ? ctx.clock : rt::steady_clock();
  const auto now = clock->now();
  if (at > now) co_await rt::sleep_for(std::chrono::ceil<std::chrono::milliseconds>(at - now));
  const auto permit = co_await ctx.meta_track_ids->order[deck].acquire();
  ctx.meta_track_ids->pacing->flushed(deck, clock->now());
  std::optional<prolink::DeckState> copy;
  prolink::Told told;
  {
    auto guard = ctx.state->read();
    copy = prolink::get_deck(*guard, deck);
    if (copy) told = prolink::tell(*copy, guard->devices, guard->pause, clock->now(), prolink::kDeckLimits);
  }
  if (!copy || copy->title.empty()) co_return;
  co_await announce_meta(ctx, deck, *copy, told, false);
}

// The packet of a stopped deck at the end of its period, with the deck as it then stands.
asio::awaitable<void> flush_stopped_deck(DeckUpdateContext ctx, std::uint8_t deck, rt::Instant at) {
  const auto clock = ctx.clock ? ctx.clock : rt::steady_clock();
  const auto now = clock->now();
  if (at > now) co_await rt::sleep_for(std::chrono::ceil<std::chrono::milliseconds>(at - now));
  ctx.stopped_pacing->flushed(deck, clock->now());
  // A stop of the process between the copy and the send makes it old news.
  const rt::PauseWatch copied(nullptr, rt::Duration::zero());
  std::optional<prolink::DeckState> copy;
  MixerBlock mixer;
  prolink::Told told;
  {
    auto guard = ctx.state->read();
    copy = prolink::get_deck(*guard, deck);
    mixer = copy_mixer(*guard, clock->now());
    if (copy) told = prolink::tell(*copy, guard->devices, guard->pause, clock->now(), prolink::kDeckLimits);
  }
  if (!copy || told.playing || !told_by_update(told.verdict)) co_return;
  (void)co_await ctx.sender->send_deck(
      build_deck_packet(deck, *copy, told, mixer, ctx.routing.get(), BarCount::FromBeatOne), &copied);
}

}  // namespace

MetaSentMap::MetaSentMap(std::chrono::milliseconds min_gap)
    : pacing(min_gap > std::chrono::milliseconds(0) ? std::make_shared<StoppedDeckPacing>(min_gap)
                                                    : nullptr) {}

StoppedDeckPacing::Turn StoppedDeckPacing::claim(std::uint8_t deck, rt::Instant now, rt::Instant& at) {
  std::lock_guard lock(mutex_);
  auto& e = decks_[deck];
  if (e.due) return Turn::Covered;
  if (!e.last || now - *e.last >= period_) {
    e.last = now;
    return Turn::Now;
  }
  e.due = true;
  at = *e.last + period_;
  return Turn::Later;
}

void StoppedDeckPacing::flushed(std::uint8_t deck, rt::Instant now) {
  std::lock_guard lock(mutex_);
  auto& e = decks_[deck];
  e.due = false;
  e.last = now;
}

std::string_view slot_name(std::uint8_t track_slot) {
  switch (track_slot) {
    case 1:
      return "CD";
    case 2:
      return "SD card";
    case 3:
      return "USB";
    case 4:
      return "rekordbox collection (no NFS audio)";
    default:
      return "unknown slot";
  }
}

std::string track_loaded_line(std::uint8_t deck, std::string_view title, std::string_view track_key) {
  return fmt::format("[Deck {}] Track loaded: \"{}\" — hash: {}\n", deck, rt::escape_text(title), track_key);
}

asio::awaitable<void> on_deck_update(DeckUpdateContext ctx, std::uint8_t deck) {
  const auto clock = ctx.clock ? ctx.clock : rt::steady_clock();

  // A stop of the process between the copy and the send makes it old news.
  const rt::PauseWatch copied(nullptr, rt::Duration::zero());
  std::optional<prolink::DeckState> copy;
  MixerBlock mixer;
  prolink::Told told;
  {
    auto guard = ctx.state->read();
    const auto now = clock->now();
    copy = prolink::get_deck(*guard, deck);
    if (!copy) co_return;
    mixer = copy_mixer(*guard, now);
    told = prolink::tell(*copy, guard->devices, guard->pause, now, prolink::kDeckLimits);
  }
  const prolink::DeckState& d = *copy;

  // A stopped deck reaches the QTN only through this task, once its value is true now.
  if (!told.playing && ctx.sender && told_by_update(told.verdict)) {
    rt::Instant at{};
    const auto turn =
        ctx.stopped_pacing ? ctx.stopped_pacing->claim(deck, clock->now(), at) : StoppedDeckPacing::Turn::Now;
    if (turn == StoppedDeckPacing::Turn::Now) {
      (void)co_await ctx.sender->send_deck(
          build_deck_packet(deck, d, told, mixer, ctx.routing.get(), BarCount::FromBeatOne), &copied);
    } else if (turn == StoppedDeckPacing::Turn::Later) {
      rt::spawn(ctx.executor, "stopped_deck_packet", flush_stopped_deck(ctx, deck, at));
    }
  }

  // Title hand-over and metadata, one task of the deck at a time; a task
  // whose copy is older than the deck leaves both to the newer one. A deck
  // without a title, or without a track, is handed over and compared too: a
  // generation of the track it held stops, what waited for that track to
  // leave is lifted, and the QTN no longer shows the old title.
  {
    const auto permit = co_await ctx.meta_track_ids->order[deck].acquire();
    if (!holds_older_copy(ctx, deck, d)) {
      if (ctx.waveforms) {
        // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
        std::string title;
        if (d.track_id != 0) title = d.title;
        co_await ctx.waveforms->set_deck_title(deck, d.track(), std::move(title));
      }
      co_await announce_meta(ctx, deck, d, told, true);
    }
  }

  // StageLinQ decks (track type 0xff) and decks without a track stop here.
  if (d.track_id == 0 || d.title.empty() || d.track_type == kStageLinqTrackType) co_return;

  // Announcement, once per new track of the deck; the lock is held until
  // the line is out so that concurrent tasks cannot announce it twice.
  bool changed = false;
  {
    auto ids = ctx.loaded_track_ids->write();
    changed = entry_or_none(*ids, deck) != d.track() && !superseded(ctx, deck, d.track());
    if (changed) {
      (*ids)[deck] = d.track();
      rt::write_stdout(track_loaded_line(deck, d.title, qtn::track_key(d.title)));
    }
  }

  // The host whose media holds the track. A linked track's file is on its
  // source player: while that player is gone no host is known, as the deck's
  // own player cannot serve it.
  const std::uint8_t source = d.track_source_player;
  std::string host = d.ip;
  if (source != 0 && source != deck) {
    host.clear();
    auto guard = ctx.state->read();
    const auto it = guard->decks.find(source);
    if (it != guard->decks.end()) host = it->second.ip;
  }

  if (changed) {
    VB_INFO(nlog(), "[WF] Track {} on player {} is on player {}'s {} ({})", d.track_id, deck, source,
            slot_name(d.track_slot), host);
  }

  // The track-load gate, on every run.
  if (!ctx.waveforms || host.empty()) co_return;
  if (d.track_slot == 1 || d.track_slot == 4) co_return;
  if (!co_await load_gate_passes(ctx, d, clock->now())) co_return;
  auto executor = ctx.executor ? ctx.executor : co_await asio::this_coro::executor;
  rt::spawn(std::move(executor), "handle_track_load",
            track_load(ctx.waveforms, std::move(host), d.title, d.track()));
}

}  // namespace networking
