#pragma once
// The QTN message set and its MessagePack encoding.
//
// Every datagram is one type byte followed by exactly one MessagePack value:
//
//   type | bridge to QTN       | QTN to bridge
//   -----+---------------------+----------------------------------------------
//     0  | ControlPacket       | ignored
//     1  | DeckPacket          | ignored
//     2  | MetaPacket          | ignored
//     3  | never sent          | waveform request, deck in byte 1
//     4  | EventPacket         | QtnCommand
//     5  | BinaryMessage chunk | BinaryMessage chunk (payload is a QtnCommand)
//     9  | never sent          | discovery
//
// The QTN parses our bytes, so the forms are part of the protocol, not just
// "valid MessagePack": every record is a fixmap with its keys in the order of
// the struct below, unsigned integers take the shortest form, f64 fields are
// always float 64 (0xcb) and f32 fields always float 32 (0xca), even for whole
// numbers, byte fields are always bin, lists are arrays.
//
// Encoding is pure and thread-safe; the encoders append to a caller's buffer so
// that hot paths can reuse one. The only failure is running out of memory (or a
// field beyond MessagePack's 32-bit lengths), returned as the encoder's text.

#include <array>
#include <cstdint>
#include <exception>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qtn {

// Datagram type bytes.
inline constexpr std::uint8_t kTypeControl = 0;
inline constexpr std::uint8_t kTypeDeck = 1;
inline constexpr std::uint8_t kTypeMeta = 2;
inline constexpr std::uint8_t kTypeRequest = 3;  // inbound only
inline constexpr std::uint8_t kTypeEvent = 4;    // inbound: QtnCommand
inline constexpr std::uint8_t kTypeChunk = 5;
inline constexpr std::uint8_t kTypeDiscovery = 9;  // inbound only

// Largest piece of a payload carried by one chunk.
inline constexpr std::size_t kChunkPieceSize = 1200;

using PayloadHash = std::array<std::uint8_t, 32>;

// Type 1; keys "Pitch" "Position" "Position2" "NormalizedPosition" "BPM" "Length"
// "EQLow" "EQMid" "EQHigh" "Deck" "Beat" "State".
struct DeckPacket {
  double pitch = 0;                // playback speed factor, 1.0 at zero pitch
  double position = 0;             // playhead, seconds
  double position2 = 0;            // playhead in bars of four beats
  double normalized_position = 0;  // 0..1 of the track length
  double bpm = 0;                  // tempo after pitch
  double length = 0;               // track length, seconds
  float eq_low = 0;
  float eq_mid = 0;
  float eq_high = 0;
  std::uint8_t deck = 0;   // the sender applies the deck shift
  std::uint8_t beat = 0;   // 1..4, 0 when unknown
  std::uint8_t state = 0;  // raw play-state code
};

// Type 2; keys "Deck" "Title" "Artist" "Album" "FilePath".
struct MetaPacket {
  std::uint8_t deck = 0;
  std::string title;
  std::string artist;
  std::string album;
  std::string file_path;
};

// Type 4; keys "Event" "Deck" "Values".
struct EventPacket {
  std::string event;  // "loop_enter" or "loop_exit"
  std::uint8_t deck = 0;
  std::vector<float> values;  // loop start and end in seconds, or empty
};

// Type 0; keys "UpfaderA" "UpfaderB" "UpfaderC" "UpfaderD" "Crossfader" "Active" "AppState".
struct ControlPacket {
  double upfader_a = 0;
  double upfader_b = 0;
  double upfader_c = 0;
  double upfader_d = 0;
  double crossfader = 0;
  std::uint8_t active = 0;
  std::string app_state;
};

// Element of "Markers"; keys "Bpm" "Position" "Terminal" "BeatsToNext".
struct BeatgridMarkerMsg {
  float bpm = 0;
  float position = 0;  // seconds
  bool terminal = false;
  std::uint32_t beats_to_next = 0;
  bool operator==(const BeatgridMarkerMsg&) const = default;
};

// Element of "Cues"; keys "Time" "Name" "Hotcue".
struct CueMsg {
  float time = 0;  // seconds
  std::string name;
  bool hotcue = false;
  bool operator==(const CueMsg&) const = default;
};

// Chunk type "waveform"; keys "Hash" "Data" "Replace".
struct WaveformPayload {
  PayloadHash hash{};
  std::vector<std::uint8_t> data;  // the binary waveform form
  bool replace = false;
};

// Chunk type "beatgrid"; keys "Hash" "Total" "Markers".
struct BeatgridPayload {
  PayloadHash hash{};
  std::uint32_t total = 0;  // total beats
  std::vector<BeatgridMarkerMsg> markers;
};

// Chunk type "cues"; keys "Hash" "Cues".
struct CuesPayload {
  PayloadHash hash{};
  std::vector<CueMsg> cues;
};

// Type 5, one chunk of a payload; keys "Type" "Hash" "Total" "Order" "TotalPackets" "Data".
// Written by build_chunks, read by decode_binary_message (qtn/decode.h).
struct BinaryMessage {
  std::string type;                 // payload kind
  std::vector<std::uint8_t> hash;   // 32 hex digits of the payload's SHA-256 from the bridge
  std::uint64_t total = 0;          // payload length in bytes
  std::uint32_t order = 0;          // chunk index from 0
  std::uint32_t total_packets = 0;  // chunk count; 0 when the QTN leaves it out
  std::vector<std::uint8_t> data;   // this chunk's piece
  bool operator==(const BinaryMessage&) const = default;
};

