#pragma once
// The per-deck update: the event-driven half of the bridge's traffic to the
// QTN. Each deck a run reports has one long-lived task (DeckUpdater) that
// acts on the deck as it stands: a report marks the deck, and the task takes
// every deck change since its last pass in one more pass. Reports that come
// while a pass runs are taken by the next one, so the newest state is always
// acted on, in order, and a burst costs one pass, not one task a report.
//
// One pass: a DeckPacket for a deck that is not playing (the push loop covers
// playing decks), the title hand-over to the waveform manager, a MetaPacket
// when the deck's track differs from the last one sent (and again when the
// title or artist of the same track changed since; with an empty title while
// the new track's title is not known yet), and for Pro DJ Link
// decks (track type other than 0xff) the "Track loaded" line, the track-host
// log line and the track-load gate. Works on copies: the deck model's lock is
// held only to copy, never across a send. The one nesting: under a record of
// what was announced, the deck model is read to see whether the deck moved on
// since the copy; never the other way round. A pass whose copy is older than
// the deck sends no MetaPacket: the next pass sends it.

#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "networking/mixer_routing.h"
#include "prolink/deck_model.h"
#include "qtn/sender.h"
#include "rt/clock.h"
#include "rt/rwlock.h"
#include "rt/semaphore.h"
#include "waveform/manager_api.h"

namespace networking {

// Deck number to the track last announced, for one bridge run.
using TrackIdMap = rt::RwLocked<std::map<std::uint8_t, prolink::TrackRef>>;
using SharedTrackIdMap = std::shared_ptr<TrackIdMap>;

// Per deck, what its last MetaPacket carried.
struct MetaSent {
  prolink::TrackRef track;
  std::string title;
  std::string artist;
};
// A deck's MetaPackets are this far apart at least: a device that renames
// its track without end must not flood the QTN, and a change inside the gap
// goes out at its end with the deck as it then stands.
inline constexpr std::chrono::milliseconds kMetaMinGap{250};

class StoppedDeckPacing;

// The record of what went out, and per deck the one permit under which a
// task hands the title over and compares, stores and sends the metadata, so
// that these leave in the order their decisions were made and the last
// MetaPacket out carries the deck's newest title and artist.
struct MetaSentMap {
  explicit MetaSentMap(std::chrono::milliseconds min_gap = kMetaMinGap);
  rt::RwLocked<std::map<std::uint8_t, MetaSent>> sent;
  std::array<rt::Semaphore, 256> order;
  std::shared_ptr<StoppedDeckPacing> pacing;
};
using SharedMetaSentMap = std::shared_ptr<MetaSentMap>;

// A load that failed this recently is not retried.
inline constexpr std::chrono::seconds kTrackLoadBackoff{60};

// A stopped deck's DeckPackets, at most one per push period and deck: every
// observer report of a stopped deck asks for one, and a device can report
// thousands a second. A report inside the period is not lost: one packet with
// the deck as it then stands goes out when the period ends. A deck's
// MetaPackets are paced the same way.
class StoppedDeckPacing {
 public:
  explicit StoppedDeckPacing(std::chrono::milliseconds period) : period_(period) {}

  enum class Turn {
    Now,      // send now
    Later,    // send at `at`, then call flushed()
    Covered,  // a packet is already due at the period's end
  };
  // Thread-safe.
  Turn claim(std::uint8_t deck, rt::Instant now, rt::Instant& at);
  void flushed(std::uint8_t deck, rt::Instant now);

 private:
  struct Entry {
    std::optional<rt::Instant> last;
    bool due = false;
  };
  std::chrono::milliseconds period_;
  std::mutex mutex_;
  std::map<std::uint8_t, Entry> decks_;
};

// The six shares every per-deck update task holds, plus the runtime the
// track load is spawned on and the clock of the deck copy and the back-off.
// The manager may be empty (no waveform work).
struct DeckUpdateContext {
  asio::any_io_executor executor;
  prolink::SharedObserverState state;
  std::shared_ptr<qtn::QtnSender> sender;
  waveform::SharedWaveformManager waveforms;
  SharedMetaSentMap meta_track_ids;
  SharedTrackIdMap loaded_track_ids;
  SharedMixerRouting routing;
  std::shared_ptr<const rt::Clock> clock{};
  // Empty: one stopped-deck packet per run.
  std::shared_ptr<StoppedDeckPacing> stopped_pacing{};
};

// Name of a media slot for the track-host log line.
std::string_view slot_name(std::uint8_t track_slot);

// The standard-output line for a newly loaded track, with its line end.
std::string track_loaded_line(std::uint8_t deck, std::string_view title, std::string_view track_key);

// One pass for `deck`, from a fresh copy and without a memory of earlier
// passes. Context by value: the task owns its shares.
asio::awaitable<void> on_deck_update(DeckUpdateContext ctx, std::uint8_t deck);

// The update tasks of one bridge run, one per deck, each spawned at the
// deck's first report on `ctx.executor` and never aborted: once the updater
// is gone (the run's handlers dropped), each ends after the pass it owes, so
// a stop lets a running pass finish with the shares it holds.
//
// A task keeps its deck copy between passes (assigned in place, so a steady
// deck copies without allocating) and what it last did for the deck: the
// title is handed over when the deck's track or title changed, the
// track-load gate of an unchanged track is asked again at most once per
// kGateRecheck, and not at all once the track's cache file is known, and a
// stopped deck's packet due at the end of its period is sent by the task
// itself when the period ends.
class DeckUpdater {
 public:
  explicit DeckUpdater(DeckUpdateContext ctx);
  ~DeckUpdater();
  DeckUpdater(const DeckUpdater&) = delete;
  DeckUpdater& operator=(const DeckUpdater&) = delete;

  // Marks the deck changed and wakes its task when there is work. A report
  // of a deck whose task waits is checked at once, under brief read locks
  // of the deck model and of the run's records, on the caller's thread:
  // one that leaves nothing to do wakes nothing. Thread-safe; allocates
  // only at a deck's first report (and when the deck's copy grows).
  void changed(std::uint8_t deck);

  struct Deck;
  struct Memory;

 private:
  DeckUpdateContext ctx_;
  std::mutex mutex_;
  std::array<std::shared_ptr<Deck>, 256> decks_;
};

// An unchanged track's load gate is asked again this often at most.
inline constexpr std::chrono::seconds kGateRecheck{1};

}  // namespace networking
