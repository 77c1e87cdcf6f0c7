// Arbitrary bytes into every StageLinQ parser: discovery datagrams, network
// strings, StateMap values and their JSON readers, FileTransfer frames and
// their log form, and the greeting's message walk. Broken invariants trap.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <span>
#include <string_view>
#include <vector>

#include "rt/json_nesting.h"
#include "stagelinq/beatinfo.h"
#include "stagelinq/connection.h"
#include "stagelinq/device_clock.h"
#include "stagelinq/filetransfer.h"
#include "stagelinq/service_wire.h"
#include "stagelinq/statemap.h"
#include "stagelinq/wire.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// What a state value holds, by the full JSON reader alone: the reading in
// place of a flat object must come to the same.
stagelinq::StateValue read_by_the_full_reader(std::string_view text) {
  stagelinq::StateValue v;
  // Text nested too deeply gives the same empty value as text that is not an object.
  if (!rt::json_nesting_within(text, stagelinq::kMaxStateValueNesting)) return v;
  // With the last argument false, bad text comes back as a discarded value instead of an
  // exception.
  const auto j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return v;
  v.object = true;
  // A member of the wrong type counts as absent, here and for the two below.
  if (auto it = j.find("string"); it != j.end() && it->is_string()) {
    v.has_string = true;
    v.string = it->get<std::string>();
  }
  if (auto it = j.find("value"); it != j.end() && it->is_number()) v.value = it->get<double>();
  if (auto it = j.find("state"); it != j.end() && it->is_boolean()) v.state = it->get<bool>();
  return v;
}

// Compares bytes because == would take -0.0 and 0.0 for equal and a NaN as different from itself.
// Two empty values are the same.
bool same_double(std::optional<double> a, std::optional<double> b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || std::memcmp(&*a, &*b, sizeof(double)) == 0;
}