// A command from the QTN (never encoded by the bridge); keys "Type" "Value" "Target".
struct QtnCommand {
  std::string type;  // "play", "pause", "cue", "hotcue", or "waveform" when chunked
  std::uint8_t value = 0;
  std::uint8_t target = 0;  // player number
  bool operator==(const QtnCommand&) const = default;
};

using EncodeResult = std::expected<void, std::string>;

// Append the record's map (without a type byte) to `out`. On failure `out` is
// left as it was.
EncodeResult encode_into(const DeckPacket& p, std::vector<std::uint8_t>& out);
EncodeResult encode_into(const MetaPacket& p, std::vector<std::uint8_t>& out);
EncodeResult encode_into(const EventPacket& p, std::vector<std::uint8_t>& out);
EncodeResult encode_into(const ControlPacket& p, std::vector<std::uint8_t>& out);
EncodeResult encode_into(const BeatgridMarkerMsg& m, std::vector<std::uint8_t>& out);
EncodeResult encode_into(const CueMsg& c, std::vector<std::uint8_t>& out);
EncodeResult encode_into(const WaveformPayload& p, std::vector<std::uint8_t>& out);
EncodeResult encode_into(const BeatgridPayload& p, std::vector<std::uint8_t>& out);
EncodeResult encode_into(const CuesPayload& p, std::vector<std::uint8_t>& out);
EncodeResult encode_into(const BinaryMessage& m, std::vector<std::uint8_t>& out);

// Room to reserve before encoding a record: at least its encoded size for the
// payloads, whose large byte fields would otherwise grow the buffer step by step.
std::size_t encoded_size_hint(const WaveformPayload& p);
std::size_t encoded_size_hint(const BeatgridPayload& p);
std::size_t encoded_size_hint(const CuesPayload& p);
template <typename Record>
std::size_t encoded_size_hint(const Record&) {
  return 128;
}

// The record's map in a buffer of its own.
template <typename Record>
std::expected<std::vector<std::uint8_t>, std::string> encode(const Record& r) {
  std::vector<std::uint8_t> out;
  try {
    out.reserve(encoded_size_hint(r));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (auto ok = encode_into(r, out); !ok) return std::unexpected(ok.error());
  return out;
}

// Track key: the lowercase hexadecimal MD5 of the title (32 characters). Names
// the track's cache file and identifies its payloads at the QTN.
std::string track_key(std::string_view title);

// The 32-byte "Hash" of a payload: the key's first 32 bytes, zero-padded.
PayloadHash payload_hash(std::string_view track_key);

// Chunk identity: the first 16 bytes of the SHA-256 of the whole payload as 32
// lowercase hexadecimal characters.
using ChunkHash = std::array<char, 32>;
ChunkHash chunk_hash(std::span<const std::uint8_t> payload);

// Cuts an encoded payload into complete chunk datagrams (type byte first), in
// chunk order: 1200-byte pieces, the last one shorter. An empty payload gives
// an empty list. Error "marshal chunk {}: {}" when a chunk cannot be encoded.
std::expected<std::vector<std::vector<std::uint8_t>>, std::string> build_chunks(
    std::uint8_t type_byte, std::string_view chunk_type, std::span<const std::uint8_t> payload);

// A waveform payload's encoding around its data: head + data + tail is the
// encoding of WaveformPayload{hash, data, replace}, without a copy of the data.
struct PayloadFrame {
  std::vector<std::uint8_t> head, tail;
};
std::expected<PayloadFrame, std::string> encode_waveform_frame(const PayloadHash& hash, std::size_t data_size,
                                                               bool replace);
// The chunk identity of the waveform payload {hash, waveform, replace}, as its
// chunks carry it, without a copy of the waveform. A SHA-256 over all of it:
// for a large waveform, work for the blocking pool. Error "marshal chunk 0: {}".
std::expected<ChunkHash, std::string> waveform_chunk_hash(const PayloadHash& hash,
                                                          std::span<const std::uint8_t> waveform,
                                                          bool replace);

// Cuts a payload held in parts (their concatenation, which must outlive the
// cutter) into the chunk datagrams of build_chunks, one at a time, so that a
// send never holds them all.
class ChunkCutter {
 public:
  // Error "marshal chunk 0: {}" when the payload cannot be chunked. `hash`:
  // the payload's chunk identity when it was computed beforehand (elsewhere
  // than on the caller's thread); else it is computed here.
  static std::expected<ChunkCutter, std::string> create(std::uint8_t type_byte, std::string chunk_type,
                                                        std::vector<std::span<const std::uint8_t>> parts,
                                                        std::optional<ChunkHash> hash = std::nullopt);
  std::uint32_t count() const { return total_packets_; }
  // Chunk `order` (below count()) into `out`, which is cleared first. Error
  // "marshal chunk {}: {}".
  std::expected<void, std::string> build(std::uint32_t order, std::vector<std::uint8_t>& out) const;

 private:
  ChunkCutter() = default;
  std::uint8_t type_byte_ = 0;
  std::string chunk_type_;
  std::vector<std::span<const std::uint8_t>> parts_;
  std::uint64_t total_ = 0;
  std::uint32_t total_packets_ = 0;
  ChunkHash hash_{};
};

}  // namespace qtn
