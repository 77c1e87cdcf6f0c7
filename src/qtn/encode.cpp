// Encoders of the QTN records: fields in declared order, forms as in qtn/messages.h.

#include "qtn/messages.h"
#include "qtn/msgpack_writer.h"

namespace qtn {
namespace {

using detail::Writer;

void write(Writer& w, const BeatgridMarkerMsg& m) {
  w.map(4);
  w.str("Bpm");
  w.f32(m.bpm);
  w.str("Position");
  w.f32(m.position);
  w.str("Terminal");
  w.boolean(m.terminal);
  w.str("BeatsToNext");
  w.uint(m.beats_to_next);
}

void write(Writer& w, const CueMsg& c) {
  w.map(3);
  w.str("Time");
  w.f32(c.time);
  w.str("Name");
  w.str(c.name);
  w.str("Hotcue");
  w.boolean(c.hotcue);
}

void write(Writer& w, const DeckPacket& p) {
  w.map(12);
  w.str("Pitch");
  w.f64(p.pitch);
  w.str("Position");
  w.f64(p.position);
  w.str("Position2");
  w.f64(p.position2);
  w.str("NormalizedPosition");
  w.f64(p.normalized_position);
  w.str("BPM");
  w.f64(p.bpm);
  w.str("Length");
  w.f64(p.length);
  w.str("EQLow");
  w.f32(p.eq_low);
  w.str("EQMid");
  w.f32(p.eq_mid);
  w.str("EQHigh");
  w.f32(p.eq_high);
  w.str("Deck");
  w.uint(p.deck);
  w.str("Beat");
  w.uint(p.beat);
  w.str("State");
  w.uint(p.state);
}

void write(Writer& w, const MetaPacket& p) {
  w.map(5);
  w.str("Deck");
  w.uint(p.deck);
  w.str("Title");
  w.str(p.title);
  w.str("Artist");
  w.str(p.artist);
  w.str("Album");
  w.str(p.album);
  w.str("FilePath");
  w.str(p.file_path);
}

void write(Writer& w, const EventPacket& p) {
  w.map(3);
  w.str("Event");
  w.str(p.event);
  w.str("Deck");
  w.uint(p.deck);
  w.str("Values");
  w.array(p.values.size());
  for (float v : p.values) w.f32(v);
}

void write(Writer& w, const ControlPacket& p) {
  w.map(7);
  w.str("UpfaderA");
  w.f64(p.upfader_a);
  w.str("UpfaderB");
  w.f64(p.upfader_b);
  w.str("UpfaderC");
  w.f64(p.upfader_c);
  w.str("UpfaderD");
  w.f64(p.upfader_d);
  w.str("Crossfader");
  w.f64(p.crossfader);
  w.str("Active");
  w.uint(p.active);
  w.str("AppState");
  w.str(p.app_state);
}

void write(Writer& w, const WaveformPayload& p) {
  w.map(3);
  w.str("Hash");
  w.bin(p.hash);
  w.str("Data");
  w.bin(p.data);
  w.str("Replace");
  w.boolean(p.replace);
}

void write(Writer& w, const BeatgridPayload& p) {
  w.map(3);
  w.str("Hash");
  w.bin(p.hash);
  w.str("Total");
  w.uint(p.total);
  w.str("Markers");
  w.array(p.markers.size());
  for (const auto& m : p.markers) write(w, m);
}

void write(Writer& w, const CuesPayload& p) {
  w.map(2);
  w.str("Hash");
  w.bin(p.hash);
  w.str("Cues");
  w.array(p.cues.size());
  for (const auto& c : p.cues) write(w, c);
}

void write(Writer& w, const BinaryMessage& m) {
  w.map(6);
  w.str("Type");
  w.str(m.type);
  w.str("Hash");
  w.bin(m.hash);
  w.str("Total");
  w.uint(m.total);
  w.str("Order");
  w.uint(m.order);
  w.str("TotalPackets");
  w.uint(m.total_packets);
  w.str("Data");
  w.bin(m.data);
}

template <typename Record>
EncodeResult encode_record(const Record& r, std::vector<std::uint8_t>& out) {
  const std::size_t start = out.size();
  try {
    Writer w(out);
    write(w, r);
    return {};
  } catch (const std::exception& e) {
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
  for (const auto& c : p.cues) n += 32 + c.name.size();
  return n;
}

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
