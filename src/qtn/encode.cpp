// Encoders of the QTN records: each record's fields listed once, in wire order, with their forms.

#include <span>
#include <string_view>
#include <tuple>
#include <vector>

#include "qtn/messages.h"
#include "qtn/msgpack_writer.h"

namespace qtn {
namespace {

using detail::Writer;

// Value forms of the wire.
struct F64 {};
struct F32 {};
struct Uint {};
struct Str {};
struct Bin {};
struct Bool {};
struct F32s {};     // array of f32
struct Records {};  // array of nested records, each a map

// One key of a record: its text, the member it comes from and the form it takes.
template <typename Record, typename Member, typename Form>
struct Field {
  // Views a string literal in the tables below, so the text outlives every use.
  std::string_view key;
  // A pointer to member: the table holds no record, and write applies it to the one being encoded.
  Member Record::*member;
  // An empty tag; its type selects the overload of put.
  Form form;
};

// The tag, not the C++ type of the member, decides the wire form. The tags do not convert into one
// another, so a field cannot slip into another form through an implicit number conversion.
void put(Writer& w, F64, double v) { w.f64(v); }
void put(Writer& w, F32, float v) { w.f32(v); }
void put(Writer& w, Uint, std::uint64_t v) { w.uint(v); }
void put(Writer& w, Str, std::string_view v) { w.str(v); }
void put(Writer& w, Bin, std::span<const std::uint8_t> v) { w.bin(v); }
void put(Writer& w, Bool, bool v) { w.boolean(v); }
// The count goes first, so an empty vector still writes an array header, with length 0.
void put(Writer& w, F32s, const std::vector<float>& v) {
  w.array(v.size());
  for (float f : v) w.f32(f);
}
// write and this overload call each other: a list writes its records, and their fields come back
// to put.
template <typename Element>
void put(Writer& w, Records, const std::vector<Element>& v);

// Each record's fields, in wire order; the map's size is the list's length.
constexpr std::tuple kBeatgridMarkerFields{
    Field{"Bpm", &BeatgridMarkerMsg::bpm, F32{}},
    Field{"Position", &BeatgridMarkerMsg::position, F32{}},
    Field{"Terminal", &BeatgridMarkerMsg::terminal, Bool{}},
    Field{"BeatsToNext", &BeatgridMarkerMsg::beats_to_next, Uint{}},
};
constexpr std::tuple kCueFields{
    Field{"Time", &CueMsg::time, F32{}},
    Field{"Name", &CueMsg::name, Str{}},
    Field{"Hotcue", &CueMsg::hotcue, Bool{}},
};
// The key here is "BPM", but a beatgrid marker has "Bpm". Keys go out exactly as spelled, so the
// two are not interchangeable.
constexpr std::tuple kDeckFields{
    Field{"Pitch", &DeckPacket::pitch, F64{}},
    Field{"Position", &DeckPacket::position, F64{}},
    Field{"Position2", &DeckPacket::position2, F64{}},
    Field{"NormalizedPosition", &DeckPacket::normalized_position, F64{}},
    Field{"BPM", &DeckPacket::bpm, F64{}},
    Field{"Length", &DeckPacket::length, F64{}},
    Field{"EQLow", &DeckPacket::eq_low, F32{}},
    Field{"EQMid", &DeckPacket::eq_mid, F32{}},
    Field{"EQHigh", &DeckPacket::eq_high, F32{}},
    Field{"Deck", &DeckPacket::deck, Uint{}},
    Field{"Beat", &DeckPacket::beat, Uint{}},
    Field{"State", &DeckPacket::state, Uint{}},
};
constexpr std::tuple kMetaFields{
    Field{"Deck", &MetaPacket::deck, Uint{}},         Field{"Title", &MetaPacket::title, Str{}},
    Field{"Artist", &MetaPacket::artist, Str{}},      Field{"Album", &MetaPacket::album, Str{}},
    Field{"FilePath", &MetaPacket::file_path, Str{}},
};
constexpr std::tuple kEventFields{
    Field{"Event", &EventPacket::event, Str{}},
    Field{"Deck", &EventPacket::deck, Uint{}},
    Field{"Values", &EventPacket::values, F32s{}},
};
constexpr std::tuple kControlFields{
    Field{"UpfaderA", &ControlPacket::upfader_a, F64{}},
    Field{"UpfaderB", &ControlPacket::upfader_b, F64{}},
    Field{"UpfaderC", &ControlPacket::upfader_c, F64{}},
    Field{"UpfaderD", &ControlPacket::upfader_d, F64{}},
    Field{"Crossfader", &ControlPacket::crossfader, F64{}},
    Field{"Active", &ControlPacket::active, Uint{}},
    Field{"AppState", &ControlPacket::app_state, Str{}},
};
// encode_waveform_frame repeats this list by hand; a change to keys, order or forms has to be made
// in both places.
constexpr std::tuple kWaveformFields{
    Field{"Hash", &WaveformPayload::hash, Bin{}},
    Field{"Data", &WaveformPayload::data, Bin{}},
    Field{"Replace", &WaveformPayload::replace, Bool{}},
};
// Each marker becomes a map of its own from kBeatgridMarkerFields. The size hint counts 51 bytes
// for one: 1 for the map header, 9 for Bpm, 14 for Position, 10 for Terminal and up to 17 for
// BeatsToNext. A field added there makes that figure too small.
constexpr std::tuple kBeatgridFields{
    Field{"Hash", &BeatgridPayload::hash, Bin{}},
    Field{"Total", &BeatgridPayload::total, Uint{}},
    Field{"Markers", &BeatgridPayload::markers, Records{}},
};
constexpr std::tuple kCuesFields{
    Field{"Hash", &CuesPayload::hash, Bin{}},
    Field{"Cues", &CuesPayload::cues, Records{}},
};
// TotalPackets is written even when it is 0, although the decoders also accept a record without
// it.
constexpr std::tuple kBinaryFields{
    Field{"Type", &BinaryMessage::type, Str{}},
    Field{"Hash", &BinaryMessage::hash, Bin{}},
    Field{"Total", &BinaryMessage::total, Uint{}},
    Field{"Order", &BinaryMessage::order, Uint{}},
    Field{"TotalPackets", &BinaryMessage::total_packets, Uint{}},
    Field{"Data", &BinaryMessage::data, Bin{}},
};

// These overloads tie a record type to its table; the argument serves only to pick one. A new
// record needs its own overload before write can compile for it.
constexpr const auto& fields_of(const BeatgridMarkerMsg&) { return kBeatgridMarkerFields; }
constexpr const auto& fields_of(const CueMsg&) { return kCueFields; }
constexpr const auto& fields_of(const DeckPacket&) { return kDeckFields; }
constexpr const auto& fields_of(const MetaPacket&) { return kMetaFields; }
constexpr const auto& fields_of(const EventPacket&) { return kEventFields; }
constexpr const auto& fields_of(const ControlPacket&) { return kControlFields; }
constexpr const auto& fields_of(const WaveformPayload&) { return kWaveformFields; }
constexpr const auto& fields_of(const BeatgridPayload&) { return kBeatgridFields; }
constexpr const auto& fields_of(const CuesPayload&) { return kCuesFields; }
constexpr const auto& fields_of(const BinaryMessage&) { return kBinaryFields; }

// Unpacks the table into a parameter pack and writes it in one pass. The comma fold runs strictly
// left to right, which keeps the table's order on the wire and each key directly before its value.
template <typename Record>
void write(Writer& w, const Record& r) {
  std::apply(
      [&](const auto&... field) {
        // The header counts pairs, not items: a CueMsg announces 3, and six items follow.
        w.map(sizeof...(field));
        ((w.str(field.key), put(w, field.form, r.*field.member)), ...);
      },
      fields_of(r));
}

template <typename Element>
void put(Writer& w, Records, const std::vector<Element>& v) {
  // Each element repeats its keys, since it is a complete map.
  w.array(v.size());
  for (const auto& e : v) write(w, e);
}

// Appends to out and leaves what is already there. An exception from the writer or from growing
// the vector becomes the error text, so none derived from std::exception gets past this point.
template <typename Record>
EncodeResult encode_record(const Record& r, std::vector<std::uint8_t>& out) {
  const std::size_t start = out.size();
  try {
    Writer w(out);
    write(w, r);
    return {};
  } catch (const std::exception& e) {
    // Cuts off the half-written record, so after a failure the caller finds the buffer at its
    // former length.
    out.resize(start);
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

// Map header, keys, the 32-byte Hash and the headers of the fields: under 64 bytes.
std::size_t encoded_size_hint(const WaveformPayload& p) { return 64 + p.data.size(); }
// A marker is 51 bytes at most (47 with a BeatsToNext below 128).
std::size_t encoded_size_hint(const BeatgridPayload& p) { return 64 + 51 * p.markers.size(); }
std::size_t encoded_size_hint(const CuesPayload& p) {
  std::size_t n = 64;
  // Apart from the name's bytes a cue takes at most 29: 1 for the map header, 10 for Time, 10 for
  // the Name key with the longest string header, and 8 for Hotcue. The 32 covers that.
  for (const auto& c : p.cues) n += 32 + c.name.size();
  return n;
}

// The templates above are local to this file, so other code reaches them through one plain
// overload per record type.
EncodeResult encode_into(const DeckPacket& p, std::vector<std::uint8_t>& out) {
  return encode_record(p, out);
}
EncodeResult encode_into(const MetaPacket& p, std::vector<std::uint8_t>& out) {
  return encode_record(p, out);
}
EncodeResult encode_into(const EventPacket& p, std::vector<std::uint8_t>& out) {
  return encode_record(p, out);
}
EncodeResult encode_into(const ControlPacket& p, std::vector<std::uint8_t>& out) {
  return encode_record(p, out);
}
EncodeResult encode_into(const BeatgridMarkerMsg& m, std::vector<std::uint8_t>& out) {
  return encode_record(m, out);
}
EncodeResult encode_into(const CueMsg& c, std::vector<std::uint8_t>& out) { return encode_record(c, out); }
EncodeResult encode_into(const WaveformPayload& p, std::vector<std::uint8_t>& out) {
  return encode_record(p, out);
}

// Gives the bytes that surround the waveform data instead of a whole record. Head, then exactly
// data_size raw bytes, then tail make up one complete map, without the data passing through here.
std::expected<PayloadFrame, std::string> encode_waveform_frame(const PayloadHash& hash, std::size_t data_size,
                                                               bool replace) {
  // The field order and forms of kWaveformFields.
  PayloadFrame f;
  try {
    Writer head(f.head);
    // Counts Replace too, although that pair is written to the tail.
    head.map(3);
    head.str("Hash");
    head.bin(hash);
    head.str("Data");
    // Only the length is written. If a different number of bytes follows, a reader takes the tail
    // for data or data for the next key.
    head.bin_header(data_size);
    // The tail continues the map opened in the head, so it gets no header of its own.
    Writer tail(f.tail);
    tail.str("Replace");
    tail.boolean(replace);
  } catch (const std::exception& e) {
    // The partial frame is a local and is dropped here, so nothing has to be rolled back as in
    // encode_record.
    return std::unexpected(std::string(e.what()));
  }
  return f;
}
EncodeResult encode_into(const BeatgridPayload& p, std::vector<std::uint8_t>& out) {
  return encode_record(p, out);
}
EncodeResult encode_into(const CuesPayload& p, std::vector<std::uint8_t>& out) {
  return encode_record(p, out);
}
EncodeResult encode_into(const BinaryMessage& m, std::vector<std::uint8_t>& out) {
  return encode_record(m, out);
}

}  // namespace qtn
