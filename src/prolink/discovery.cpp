/*
 * Turns the keepalives of port 50000 into registered decks, an automatic Link ID and warnings.
 * Each datagram is filtered, stamped into private tables keyed by sender address, and then either
 * put through admission and written to the deck model or merely noted as heard. Housekeeping goes
 * the other way: it ages those tables, chooses the Link ID again when a bridge falls silent, and
 * clears the decks whose device is gone. A cleared deck keeps its entry with an empty address, and
 * that empty address is what later lets admission give its place to a new mixer.
 */
#include "prolink/discovery.h"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>
#include <vector>

#include "platform/interfaces.h"
#include "prolink/deck_verdict.h"
#include "prolink/field_decoders.h"
#include "prolink/mixer_levels.h"
#include "prolink/packets.h"
#include "rt/escape.h"
#include "rt/log.h"

namespace prolink {

namespace {

// Port 50000 layout of a keepalive.
constexpr std::size_t kKindOffset = 11;  // 0 for the keepalives that count as devices
// The name fills bytes 12 to 31 and the number is byte 36, so a datagram of at least kMinNamedSize
// (40) bytes covers both reads.
constexpr std::size_t kNameOffset = 12;
constexpr std::size_t kNameSize = 20;
constexpr std::size_t kNumberOffset = 36;
constexpr std::size_t kMinNamedSize = 40;
constexpr std::size_t kNxs2HighestLinkId = 4;

// Changes a to z alone, whatever the locale; other bytes of a network name pass through as they
// are.
std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

// A size above 1 means that an ID already follows the bracket: {2, 5} gives "[2, 5]", the empty
// set "[]".
std::string bracketed(const std::set<std::uint8_t>& ids) {
  std::string out = "[";
  for (auto id : ids) {
    if (out.size() > 1) out += ", ";
    out += std::to_string(id);
  }
  return out + "]";
}

// The 0 for unreadable text ranks below any real address, so in choose_auto_link_id() such a
// bridge keeps its ID and we move.
std::uint32_t address_number(std::string_view text) {
  const auto a = platform::parse_ipv4(text);
  return a ? platform::ipv4_number(*a) : 0;
}

}  // namespace

void forget_stale_addresses(ObserverState& state) {
  if (state.player_by_ip.size() <= kMaxMappedAddresses) return;
  std::erase_if(state.player_by_ip, [&](const auto& kv) {
    const auto it = state.decks.find(kv.second);
    return it == state.decks.end() || it->second.ip != kv.first;
  });
}

std::uint8_t lowest_free_link_id(const std::set<std::uint8_t>& in_use) {
  for (std::uint8_t id = 1; id <= 8; ++id) {
    if (!in_use.contains(id)) return id;
  }
  return 1;
}

std::uint8_t choose_auto_link_id(std::uint8_t current, const OtherBridges& bridges,
                                 const asio::ip::address_v4& own) {
  std::set<std::uint8_t> in_use;
  for (const auto& [addr, b] : bridges) in_use.insert(b.link_id);
  if (current < 1 || current > 8) return lowest_free_link_id(in_use);
  bool held = false;
  std::uint32_t lowest = 0;
  // Several bridges may hold the same ID; we keep it only if we are below the lowest of them. With
  // current 2 held by addresses numbered 50 and 40, own number 30 keeps 2, while 60 gives it up
  // and gets 3 if 1 is taken too. Of two bridges that hear each other and follow this rule, one
  // stays and one moves, so they don't both jump to the same new ID.
  for (const auto& [addr, b] : bridges) {
    if (b.link_id != current) continue;
    const auto n = address_number(addr);
    if (!held || n < lowest) lowest = n;
    held = true;
  }
  if (!held) return current;
  if (own.to_uint() < lowest) return current;
  return lowest_free_link_id(in_use);
}

Discovery::Discovery(const LoopInputs& in, rt::Instant start)
    : state_(in.state),
      requested_link_id_(in.requested_link_id),
      auto_link_id_(in.auto_link_id),
      devices_seen_(in.devices_seen),
      callbacks_(in.callbacks),
      timings_(in.timings),
      own_addr_(in.interface_addr),
      own_text_(in.interface_addr.to_string()),
      limits_(kDeckLimits),
      last_housekeeping_(start),
      refusals_(in.clock ? in.clock : rt::steady_clock()) {
  // Admission and the loss scan are both given this table, so they agree on when a device counts
  // as gone.
  limits_.status.loss = timings_.device_loss_after;
}

bool Discovery::expired(rt::Instant stamp, rt::Instant now) const {
  // A stamp later than `now` counts as age zero rather than as a negative age.
  const auto age = now > stamp ? now - stamp : rt::Duration::zero();
  return age >= timings_.peer_expiry;
}

void Discovery::drop_expired(Stamps& m, rt::Instant now) {
  std::erase_if(m, [&](const auto& kv) { return expired(kv.second, now); });
}

void Discovery::stamp(Stamps& m, std::string_view sender, rt::Instant now) {
  // A known sender is refreshed even when the table is full; the size bound applies to new ones.
  if (auto it = m.find(sender); it != m.end()) {
    it->second = now;
    return;
  }
  if (m.size() >= kMaxTrackedSenders) drop_expired(m, now);
  if (m.size() < kMaxTrackedSenders) m.emplace(std::string(sender), now);
}

bool Discovery::drop_expired_bridges(rt::Instant now) {
  return std::erase_if(other_bridges_, [&](const auto& kv) { return expired(kv.second.last_heard, now); }) >
         0;
}

std::set<std::uint8_t> Discovery::link_ids_in_use() const {
  std::set<std::uint8_t> ids;
  for (const auto& [addr, b] : other_bridges_) ids.insert(b.link_id);
  return ids;
}

void Discovery::handle_datagram(std::span<const std::uint8_t> d, std::string_view sender, rt::Instant now) {
  // Dropped before any table is touched, so the bridge never counts or registers itself.
  if (sender == own_text_) return;
  if (!has_magic(d) || d[kTypeOffset] != kTypeKeepalive) return;
  // A datagram that ends at its type byte has no kind byte for the read below.
  if (d.size() == kTypeOffset + 1) return;

  if (d[kKindOffset] == 0) {
    stamp(keepalive_peers_, sender, now);
    // Expired senders go before the count is taken. The count is one above the table's size, in
    // which our own address never appears, and is capped to fit its byte: 3 senders store 4, 300
    // store 255.
    drop_expired(keepalive_peers_, now);
    devices_seen_->store(static_cast<std::uint8_t>(std::min<std::size_t>(keepalive_peers_.size() + 1, 255)));
  }
  if (d.size() < kMinNamedSize) {
    note_heard(sender, now);
    return;
  }

  const std::string name = decode_device_name(d.subspan(kNameOffset, kNameSize));
  const std::uint8_t number = d[kNumberOffset];
  const std::string upper = upper_ascii(name);

  // This does not end the path: a bridge's keepalive goes on to the checks below and is registered
  // or noted by its name like any other.
  if (contains(upper, "QUILLMARDEN")) {
    if (auto link_id = decode_keepalive_link_id(d)) handle_bridge(sender, *link_id, now);
  }

  const bool player = contains(name, "CDJ") || contains(name, "XDJ");
  const bool mixer = contains(name, "DJM");

  // The Link ID notice names the players it is about: an NXS2 mixer reports
  // no time or metadata, so it is neither named nor a cause for the notice.
  if (player && contains(upper, "NXS2")) stamp(nxs2_devices_, sender, now);

  // A player name outranks a mixer name. A mixer may hold any number but 0, such as 33; a player
  // numbered 9 registers nothing and is just noted as heard.
  if ((player && is_player_number(number)) || (!player && mixer && number != 0)) {
    register_device(sender, number, name, now);
  } else {
    note_heard(sender, now);
  }
}

void Discovery::note_heard(std::string_view sender, rt::Instant now) {
  auto st = state_->write();
  note_mixer_heard(*st, sender, now);
}

void Discovery::handle_bridge(std::string_view sender, std::uint8_t link_id, rt::Instant now) {
  if (auto it = other_bridges_.find(sender); it != other_bridges_.end()) {
    // The ID is replaced along with the time, so a bridge that changes its Link ID is followed
    // from its next keepalive.
    it->second = {link_id, now};
  } else {
    if (other_bridges_.size() >= kMaxTrackedSenders) drop_expired_bridges(now);
    if (other_bridges_.size() >= kMaxTrackedSenders) return;  // no room: heard like any other device
    other_bridges_.emplace(std::string(sender), OtherBridge{link_id, now});
  }
  // Silent bridges go before the choice, or their IDs would still count as taken.
  drop_expired_bridges(now);
  const auto in_use = link_ids_in_use();

  const std::uint8_t chosen = choose_auto_link_id(auto_link_id_->load(), other_bridges_, own_addr_);
  const std::uint8_t old = auto_link_id_->exchange(chosen);
  if (old != chosen) {
    callbacks_.log(
        fmt::format("Quillmarden Link IDs in use: {} \u2192 auto Link ID = {}", bracketed(in_use), chosen));
  }

  const std::uint8_t requested = requested_link_id_->load();
  if (requested != 0 && in_use.contains(requested)) {
    // One warning per pinned ID while the conflict lasts. Only the last ID warned about is
    // remembered: going from 3 to 5, both in use, warns again, and so does going back to 3.
    if (conflict_warned_ && conflict_warned_id_ == requested) return;
    conflict_warned_ = true;
    conflict_warned_id_ = requested;
    std::vector<std::string> holders;
    for (const auto& [addr, b] : other_bridges_) {
      if (b.link_id == requested) holders.push_back(addr);
    }
    std::sort(holders.begin(), holders.end());
    if (callbacks_.on_warning) {
      callbacks_.on_warning(
          fmt::format("Link ID {} is already in use by another Quillmarden ({}). The bridge will still "
                      "broadcast on {}, but it "
                      "may be flagged as a conflict. Lowest free Link ID: {}.",
                      requested, join(holders), requested, lowest_free_link_id(in_use)));
    }
  } else {
    conflict_warned_ = false;
  }
}

DeviceAdmission admit_device(const ObserverState& state, std::string_view sender, std::uint8_t number,
                             rt::Instant now, const DeckLimits& limits) {
  const auto held = state.decks.find(number);
  const DeviceRecord* device = held != state.decks.end() ? device_of(state, held->second) : nullptr;
  // The device that holds the number is its address on it.
  if (held != state.decks.end() && (held->second.ip == sender || (device && device->ip == sender)))
    return {true, std::nullopt, {}};
  // A number whose holder is gone, or has no record, is free to take even before the loss scan has
  // cleared the deck.
  if (device && present(*device, state.pause, now, limits) != Presence::Gone)
    return {false, std::nullopt, "another device on the link holds the number"};
  std::size_t from_sender = 0, others = 0;
  std::optional<std::uint8_t> gone_other;
  // Decks outside the player numbers count whether live or gone. A gone one is known by its empty
  // address, which scan_for_lost_devices() leaves behind, so a silent mixer cannot be evicted
  // before that scan has run.
  for (const auto& [n, d] : state.decks) {
    if (d.ip == sender) ++from_sender;
    if (is_player_number(n)) continue;
    ++others;
    if (d.ip.empty() && !gone_other) gone_other = n;
  }
  if (from_sender >= kMaxDevicesPerAddress)
    return {false, std::nullopt, "the address holds its share of devices"};
  // A number that already has a deck entry adds none, so the bound on other devices does not apply
  // to it. With 8 others held, a new number 40 needs a gone deck to replace.
  if (is_player_number(number) || held != state.decks.end() || others < kMaxOtherDevices) {
    return {true, std::nullopt, {}};
  }
  if (gone_other) return {true, gone_other, {}};
  return {false, std::nullopt, "the mixer table is full"};
}

void Discovery::register_device(std::string_view sender, std::uint8_t number, const std::string& name,
                                rt::Instant now) {
  bool is_new = false;
  std::string_view refused;
  {
    auto st = state_->write();
    // A mixer's keepalives keep its resting fader levels current.
    note_mixer_heard(*st, sender, now);
    // Decided under the same write lock as the changes below, so the model cannot change between
    // the verdict and the registration.
    const DeviceAdmission admission = admit_device(*st, sender, number, now, limits_);
    refused = admission.reason;
    if (admission.admitted) {
      if (admission.evict) {
        if (const auto it = st->decks.find(*admission.evict); it != st->decks.end()) {
          // The record is reached through the deck, so it must be released before the deck is
          // erased.
          release_device(*st, it->second);
          st->decks.erase(it);
        }
        // No address may still lead to the deck that is gone.
        std::erase_if(st->player_by_ip, [&](const auto& kv) { return kv.second == *admission.evict; });
        for (auto* buffers :
             {&st->waveform_buffers, &st->beatgrid_buffers, &st->preview_buffers, &st->cue_buffers})
          buffers->erase(*admission.evict);
      }
      // Asked before map_ip() ties the address to a number. A lost device had its mapping erased,
      // so its return counts as new and is announced again.
      is_new = st->pid_for_ip(sender) == 0;
      st->map_ip(sender, number);
      auto& deck = st->deck(number);
      deck.name = name;
      deck.ip = sender;
      if (is_new) deck.first_seen_at = now;
      // The deck's address is set by now, as note_device() goes by it. The announcement date only
      // moves forward.
      if (DeviceRecord* device = note_device(*st, deck, now);
          device && (!device->announced_at || *device->announced_at < now))
        device->announced_at = now;
      forget_stale_addresses(*st);
    }
  }
  if (!refused.empty()) {
    // The limiter decides whether this refusal is logged; the suffix tells how many were held
    // back.
    if (const auto left = refusals_.admit(refused, sender)) {
      VB_WARN(rt::module_log("prolink"), "[PDL] Ignoring device {} from {}: {}{}", number, sender, refused,
              rt::suppressed_suffix(*left));
    }
    return;
  }
  if (!is_new) return;
  const std::string ip(sender);
  callbacks_.log(fmt::format("Discovered {} player={} at {}", rt::escape_text(name), number, ip));
  if (callbacks_.on_device_connected) callbacks_.on_device_connected(ip, number, name);
}

void Discovery::housekeeping(rt::Instant now) {
  last_housekeeping_ = now;

  if (drop_expired_bridges(now)) {
    const auto in_use = link_ids_in_use();
    // The current ID stays while nobody else holds it: having moved from 1 to 2, the bridge
    // remains on 2 when the holder of 1 falls silent.
    auto_link_id_->store(choose_auto_link_id(auto_link_id_->load(), other_bridges_, own_addr_));
    const std::uint8_t requested = requested_link_id_->load();
    if (!(requested != 0 && in_use.contains(requested))) conflict_warned_ = false;
  }

  drop_expired(nxs2_devices_, now);

  const std::uint8_t in_use = link_id_in_use(requested_link_id_->load(), auto_link_id_->load());
  // Warns once, and is armed again when the last NXS2 player expires or the ID in use drops to 4
  // or below.
  if (nxs2_devices_.empty() || in_use <= kNxs2HighestLinkId) {
    nxs2_warned_ = false;
  } else if (!nxs2_warned_) {
    nxs2_warned_ = true;
    std::vector<std::string> addrs;
    for (const auto& [addr, t] : nxs2_devices_) addrs.push_back(addr);  // the map keeps them sorted by text
    if (callbacks_.on_warning) {
      callbacks_.on_warning(fmt::format(
          "CDJ-2000NXS2 detected ({}). NXS2-generation players do not accept a Link ID above {}, so at Link "
          "ID {} "
          "they will not report time or metadata. Set the Link ID to {} or lower (CDJ-3000s accept 1-8).",
          join(addrs), kNxs2HighestLinkId, in_use, kNxs2HighestLinkId));
    }
  }

  scan_for_lost_devices(now);
}

void Discovery::scan_for_lost_devices(rt::Instant now) {
  struct Lost {
    std::string ip;
    std::uint8_t player;
    std::string name;
  };
  // Nothing heard of it, neither a stream nor a keepalive, for the loss
  // limit: present() says. A player that keeps announcing itself while its
  // status stopped stays on the link (silent, which the link health tells):
  // losing it would only find it again at its next keepalive, over and over.
  const auto stale = [&](const DeckState& d, const ObserverState& st) {
    const DeviceRecord* device = device_of(st, d);
    // An empty address means the loss was already declared, so it is not reported at every pass. A
    // deck with an address but no record counts as lost.
    return !d.ip.empty() && (!device || present(*device, st.pause, now, limits_) == Presence::Gone);
  };
  std::vector<Lost> lost;
  {
    // Searching under the read lock spares the usual pass, with nothing lost, the write lock.
    auto st = state_->read();
    for (const auto& [player, d] : st->decks) {
      if (stale(d, *st)) lost.push_back({d.ip, player, d.name});
    }
  }
  if (lost.empty()) return;
  {
    auto st = state_->write();
    // A status packet may have arrived between the two locks: only what is
    // still stale is declared lost.
    std::erase_if(lost, [&](const Lost& l) {
      // The address is compared too, since another device may have taken the number between the
      // locks.
      auto it = st->decks.find(l.player);
      return it == st->decks.end() || it->second.ip != l.ip || !stale(it->second, *st);
    });
    for (const auto& l : lost) {
      st->player_by_ip.erase(l.ip);
      auto& d = st->decks[l.player];
      // The status stream ends with the device; its playhead record stays.
      d.status.ended = true;
      // Cleared before note_device(), which then lets the record go; forget_mixer() therefore
      // needs the copy in `l`.
      d.ip.clear();
      note_device(*st, d, now);  // its record goes with it
      // A mixer lost and back has unknown levels until it sends them.
      forget_mixer(*st, l.ip);
      d.title.clear();
      d.artist.clear();
      d.playing = false;
      d.play_state = kPlayStateUnknown;
    }
  }
  for (const auto& l : lost) {
    callbacks_.log(fmt::format("Device disconnected: player={} ip={}", l.player, l.ip));
    if (callbacks_.on_device_disconnected) callbacks_.on_device_disconnected(l.ip, l.player, l.name);
  }
}

}  // namespace prolink
