#include "networking/deck_update.h"

#include <fmt/format.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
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

// What a deck's task remembers of its earlier passes.
struct DeckUpdater::Memory {
  // The track and title last handed to the waveform manager.
  bool handed = false;
  prolink::TrackRef handed_track;
  std::string handed_title;
  // The track and title whose load gate was last asked, when, and whether
  // the track's cache file was found then (no load is ever due for it).
  std::optional<rt::Instant> gate_at;
  prolink::TrackRef gate_track;
  std::string gate_title;
  bool cached = false;
  // A stopped deck's packet due at the end of its period: the deck's task
  // sends it then, instead of a task of its own (waiting as such a task
  // would, on the steady clock).
  std::optional<std::chrono::steady_clock::time_point> stopped_due;
};

using PassMemory = DeckUpdater::Memory;

namespace {

spdlog::logger& nlog() { return rt::module_log("networking"); }

constexpr std::uint8_t kStageLinqTrackType = 0xff;

prolink::TrackRef entry_or_none(const std::map<std::uint8_t, prolink::TrackRef>& m, std::uint8_t deck) {
  const auto it = m.find(deck);
  return it == m.end() ? prolink::TrackRef{} : it->second;
}

// A pass can reach the record of what was announced after the deck moved on
// (and one-off passes of one deck may run at once): its copy of the deck is
// stale when the deck now holds another track, and the pass that copied that
// one announces it. Called under the record's lock; the deck model's lock is
// never taken first.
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
// A cache file found is noted in `memory`: no load is ever due for that track.
asio::awaitable<bool> load_gate_passes(const DeckUpdateContext& ctx, const prolink::DeckState& d,
                                       rt::Instant now, PassMemory* memory) {
  auto& wf = *ctx.waveforms;
  if (co_await wf.cache_ready(d.title)) {
    if (memory) memory->cached = true;
    co_return false;
  }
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

// Whether the deck's copy is to be recorded as what the QTN was told, and
// sent, against what its last MetaPacket carried (before any pacing).
void meta_change(const std::map<std::uint8_t, MetaSent>& sent, std::uint8_t deck, const prolink::DeckState& d,
                 bool& record, bool& send) {
  const auto it = sent.find(deck);
  record = false;
  send = false;
  if (d.title.empty()) {
    // Another track (or none) whose title is not known yet: the deck's
    // metadata reads empty, so that the QTN does not keep the old track's
    // title under it. Sent only while the QTN holds a title or artist, so
    // at most one follows each titled packet and needs no pacing of its own.
    record = it != sent.end() && it->second.track != d.track();
    send = record && (!it->second.title.empty() || !it->second.artist.empty());
    return;
  }
  // Once per new track, and again when the track's title or artist
  // changed (a StageLinQ artist comes after the title, empty included).
  if (it == sent.end()) {
    send = d.track_id != 0;
  } else {
    const MetaSent& previous = it->second;
    // The same id from another medium is another track.
    send = previous.track != d.track() ||
           (d.track_id != 0 && (previous.title != d.title || previous.artist != d.artist));
  }
  record = send;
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
    bool record = false;
    meta_change(*sent, deck, d, record, send);
    if (!d.title.empty()) {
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

// The packet of a stopped deck at the end of its period, with the deck as it
// then stands (copied into `copy`, in place).
asio::awaitable<void> send_stopped_deck_at_period_end(const DeckUpdateContext& ctx, std::uint8_t deck,
                                                      prolink::DeckState& copy) {
  const auto clock = ctx.clock ? ctx.clock : rt::steady_clock();
  ctx.stopped_pacing->flushed(deck, clock->now());
  // A stop of the process between the copy and the send makes it old news.
  const rt::PauseWatch copied(nullptr, rt::Duration::zero());
  MixerBlock mixer;
  prolink::Told told;
  {
    auto guard = ctx.state->read();
    const auto it = guard->decks.find(deck);
    if (it == guard->decks.end()) co_return;
    copy = it->second;
    mixer = copy_mixer(*guard, clock->now());
    told = prolink::tell(copy, guard->devices, guard->pause, clock->now(), prolink::kDeckLimits);
  }
  if (told.playing || !told_by_update(told.verdict)) co_return;
  (void)co_await ctx.sender->send_deck(
      build_deck_packet(deck, copy, told, mixer, ctx.routing.get(), BarCount::FromBeatOne), &copied);
}

// The same, from a task of its own that waits for the period's end.
asio::awaitable<void> flush_stopped_deck(DeckUpdateContext ctx, std::uint8_t deck, rt::Instant at) {
  const auto clock = ctx.clock ? ctx.clock : rt::steady_clock();
  const auto now = clock->now();
  if (at > now) co_await rt::sleep_for(std::chrono::ceil<std::chrono::milliseconds>(at - now));
  prolink::DeckState copy;
  co_await send_stopped_deck_at_period_end(ctx, deck, copy);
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

namespace {

// Whether a pass's packet of a stopped deck goes now. Otherwise it goes once
// its period ends (sent by the deck's task, or by a task of its own for a
// one-off pass), or not at all when one is due then already.
bool stopped_packet_now(const DeckUpdateContext& ctx, std::uint8_t deck, PassMemory* memory) {
  if (!ctx.stopped_pacing) return true;
  const auto clock = ctx.clock ? ctx.clock : rt::steady_clock();
  rt::Instant at{};
  const auto turn = ctx.stopped_pacing->claim(deck, clock->now(), at);
  if (turn == StoppedDeckPacing::Turn::Later) {
    if (memory)
      memory->stopped_due =
          std::chrono::steady_clock::now() + std::chrono::ceil<std::chrono::milliseconds>(at - clock->now());
    else
      rt::spawn(ctx.executor, "stopped_deck_packet", flush_stopped_deck(ctx, deck, at));
  }
  return turn == StoppedDeckPacing::Turn::Now;
}

// One pass for `deck` into `copy`, which keeps its strings' capacity from the
// pass before (assigned in place, it copies a steady deck without
// allocating). `memory` is the deck task's, or null for a one-off pass.
asio::awaitable<void> update_pass(const DeckUpdateContext& ctx, std::uint8_t deck, prolink::DeckState& copy,
                                  PassMemory* memory) {
  const auto clock = ctx.clock ? ctx.clock : rt::steady_clock();

  // A stop of the process between the copy and the send makes it old news.
  const rt::PauseWatch copied(nullptr, rt::Duration::zero());
  MixerBlock mixer;
  prolink::Told told;
  {
    auto guard = ctx.state->read();
    const auto now = clock->now();
    const auto it = guard->decks.find(deck);
    if (it == guard->decks.end()) co_return;
    copy = it->second;
    mixer = copy_mixer(*guard, now);
    told = prolink::tell(copy, guard->devices, guard->pause, now, prolink::kDeckLimits);
  }
  const prolink::DeckState& d = copy;

  // A stopped deck reaches the QTN only through this task, once its value is true now.
  if (!told.playing && ctx.sender && told_by_update(told.verdict) && stopped_packet_now(ctx, deck, memory)) {
    (void)co_await ctx.sender->send_deck(
        build_deck_packet(deck, d, told, mixer, ctx.routing.get(), BarCount::FromBeatOne), &copied);
  }

  // Title hand-over and metadata, one pass of the deck at a time; a pass
  // whose copy is older than the deck leaves both to the next one. A deck
  // without a title, or without a track, is handed over and compared too: a
  // generation of the track it held stops, what waited for that track to
  // leave is lifted, and the QTN no longer shows the old title.
  {
    const auto permit = co_await ctx.meta_track_ids->order[deck].acquire();
    if (!holds_older_copy(ctx, deck, d)) {
      // The deck's task hands a track and title over once; the manager keeps them.
      const std::string_view handed = d.track_id != 0 ? std::string_view(d.title) : std::string_view();
      if (ctx.waveforms && (!memory || !memory->handed || memory->handed_track != d.track() ||
                            memory->handed_title != handed)) {
        // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
        std::string title(handed);
        co_await ctx.waveforms->set_deck_title(deck, d.track(), std::move(title));
        if (memory) {
          memory->handed = true;
          memory->handed_track = d.track();
          memory->handed_title.assign(handed);
        }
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

  // The track-load gate: on every one-off pass; for the deck's task, on a
  // new track or title, then at most once per kGateRecheck, never again once
  // its cache file is known (its retry and back-off times count in seconds).
  if (!ctx.waveforms || host.empty()) co_return;
  if (d.track_slot == 1 || d.track_slot == 4) co_return;
  const auto now = clock->now();
  if (memory) {
    const bool same = memory->gate_at && memory->gate_track == d.track() && memory->gate_title == d.title;
    if (same && (memory->cached || now - *memory->gate_at < kGateRecheck)) co_return;
    memory->gate_at = now;
    memory->gate_track = d.track();
    memory->gate_title.assign(d.title);
    memory->cached = false;
  }
  if (!co_await load_gate_passes(ctx, d, now, memory)) co_return;
  auto executor = ctx.executor ? ctx.executor : co_await asio::this_coro::executor;
  rt::spawn(std::move(executor), "handle_track_load",
            track_load(ctx.waveforms, std::move(host), d.title, d.track()));
}

}  // namespace

asio::awaitable<void> on_deck_update(DeckUpdateContext ctx, std::uint8_t deck) {
  prolink::DeckState copy;
  co_await update_pass(ctx, deck, copy, nullptr);
}

// A deck's flags, shared by the updater and the deck's task. `wake` and
// `strand` are the task's, published before it first waits; the updater
// posts the wake there only for a task that waits (`parked`), once a wait.
// `copy` and `memory` belong to the task while it runs, and to the one
// report that checks the deck (`checking`) while it waits.
struct DeckUpdater::Deck {
  std::mutex mutex;
  bool pending = true;    // a report came since the last pass's copy
  bool parked = false;    // the task waits on `wake`
  bool deadline = false;  // ... and also for a stopped deck's period to end
  bool checking = false;  // a report checks the deck while the task waits
  bool closing = false;   // the updater is gone: end once nothing is owed
  asio::steady_timer* wake = nullptr;
  asio::any_io_executor strand;
  // Kept between passes: the copy's strings keep their capacity.
  prolink::DeckState copy;
  Memory memory;
};

namespace {

// Wakes a parked task on its own strand, where its timer lives. A wake that
// comes after the task woke by itself (its deadline) ends a later wait
// early, which costs one look at its flags; one after the task ended finds
// no timer.
void wake_task(const std::shared_ptr<DeckUpdater::Deck>& d) {
  asio::post(d->strand, [d] {
    asio::steady_timer* wake = nullptr;
    {
      std::lock_guard lock(d->mutex);
      wake = d->wake;
    }
    if (wake) wake->cancel();
  });
}

// What a pass of the deck's task would do now: nothing (no packet, no
// hand-over, no metadata, no announcement and no load gate to ask), a
// stopped deck's packet alone, or more. Reads only (the copy into `copy`
// aside); each test mirrors one step of update_pass, which does the work
// when any of them finds some besides the packet.
enum class Work { None, StoppedPacket, Full };

Work work_of(const DeckUpdateContext& ctx, std::uint8_t deck, prolink::DeckState& copy,
             const PassMemory& memory, rt::Instant now) {
  prolink::Told told;
  {
    auto guard = ctx.state->read();
    const auto it = guard->decks.find(deck);
    if (it == guard->decks.end()) return Work::None;
    copy = it->second;
    told = prolink::tell(copy, guard->devices, guard->pause, now, prolink::kDeckLimits);
  }
  const prolink::DeckState& d = copy;
  const Work idle =
      !told.playing && ctx.sender && told_by_update(told.verdict) ? Work::StoppedPacket : Work::None;
  if (!holds_older_copy(ctx, deck, d)) {
    const std::string_view handed = d.track_id != 0 ? std::string_view(d.title) : std::string_view();
    if (ctx.waveforms &&
        (!memory.handed || memory.handed_track != d.track() || memory.handed_title != handed))
      return Work::Full;
    if (told.track) {
      bool record = false, send = false;
      meta_change(*ctx.meta_track_ids->sent.read(), deck, d, record, send);
      if (record || send) return Work::Full;
    }
  }
  if (d.track_id == 0 || d.title.empty() || d.track_type == kStageLinqTrackType) return idle;
  {
    auto ids = ctx.loaded_track_ids->read();
    if (entry_or_none(*ids, deck) != d.track() && !superseded(ctx, deck, d.track())) return Work::Full;
  }
  if (!ctx.waveforms || d.track_slot == 1 || d.track_slot == 4) return idle;
  const std::uint8_t source = d.track_source_player;
  if (source != 0 && source != deck) {
    auto guard = ctx.state->read();
    const auto it = guard->decks.find(source);
    if (it == guard->decks.end() || it->second.ip.empty()) return idle;
  } else if (d.ip.empty()) {
    return idle;
  }
  const bool same = memory.gate_at && memory.gate_track == d.track() && memory.gate_title == d.title;
  if (same && (memory.cached || now - *memory.gate_at < kGateRecheck)) return idle;
  // With generation off no answer of the gate starts a load; the cache was
  // looked up by the track's first pass.
  return ctx.waveforms->nfs_generation_enabled() ? Work::Full : idle;
}

// A pass whose exception is logged as a task's own end would be; the deck's
// task goes on with the next report.
template <typename Pass>
asio::awaitable<void> logged(Pass pass) {
  try {
    co_await std::move(pass);
  } catch (const std::exception& e) {
    VB_ERROR(rt::module_log("rt"), "Task on_deck_update ended with an error: {}", e.what());
  }
}

// The deck's task: a pass for every run of reports, a stopped deck's packet
// at the end of its period, and between them a wait.
asio::awaitable<void> deck_task(DeckUpdateContext ctx, std::uint8_t deck,
                                std::shared_ptr<DeckUpdater::Deck> d) {
  const auto clock = ctx.clock ? ctx.clock : rt::steady_clock();
  asio::steady_timer wake(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  prolink::DeckState& copy = d->copy;
  PassMemory& memory = d->memory;
  {
    std::lock_guard lock(d->mutex);
    d->wake = &wake;
    d->strand = wake.get_executor();
  }
  for (;;) {
    if (memory.stopped_due && *memory.stopped_due <= std::chrono::steady_clock::now()) {
      memory.stopped_due.reset();
      co_await logged(send_stopped_deck_at_period_end(ctx, deck, copy));
      continue;
    }
    bool pass = false;
    {
      std::lock_guard lock(d->mutex);
      if (d->pending) {
        d->pending = false;
        pass = true;
      } else if (d->closing && !memory.stopped_due) {
        d->wake = nullptr;
        co_return;
      } else {
        d->parked = true;
        d->deadline = memory.stopped_due.has_value();
      }
    }
    if (pass) {
      // Most reports of a steady deck leave nothing to do, or only a packet
      // to send: those cost no pass of their own.
      const Work work = work_of(ctx, deck, copy, memory, clock->now());
      if (work == Work::Full) {
        co_await logged(update_pass(ctx, deck, copy, &memory));
      } else if (work == Work::StoppedPacket) {
        // Sent from here, with no coroutine of its own between the task and the sender.
        try {
          const rt::PauseWatch copied(nullptr, rt::Duration::zero());
          MixerBlock mixer;
          prolink::Told told;
          bool found = false;
          {
            auto guard = ctx.state->read();
            const auto now = clock->now();
            const auto it = guard->decks.find(deck);
            if ((found = it != guard->decks.end())) {
              copy = it->second;
              mixer = copy_mixer(*guard, now);
              told = prolink::tell(copy, guard->devices, guard->pause, now, prolink::kDeckLimits);
            }
          }
          if (found && !told.playing && told_by_update(told.verdict) &&
              stopped_packet_now(ctx, deck, &memory)) {
            (void)co_await ctx.sender->send_deck(
                build_deck_packet(deck, copy, told, mixer, ctx.routing.get(), BarCount::FromBeatOne),
                &copied);
          }
        } catch (const std::exception& e) {
          VB_ERROR(rt::module_log("rt"), "Task on_deck_update ended with an error: {}", e.what());
        }
      }
      continue;
    }
    for (bool waiting = true; waiting;) {
      if (memory.stopped_due)
        wake.expires_at(*memory.stopped_due);
      else
        wake.expires_at(asio::steady_timer::time_point::max());
      co_await wake.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      std::lock_guard lock(d->mutex);
      // A late wake while a report checks the deck: the report wakes the task if it finds work.
      waiting = d->checking;
      if (!waiting) d->parked = false;
    }
  }
}

}  // namespace

DeckUpdater::DeckUpdater(DeckUpdateContext ctx) : ctx_(std::move(ctx)) {}

DeckUpdater::~DeckUpdater() {
  for (const auto& d : decks_) {
    if (!d) continue;
    bool wake = false;
    {
      std::lock_guard lock(d->mutex);
      d->closing = true;
      wake = std::exchange(d->parked, false);
    }
    if (wake) wake_task(d);
  }
}

void DeckUpdater::changed(std::uint8_t deck) {
  std::shared_ptr<Deck> d;
  bool spawn = false;
  {
    std::lock_guard lock(mutex_);
    auto& slot = decks_[deck];
    if (!slot) {
      slot = std::make_shared<Deck>();
      spawn = true;
    }
    d = slot;
  }
  if (spawn) {
    rt::spawn(ctx_.executor, "on_deck_update", deck_task(ctx_, deck, d));
    return;
  }
  // A report of a deck whose task waits is checked here, at once: most find
  // nothing to do (a playing deck's position, say) and wake nothing.
  bool check = false;
  bool wake = false;
  {
    std::lock_guard lock(d->mutex);
    if (d->parked && !d->checking && !d->deadline && !d->closing) {
      d->checking = true;
      check = true;
    } else {
      d->pending = true;
      // One that checks the deck meanwhile wakes the task itself.
      if (!d->checking) wake = std::exchange(d->parked, false);
    }
  }
  if (check) {
    bool idle = false;
    try {
      const auto clock = ctx_.clock ? ctx_.clock : rt::steady_clock();
      idle = work_of(ctx_, deck, d->copy, d->memory, clock->now()) == Work::None;
    } catch (const std::exception&) {
      // The task's pass meets the fault and logs it.
    }
    std::lock_guard lock(d->mutex);
    d->checking = false;
    if (!idle) d->pending = true;
    if (d->pending) wake = std::exchange(d->parked, false);
  }
  if (wake) wake_task(d);
}

}  // namespace networking
