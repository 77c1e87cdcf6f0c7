// Arbitrary bytes into every Pro DJ Link packet parser of the status and beat
// ports and into the field decoders; parsed packets are applied to a scratch
// deck model. Each input is also tried with a valid header of every type, so
// that the bodies are reached. Broken invariants trap.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "prolink/beat_packet.h"
#include "prolink/deck_model.h"
#include "prolink/deck_verdict.h"
#include "prolink/field_decoders.h"
#include "prolink/fragment_buffer.h"
#include "prolink/mixer_packet.h"
#include "prolink/on_air.h"
#include "prolink/packets.h"
#include "prolink/status_packet.h"

namespace {

using namespace prolink;

// __builtin_trap does not depend on NDEBUG, so unlike assert these checks stay active in optimised
// builds.
void check(bool ok) {
  if (!ok) __builtin_trap();
}

// One fixed time, an hour past the default Instant, so results do not vary with the real clock and
// a stored receive time differs from a never-set one.
const rt::Instant kNow = rt::Instant{} + std::chrono::hours(1);
constexpr const char* kIp = "169.254.20.1";

// Each parser gets the same bytes and returns an empty result if they are not its packet. The
// state is carried from call to call: one input comes through here six times, once raw and once
// for each of five types, so later packets land on what earlier ones left.
void run_parsers(std::span<const std::uint8_t> p, ObserverState& st) {
  if (auto s = parse_cdj_status(p)) {
    // Zero is allowed in a status, while a beat packet below must give 1 to 4.
    check(s->beat_in_bar <= 4);
    check(!s->loop || s->loop->first < s->loop->second);
    const auto r = apply_cdj_status(st, kIp, *s, kNow);
    if (r.accepted) {
      // A parsed status can still be refused, so the player number and its deck entry are only
      // guaranteed once accepted is set.
      check(r.player != 0 && st.decks.contains(r.player));
      (void)player_connected_line(r.player, s->name.view(), kIp);
      (void)track_change_line(r.player, *s);
      if (s->has_lkdc) (void)lkdc_track_line(*s);
    }
  }
  if (auto m = parse_djm_status(p)) {
    apply_djm_status(st, *m, kIp, kNow);
    // Looks at all mixers held, not just the sender's. A NaN level fails too, since its
    // comparisons are false.
    for (const auto& r : st.mixers)
      for (const auto& c : r.mixer_channels)
        check(c.fader >= 0 && c.fader <= 1 && c.eq_low >= 0 && c.eq_low <= 1);
  }
  if (auto t = parse_timing(p)) apply_timing(st, kIp, *t);
  if (auto b = parse_beat_packet(p)) {
    check(*b >= 1 && *b <= 4);
    apply_beat(st, kIp, *b, kNow);
  }
  // Looked up after the status and beat steps, so the position goes to the player as they left it.
  const auto src = position_source(st, kIp);
  for (bool scrambled : {false, true}) {
    if (auto pos = parse_position(p, scrambled)) {
      check(pos->tempo >= 0 && pos->tempo < 3000);
      apply_position(st, src.player, *pos, kNow);
    }
  }
  if (auto a = parse_on_air(p)) apply_on_air(st, *a, kIp, kNow);
}

void run_decoders(std::span<const std::uint8_t> data) {
  // The first byte is both the unit limit and part of the text: a first byte of 5 allows at most 5
  // units.
  const std::size_t max_units = data.empty() ? 0 : data[0];
  const std::string u = utf16be_to_string(data, max_units);
  (void)looks_like_garbage_title(u);
  TrackText t;
  utf16be_to_text(data, max_units, t);
  check(t.size() <= 384);
  const std::string n = decode_device_name(data);
  (void)looks_like_garbage_title(n);
  NameText nt;
  decode_device_name_to(data, nt);
  check(nt.size() <= 60);
  // Arbitrary bytes, not only what the decoders emit, into the title test.
  (void)looks_like_garbage_title(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  if (auto l = lkdc_parse_track_info_with_device(data)) check(!looks_like_garbage_title(l->title));
  if (auto id = decode_keepalive_link_id(data)) check(*id >= 1 && *id <= 8);

  if (data.size() >= 2) {
    // Fragment reassembly with a small count and total taken from the input;
    // the rest is cut into (index, length, payload) triples.
    WaveformFragmentBuffer b(TrackRef{1}, static_cast<std::uint16_t>(data[0] % 8), data[1], 0);
    std::size_t held = 0, i = 2;
    while (i + 2 <= data.size()) {
      // The count is at most 7 and the index runs to 9, so out-of-range indices occur for every
      // count.
      const auto index = static_cast<std::uint16_t>(data[i] % 10);
      // The loop condition keeps this subtraction from wrapping. With 3 bytes left after the pair,
      // a length byte of 9 gives 3.
      const std::size_t len = std::min<std::size_t>(data[i + 1] % 16, data.size() - i - 2);
      // Must be read before the insert, which would itself make the index present.
      const bool fresh = !b.fragments.contains(index);
      const bool added = b.insert(index, {data.begin() + i + 2, data.begin() + i + 2 + len});
      // Insert succeeds exactly once per index below the count; with a count of 0 it never does.
      check(added == (index < b.fragment_count && fresh));
      check(b.fragments.size() <= b.fragment_count);
      i += 2 + len;
    }
    for (const auto& [index, f] : b.fragments) held += f.size();
    const auto whole = b.reassemble();
    // A total of 0 means no limit: pieces of 4 and 5 bytes give 9, but with a total of 6 they give
    // 6.
    check(whole.size() == (b.total_size != 0 ? std::min<std::size_t>(held, b.total_size) : held));
    // A count of 0 is never complete, though zero fragments would match it.
    check(b.complete() == (b.fragment_count != 0 && b.fragments.size() == b.fragment_count));
  }

  if (!data.empty()) {
    const std::uint8_t key = data[0];
    std::vector<std::uint8_t> copy(data.begin() + 1, data.end());
    const auto original = copy;
    pdj_deobfuscate(key, copy);
    if (!pdj_key_selects_transformation(key)) check(copy == original);
    // The bytes are arbitrary, so the two functions must be exact inverses for every key and
    // content.
    pdj_obfuscate(key, copy);
    check(copy == original);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  // Fresh for each input, so a finding can be reproduced from that input alone.
  ObserverState st;
  // Make the sender known so that the apply paths run deep; the player number
  // comes from the input so that numbers above 6 are exercised too.
  st.map_ip(kIp, size > 12 ? data[12] : 2);
  // Needs the address mapped first, because the deck is found through it.
  if (size > 13 && (data[13] & 1)) st.deck(st.pid_for_ip(kIp)).name = "CDJ-3000";

  run_parsers(in, st);
  run_decoders(in);

  std::vector<std::uint8_t> framed(in.begin(), in.end());
  // The magic and the type byte are written in place below, so shorter input is padded first.
  if (framed.size() < 11) framed.resize(11, 0);
  std::copy(kMagic.begin(), kMagic.end(), framed.begin());
  for (std::uint8_t type : {kTypeCdjStatus, kTypeMixer, kTypeBeat, kTypePosition, kTypeOnAir}) {
    framed[kTypeOffset] = type;
    run_parsers(framed, st);
  }
  std::vector<DeckState> out;
  DeviceTable devices;
  copy_all_decks(st, out, devices);
  for (const auto& d : out) (void)tell(d, st.devices, st.pause, kNow + std::chrono::seconds(3), kDeckLimits);
  return 0;
}

namespace {
std::vector<std::uint8_t> framed_seed(std::size_t size, std::uint8_t type) {
  std::vector<std::uint8_t> v(size, 0);
  std::copy(kMagic.begin(), kMagic.end(), v.begin());
  v[kTypeOffset] = type;
  return v;
}
}  // namespace

std::vector<std::vector<std::uint8_t>> fuzz_seeds() {
  std::vector<std::vector<std::uint8_t>> seeds;
  auto status = framed_seed(600, kTypeCdjStatus);
  status[36] = 0x45;  // scrambled LKDC block
  status[37] = 1;
  status[123] = 4;
  status[147] = 0x32;
  status[166] = 2;
  status[443] = 0x10;
  status[451] = 0x20;
  status[53] = 'A';
  seeds.push_back(status);
  seeds.push_back(framed_seed(164, kTypeCdjStatus));
  seeds.push_back(framed_seed(452, kTypeCdjStatus));
  seeds.push_back(framed_seed(181, kTypeMixer));
  const auto timing = build_timing(0x41, 300, 44100);
  seeds.emplace_back(timing.begin(), timing.end());
  auto beat = framed_seed(96, kTypeBeat);
  // Both values are big-endian: 0x01f4 is 500, and 0x2ee0 is 12000, the tempo in hundredths.
  beat[38] = 0x01, beat[39] = 0xf4, beat[90] = 0x2e, beat[91] = 0xe0, beat[92] = 1;  // 500 ms at 120 BPM
  seeds.push_back(beat);
  seeds.push_back(framed_seed(60, kTypePosition));
  seeds.push_back(framed_seed(45, kTypeOnAir));
  const auto ka = build_keepalive(bridge_device_name(), {169, 254, 0, 1}, {0, 1, 2, 3, 4, 5}, 5, 1, 3);
  seeds.emplace_back(ka.begin(), ka.end());
  return seeds;
}
