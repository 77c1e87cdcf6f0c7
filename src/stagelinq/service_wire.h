#pragma once
// StageLinQ service payloads (each travels inside one service frame).
//
// StateMap, subscribe (bridge -> device):
//   0  4    "smaa"
//   4  4    u32 2002
//   8  4+n  network string: state path
//   .. 4    u32 trailing value
// StateMap, value (device -> bridge):
//   0  4    "smaa"
//   4  4    u32 0
//   8  4+n  network string: state path
//   .. 4+m  network string: JSON document
//
// FileTransfer: "fltx", u32 0, u32 message id, then the message's fields.
//   2002 request sources        u32 0                                             16 bytes
//   2004 request transfer id    network string path, u32 0                        20 + 2 per code unit
//   2005 request chunks         u32 0, txid, u32 0, first, u32 0, last            36 bytes
//   2006 transfer complete      nothing                                           12 bytes
// Responses are classified by parse_ft_frame; a non-zero word at offset 4 is a time code.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "stagelinq/wire.h"

namespace stagelinq {

inline constexpr std::string_view kStateMapMagic = "smaa";
inline constexpr std::string_view kFileTransferMagic = "fltx";
inline constexpr std::uint32_t kStateMapSubscribe = 2002;
inline constexpr std::uint32_t kFtRequestSources = 2002;
inline constexpr std::uint32_t kFtRequestTransferId = 2004;
inline constexpr std::uint32_t kFtRequestChunks = 2005;
inline constexpr std::uint32_t kFtSignalComplete = 2006;
// Unknown codes for unusable FileTransfer payloads.
inline constexpr std::uint32_t kFtTooShort = 0xFFFF;
inline constexpr std::uint32_t kFtBadMagic = 0xFFFE;
inline constexpr std::uint32_t kFtNoMessageId = 0xFFFD;

Bytes build_statemap_subscribe(std::string_view path, std::uint32_t trailing);
// (path, JSON text), or nothing.
std::optional<std::pair<std::string, std::string>> parse_statemap_message(ByteSpan payload);
// The same into the caller's strings, which keep their storage from one
// message to the next; false (the strings unspecified) for anything else.
bool parse_statemap_message(ByteSpan payload, std::string& path, std::string& json);
// A subscribe message's (path, interval), or nothing. A player subscribes on
// its host's StateMap connection too (to "/Mixer/NumberOfChannels").
std::optional<std::pair<std::string, std::uint32_t>> parse_statemap_subscribe(ByteSpan payload);

// How deep objects and arrays may nest in a state value. A player's values
// are one or two levels deep; the JSON reader builds every level it is given,
// so a document of nothing but brackets would cost time and memory in step
// with its length. The value readers below give nothing for a deeper one.
inline constexpr std::size_t kMaxStateValueNesting = 64;

// What a state value's JSON object holds of the members the rules read.
// Read into storage that the caller keeps, so that a stream of values costs
// no allocation once its longest text has been seen.
struct StateValue {
  bool object = false;      // the text is a JSON object, within kMaxStateValueNesting
  bool has_string = false;  // its "string" member is a string, in `string`
  std::string string;
  std::optional<double> value;  // its "value" member, when a number
  std::optional<bool> state;    // its "state" member, when a boolean

  std::optional<std::string_view> text() const {
    if (!has_string) return std::nullopt;
    return std::string_view(string);
  }
  // "state", else whether "value" is not 0.
  std::optional<bool> boolean() const {
    if (state) return state;
    if (value) return *value != 0.0;
    return std::nullopt;
  }
};
// Reads `json` into `out` (all of it written). A flat object of strings,
// numbers and literals, as a device sends, is read in place; anything else
// goes through the full JSON reader, with the same outcome.
void read_state_value(std::string_view json, StateValue& out);

std::optional<std::string> parse_state_value_string(std::string_view json);
std::optional<double> parse_state_value_f64(std::string_view json);
std::optional<bool> parse_state_value_bool(std::string_view json);

// "net://<device id>/<path>" becomes "/<path>"; anything else comes back whole.
std::string strip_net_prefix(std::string_view location);

Bytes build_ft_request_sources();
Bytes build_ft_request_transfer_id(std::string_view path);
Bytes build_ft_request_chunks(std::uint32_t txid, std::uint32_t first_chunk, std::uint32_t last_chunk);
Bytes build_ft_signal_complete();

struct Timecode {
  std::uint32_t value = 0;
  bool operator==(const Timecode&) const = default;
};
struct SourceLocations {
  std::vector<std::string> names;
  bool operator==(const SourceLocations&) const = default;
};
struct TransferId {
  std::uint32_t file_size = 0;
  std::uint32_t txid = 0;
  bool operator==(const TransferId&) const = default;
};
struct Chunk {
  std::uint32_t offset = 0;
  std::uint32_t chunk_size = 0;
  Bytes data;
  bool operator==(const Chunk&) const = default;
};
struct EndOfMessage {
  bool operator==(const EndOfMessage&) const = default;
};
struct Disconnect {
  bool operator==(const Disconnect&) const = default;
};
struct Unknown {
  std::uint32_t id = 0;
  bool operator==(const Unknown&) const = default;
};
using FtResponse =
    std::variant<Timecode, SourceLocations, TransferId, Chunk, EndOfMessage, Disconnect, Unknown>;

FtResponse parse_ft_frame(ByteSpan payload);
// The debugging form used in log lines, e.g. TransferId { file_size: 10, txid: 2 }.
// Texts are quoted with the one escape for peer text.
std::string describe(const FtResponse& response);

}  // namespace stagelinq
