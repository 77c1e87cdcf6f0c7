#pragma once
// What the bridge knows of one device on the link: who it is, when each of
// its streams was last heard, and what it has shown of itself. The record is
// the device's (Pro DJ Link: its address on its number; StageLinQ: the token
// it announces), not the deck number's or a loop's: it is kept across the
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

  // The record is of the device whose streams come from `at` (a deck's address).
  bool same_device(const std::string& at) const { return !ip.empty() && ip == at; }
  bool operator==(const DeviceRecord&) const = default;

  // A report of one of its streams at `when`; an older one never dates the record back.
  void heard(rt::Instant when) {
    if (!streams_at || *streams_at < when) streams_at = when;
  }
};

}  // namespace prolink
