#pragma once
// Decoders of what the QTN sends: BinaryMessage (one chunk, datagram type 5)
// and QtnCommand (a type-4 body, or a reassembled chunked payload).
//
// The QTN is another program and need not write the forms we write, so the
// decoders accept more:
//   - the record as a map keyed by field name (str or bin key, exact case) or
//     by field index (unsigned integer key), keys in any order, unknown keys
//     skipped whatever their value; or as an array of the fields in order;
//   - texts as str or as bin holding valid UTF-8;
//   - byte fields as bin, as str (raw bytes) or as an array of integers 0..255;
//   - integer fields in any integer form, signed forms when not negative.
// "TotalPackets" and "Value" may be left out and then read as 0. A field given
// twice fails before its value is read; containers nest at most 1023 deep.
// Exactly one value is read from the start of the input; trailing bytes are
// ignored. Errors carry the texts the listener writes into its log lines, e.g.
// "missing field `Type`" or "invalid value: integer `300`, expected u8".
//
// Pure functions: no allocation is sized from a header, and nothing is kept
// between calls.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "qtn/messages.h"

namespace qtn {

std::expected<BinaryMessage, std::string> decode_binary_message(std::span<const std::uint8_t> bytes);
std::expected<QtnCommand, std::string> decode_qtn_command(std::span<const std::uint8_t> bytes);

}  // namespace qtn