// The reused value still holds the previous text's results, so a field the reader forgets to reset
// shows up as a difference.
void check_state_value(std::string_view text, stagelinq::StateValue& reused) {
  stagelinq::read_state_value(text, reused);
  const auto want = read_by_the_full_reader(text);
  check(reused.object == want.object && reused.has_string == want.has_string);
  // The string is compared only when there is one; otherwise old contents may remain in it.
  check(!want.has_string || reused.string == want.string);
  check(same_double(reused.value, want.value) && reused.state == want.state);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const auto from = asio::ip::make_address_v4("169.254.0.2");
  if (auto d = stagelinq::parse_discovery_packet(bytes, from, rt::Instant{})) {
    // The address must be the one passed in, whatever the bytes say.
    check(size > stagelinq::kMinDiscoveryBytes && d->ip == from);
  }
  if (auto s = stagelinq::decode_network_string(bytes)) {
    check(s->consumed >= 4 && s->consumed <= size);
    // Text that decoded is valid UTF-16, so it survives a round trip.
    auto again = stagelinq::decode_network_string(stagelinq::encode_network_string(s->text));
    check(again && again->text == s->text);
  }
  (void)stagelinq::decode_utf16be_lossy(bytes);
  // One value read into storage kept across inputs, as a session keeps it.
  static stagelinq::StateValue reused;
  if (auto v = stagelinq::parse_statemap_message(bytes)) {
    (void)stagelinq::parse_state_value_string(v->second);
    (void)stagelinq::parse_state_value_f64(v->second);
    (void)stagelinq::parse_state_value_bool(v->second);
    check_state_value(v->second, reused);
    std::string path, json;
    // The overload that fills the caller's strings must agree with the one that returns a pair.
    check(stagelinq::parse_statemap_message(bytes, path, json) && path == v->first && json == v->second);
  }
  // The limit is generous: a two-byte UTF-16 unit needs at most three bytes of UTF-8, so 10 input
  // bytes give at most 15.
  if (auto sub = stagelinq::parse_statemap_subscribe(bytes)) check(sub->first.size() <= 3 * size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)stagelinq::parse_state_value_bool(text);
  // Takes the whole input as bare JSON, which lets the plain JSON seeds reach the reader without a
  // frame around them.
  check_state_value(text, reused);
  (void)stagelinq::strip_net_prefix(text);
  const auto ft = stagelinq::parse_ft_frame(bytes);
  check(!stagelinq::describe(ft).empty());
  if (const auto* c = std::get_if<stagelinq::Chunk>(&ft)) check(c->data.size() <= size);
  check(stagelinq::greeting_framed_length(bytes) <= size);
  // The file size comes from the input, so create may refuse it. The first assembler gets the
  // whole input as one chunk, whatever size was announced.
  if (const auto* t = std::get_if<stagelinq::TransferId>(&ft)) {
    if (auto file = stagelinq::ChunkAssembler::create(t->file_size)) {
      (void)file->add(
          stagelinq::Chunk{t->txid, t->file_size, std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
      check(file->take().size() <= t->file_size);
    }
    // Chunks at indices the input picks: what is held never passes twice the
    // bytes accepted, and a complete file has the announced size.
    if (auto file = stagelinq::ChunkAssembler::create(t->file_size); file && file->chunk_count() > 0) {
      const std::vector<std::uint8_t> filler(stagelinq::kFtChunkBytes, 0x5A);
      std::size_t accepted = 0;
      // Two bytes pick each chunk, and the limit of 1024 allows at most 512 chunks per input.
      for (std::size_t i = 0; i + 2 <= size && i < 1024; i += 2) {
        // The chunk count above zero, tested before, keeps the modulo valid. Bytes 0x01 0x02 make
        // 258, which with 5 chunks is index 3.
        const std::uint32_t index = ((std::uint32_t{data[i]} << 8) | data[i + 1]) % file->chunk_count();
        const std::uint32_t offset = index * stagelinq::kFtChunkBytes;
        // The last chunk may be short: a file one byte longer than a chunk has a second chunk of 1
        // byte.
        const auto n = std::min<std::uint32_t>(stagelinq::kFtChunkBytes, t->file_size - offset);
        const bool added = file->add(stagelinq::Chunk{
            offset, n,
            std::vector<std::uint8_t>(filler.begin(), filler.begin() + static_cast<std::ptrdiff_t>(n))});
        // Refused chunks are not counted, so keeping their bytes would count against the limit
        // below.
        if (added) accepted += n;
        check(file->held_bytes() <= 2 * accepted);
      }
      if (file->complete()) check(file->take().size() == t->file_size);
    }
  }

  // Frames into a device's decks: BeatInfo and StateMap.
  static const auto state = [] {
    // Built once and kept across inputs, so frames act on decks that earlier inputs have changed.
    auto s = prolink::make_shared_state();
    auto st = s->write();
    st->deck(1);
    st->deck(2);
    // The owner is the same number as the connection id given to the session below.
    st->deck_owner[1] = st->deck_owner[2] = 1;
    return s;
  }();
  // The frame's clock, through one mapping kept across inputs, as a stream's would be.
  static stagelinq::DeviceClock device_clock;
  const rt::Instant read_at = rt::Instant{} + std::chrono::hours(1);
  // Without a clock in the frame, the time of measuring is the time of reading.
  rt::Instant measured_at = read_at;
  if (const auto clock = stagelinq::beat_frame_clock(bytes)) {
    measured_at = device_clock.measured(*clock, read_at);
    // A measurement cannot be later than its reading, even when the device's clock jumps between
    // inputs.
    check(measured_at <= read_at);
  }
  stagelinq::LoopsSeen loops;
  const int reported = stagelinq::apply_beat_frame(bytes, 1, 1, state, measured_at, read_at, &loops);
  check(reported >= 0 && reported <= 2);
  stagelinq::DeviceContext ctx;
  ctx.state = state;
  ctx.deck_base = std::make_shared<std::atomic<std::uint8_t>>(0);
  ctx.connection_id = 1;
  // New for each input, so its pending paths start empty; only the deck state behind it is kept.
  stagelinq::StateMapSession session(ctx);
  session.handle_frame(bytes);
  check(session.pending() <= stagelinq::kMaxPendingPaths);
  // Since the state outlives the input, decks added without a limit would add up here.
  check(state->read()->decks.size() <= 8);
  return 0;
}

std::vector<std::vector<std::uint8_t>> fuzz_seeds() {
  const stagelinq::Token t{1, 2, 3};
  std::vector<std::vector<std::uint8_t>> seeds;
  seeds.push_back(stagelinq::build_discovery_packet(t, "src", "DISCOVERER_HOWDY_", 50000));
  seeds.push_back(stagelinq::build_statemap_subscribe("/Engine/Deck1/Play", 0));
  std::vector<std::uint8_t> value = {'s', 'm', 'a', 'a', 0, 0, 0, 0};
  for (auto part :
       {stagelinq::encode_network_string("/P"), stagelinq::encode_network_string("{\"state\":true}")}) {
    value.insert(value.end(), part.begin(), part.end());
  }
  seeds.push_back(value);
  // The cases differ in how they are written: escaped and raw UTF-8 text, an exponent, a negative
  // zero, a repeated key and a nested object. 18446744073709551616 is 2 to the 64th, one more than
  // an unsigned 64-bit integer holds.
  for (const char* json :
       {R"({"string":"Caf\u00e9 \"B\" \/ \t","type":8})", "{\"string\":\"Caf\xc3\xa9\",\"type\":8}",
        R"( {"type":0,"value":-0.5e-3} )", R"({"value":-0,"state":true,"x":null})",
        R"({"value":18446744073709551616,"value":1})", R"({"string":"a","nested":{"b":[1,2]}})"}) {
    // Using strlen leaves the closing zero byte out of the seed.
    seeds.emplace_back(json, json + std::strlen(json));
  }
  std::vector<std::uint8_t> sources = {'f', 'l', 't', 'x', 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 1};
  const auto sd = stagelinq::encode_network_string("sd");
  sources.insert(sources.end(), sd.begin(), sd.end());
  seeds.push_back(sources);
  auto greeting = stagelinq::build_timestamp_message(t);
  const auto ann = stagelinq::build_service_announcement(t, "StateMap", 1);
  // Only the first 10 bytes of the announcement follow, so the walk meets a whole message and then
  // a partial one.
  greeting.insert(greeting.end(), ann.begin(), ann.begin() + 10);
  seeds.push_back(greeting);
  return seeds;
}
