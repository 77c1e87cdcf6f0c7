#pragma once
// What the bridge knows of one device on the link: who it is, when each of
// its streams was last heard, and what it has shown of itself. The record is
// the device's (Pro DJ Link: its address on its number; StageLinQ: the token
// it announces), not the deck number's or a loop's: one record per device,
// in the model's DeviceTable, which each deck the device holds points at (a
// StageLinQ device's two decks at one record). It is kept across the
// bridge's own pauses and restarts while the same device holds the deck, and
// forgotten when the device is lost or another one takes its number. (A model
// name is no identity: a player may name itself one way in its keepalives and
// another in its status reports.) Whether the device is there is present()'s
// question (prolink/deck_verdict.h), from these dates alone.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "rt/clock.h"

namespace prolink {

// The kinds of status stream a device is heard by; each has its row of limits
// (prolink/deck_verdict.h), and so have the position streams that go with them.
enum class SourceKind : std::uint8_t {
  Status,    // Pro DJ Link status reports, several a second (positions: position packets)
  StateMap,  // StageLinQ StateMap: values sent only as they change (positions: BeatInfo)
};

// A StageLinQ device's token, as its announcements carry it.
using DeviceToken = std::array<std::uint8_t, 16>;

struct DeviceRecord {
  SourceKind kind = SourceKind::Status;
  std::string ip;  // where its streams come from; empty = no device, no record
  // Pro DJ Link: the number it holds (with its address, its identity).
  std::uint8_t number = 0;
  // StageLinQ: the token admission knows it by (all zero for Pro DJ Link). It
  // may announce itself from another address than its services use.
  DeviceToken token{};
  // When this device was first heard on the deck.
  std::optional<rt::Instant> first_heard;
  // Its last keepalive or announcement on the link.
  std::optional<rt::Instant> announced_at;
  // The newest report of any of its streams (status, StateMap, positions):
  // a device whose streams flow is there, whatever its announcements do.
  std::optional<rt::Instant> streams_at;
  // Its last status report (Pro DJ Link): one that announces itself without
  // them is visible but silent.
  std::optional<rt::Instant> status_at;
  // The device measures its playhead for us: Pro DJ Link position packets,
  // a StageLinQ BeatInfo stream. Whether it gives them now is the verdict's
  // question (gives_positions_now()), from when its newest one was measured.
  bool sends_positions = false;
  std::optional<rt::Instant> position_at;
  // The device's own interval between two positions, as last seen.
  rt::Duration position_interval{};
  // StageLinQ: the unit of the device's BeatInfo clock, ticks per second,
  // once learnt (0 = not known).
  double clock_rate = 0;

  bool operator==(const DeviceRecord&) const = default;

  // A report of one of its streams at `when`; an older one never dates the record back.
  void heard(rt::Instant when) {
    if (!streams_at || *streams_at < when) streams_at = when;
  }
};

// Which record a deck's device is: its slot in the table and the slot's
// generation when the deck took it. A device lost, or replaced on its number
// by another, bumps the slot's generation: an id taken before reads as no
// device, never as whichever device holds the slot now.
struct DeviceId {
  static constexpr std::uint16_t kNone = 0xFFFF;
  std::uint16_t slot = kNone;
  std::uint32_t generation = 0;
  bool operator==(const DeviceId&) const = default;
};

// Devices kept at once: every deck and mixer the admission allows (six
// players, eight other Pro DJ Link devices, StageLinQ devices of two decks
// each), with room to spare.
inline constexpr std::size_t kMaxDeviceRecords = 24;

// The one record of each device on the link. A fixed array, so a reader's
// copy of it (the push loops' at every cycle) allocates nothing.
struct DeviceTable {
  struct Slot {
    DeviceRecord record;
    std::uint32_t generation = 0;
    bool operator==(const Slot&) const = default;
  };
  std::array<Slot, kMaxDeviceRecords> entries{};

  // The record `id` points at, while it is still that device's.
  const DeviceRecord* find(DeviceId id) const {
    if (id.slot >= entries.size()) return nullptr;
    const Slot& s = entries[id.slot];
    return s.generation == id.generation && !s.record.ip.empty() ? &s.record : nullptr;
  }
  DeviceRecord* find(DeviceId id) {
    return const_cast<DeviceRecord*>(static_cast<const DeviceTable&>(*this).find(id));
  }
  // The device of `id` is lost or replaced: its record goes, and every id of
  // it reads as no device.
  void release(DeviceId id) {
    if (!find(id)) return;
    Slot& s = entries[id.slot];
    s.record = DeviceRecord{};
    ++s.generation;
  }
  bool operator==(const DeviceTable&) const = default;
};

}  // namespace prolink
