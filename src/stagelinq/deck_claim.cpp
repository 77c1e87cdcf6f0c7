/*
 * Moves pairs of decks between connections by editing three maps of the observer state: the decks,
 * their owner marks and the address-to-base entries. A claim overwrites all three without asking
 * who held the pair, and the later calls act only on decks whose mark still carries the caller's
 * connection id. Removal reads the marks, so it has to run before they are released.
 */
#include "stagelinq/deck_claim.h"

#include <string_view>

namespace stagelinq {

namespace {

constexpr std::string_view kStageLinqDeckName = "sc5000m";
constexpr std::uint8_t kStageLinqTrackType = 0xFF;

}  // namespace

void claim_deck_pair(prolink::ObserverState& st, std::uint8_t base, std::uint64_t connection,
                     const std::string& ip, rt::Instant now, const prolink::DeviceToken& token) {
  // The sum is an int, so the cast gives the list one element type; base 3 yields decks 3 and 4.
  for (const auto deck : {base, static_cast<std::uint8_t>(base + 1)}) {
    prolink::DeckState d;
    d.name = std::string(kStageLinqDeckName);
    d.ip = ip;
    d.player = deck;
    d.track_source_player = deck;
    d.track_slot = 0;
    d.track_type = kStageLinqTrackType;
    d.beat_in_bar = 1;
    d.status.kind = prolink::SourceKind::StateMap;
    // Creates the entry when the deck is new. The old state must be released before the move below
    // overwrites it.
    auto& claimed = st.decks[deck];
    // The device that held the deck before gives it up.
    prolink::release_device(st, claimed);
    claimed = std::move(d);
    // Both decks point at the one record of the device.
    if (auto* device = prolink::claim_device(st, claimed, token, now)) {
      // Admitted from an announcement: on the link now.
      if (!device->announced_at || *device->announced_at < now) device->announced_at = now;
    }
    st.deck_owner[deck] = connection;
  }
  std::erase_if(st.player_by_ip, [&](const auto& kv) { return kv.second == base && kv.first != ip; });
  st.player_by_ip[ip] = base;
}

bool deck_pair_free(const prolink::ObserverState& st, std::uint8_t base) {
  return !st.deck_owner.contains(base) && !st.deck_owner.contains(static_cast<std::uint8_t>(base + 1));
}

std::vector<std::uint8_t> remove_owned_decks(prolink::ObserverState& st, std::uint8_t base,
                                             std::uint64_t connection, const std::string& ip) {
  std::vector<std::uint8_t> removed;
  for (const auto deck : {base, static_cast<std::uint8_t>(base + 1)}) {
    const auto owner = st.deck_owner.find(deck);
    const auto it = st.decks.find(deck);
    // A displaced connection fails the owner test here, so the new holder's deck stays.
    if (owner == st.deck_owner.end() || owner->second != connection || it == st.decks.end()) continue;
    // The device goes with its last deck.
    prolink::release_device(st, it->second);
    st.decks.erase(it);
    removed.push_back(deck);
  }
  const auto entry = st.player_by_ip.find(ip);
  // If the address has since claimed base 3, ending base 1 leaves its entry alone.
  if (entry != st.player_by_ip.end() && entry->second == base && !removed.empty())
    st.player_by_ip.erase(entry);
  return removed;
}

std::vector<std::uint8_t> end_deck_status(prolink::ObserverState& st, std::uint8_t base,
                                          std::uint64_t connection) {
  std::vector<std::uint8_t> ended;
  for (const auto deck : {base, static_cast<std::uint8_t>(base + 1)}) {
    const auto owner = st.deck_owner.find(deck);
    const auto it = st.decks.find(deck);
    if (owner == st.deck_owner.end() || owner->second != connection || it == st.decks.end()) continue;
    it->second.status.ended = true;
    ended.push_back(deck);
  }
  return ended;
}

void release_decks(prolink::ObserverState& st, std::uint64_t connection) {
  // Matches by connection, not by pair; marks another connection has overwritten stay.
  std::erase_if(st.deck_owner, [&](const auto& kv) { return kv.second == connection; });
}

}  // namespace stagelinq
