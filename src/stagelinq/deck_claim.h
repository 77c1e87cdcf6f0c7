#pragma once
// Which device connection holds each StageLinQ deck pair in the deck model.
//
// The last claimer owns: a device that reports a player number whose decks
// another connection holds takes the pair over, and the displaced connection
// writes nothing while the pair is held elsewhere. Once the pair is free again
// the displaced connection, still connected, takes it back.
//
// A connection that ends removes the decks it still owns but keeps its marks
// until its caller has reported those decks gone, so that a displaced
// device's DeviceConnected always comes after the leaver's DeviceDisconnected.
//
// Every function here runs under the deck model's write lock (or read lock
// for deck_pair_free), which the caller holds.

#include <cstdint>
#include <string>
#include <vector>

#include "prolink/deck_model.h"

namespace stagelinq {

// Fresh decks `base` and `base` + 1 for the device at `ip`, owned by
// `connection`, replacing whatever was there; `ip` maps to `base`, and an
// address that mapped to `base` before (a displaced device) no longer does.
// The decks' device record is the device of `token`, as admission knows it.
void claim_deck_pair(prolink::ObserverState& st, std::uint8_t base, std::uint64_t connection,
                     const std::string& ip, rt::Instant now, const prolink::DeviceToken& token = {});

// Neither deck of the pair is owned or still marked by a connection.
bool deck_pair_free(const prolink::ObserverState& st, std::uint8_t base);

// The connection's end: removes the decks of the pair that it still owns and,
// when it removed any, its address's entry; keeps its marks. Returns the
// removed decks.
std::vector<std::uint8_t> remove_owned_decks(prolink::ObserverState& st, std::uint8_t base,
                                             std::uint64_t connection, const std::string& ip);

// The connection's StateMap stream, the decks' status source, ended: the
// decks of the pair it still owns are unheard from now. Returns them.
std::vector<std::uint8_t> end_deck_status(prolink::ObserverState& st, std::uint8_t base,
                                          std::uint64_t connection);

// After the removed decks were reported: the connection's marks go.
void release_decks(prolink::ObserverState& st, std::uint64_t connection);

}  // namespace stagelinq
