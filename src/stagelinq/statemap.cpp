#include "stagelinq/statemap.h"

#include <fmt/format.h>

#include <algorithm>
#include <asio/this_coro.hpp>
#include <charconv>
#include <cmath>

#include "rt/crc32.h"
#include "rt/escape.h"
#include "rt/json_nesting.h"
#include "stagelinq/deck_claim.h"
#include "stagelinq/saturate.h"
#include "stagelinq/service_wire.h"
#include "stagelinq/sockets.h"
#include "stagelinq/stream.h"

namespace stagelinq {

namespace {

constexpr std::string_view kPlayerPath = "/Client/Preferences/Player";
constexpr std::string_view kDeckPrefix = "/Engine/Deck";
constexpr std::string_view kStageLinqDeckName = "sc5000m";
constexpr std::uint64_t kFrameDumps = 20;
constexpr std::uint64_t kValueLines = 30;
constexpr std::size_t kFrameDumpBytes = 80;
constexpr std::uint8_t kPlayingCode = 122;
constexpr std::uint8_t kStoppedCode = 110;
// How often a quiet stream is looked at for being read empty: after a pause
// of the bridge its decks count from the first look since, whichever of the
// bridge's loops noticed the pause first, and however late.
constexpr Millis kReadEmptyCheck{100};
// A player sends its values as they change, a few hundred a second at most.
constexpr std::size_t kStateMapFramesPerWindow = 1000;
constexpr Millis kFrameWindow{100};
// The longest JSON document that can carry a path within its bound: every
// character written as a six-byte escape, and the object around it.
constexpr std::size_t kMaxTrackPathDocumentBytes = kMaxTrackPathBytes * 6 + 256;
// A load's values, gathered: a real one has a few. A device that sends more
// has them written in batches of at most this many, or kMaxPendingBytes.
constexpr std::size_t kMaxLoadValues = 16;

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// The rule a deck path falls under; the first matching path test decides.
enum class Rule {
  None,
  Bpm,
  Title,
  NetworkPath,
  TrackName,
  Artist,
  SampleRate,
  Length,
  Play,
  PlayState,
  Speed,
  SpeedRange,
  Master,
  BeatNumber,
  SongLoaded,
};

Rule rule_of(std::string_view path) {
  if (contains(path, "/Track/CurrentBPM")) return Rule::Bpm;
  if (contains(path, "/Track/SongName") && !contains(path, "/Track/SongNameOriginal")) return Rule::Title;
  if (contains(path, "/Track/TrackNetworkPath")) return Rule::NetworkPath;
  if (contains(path, "/Track/TrackName") && !contains(path, "/Track/TrackNameOriginal") &&
      !contains(path, "NetworkPath"))
    return Rule::TrackName;
  if (contains(path, "/Track/ArtistName")) return Rule::Artist;
  if (contains(path, "/Track/SampleRate")) return Rule::SampleRate;
  if (contains(path, "/Track/TrackLength")) return Rule::Length;
  if (path.ends_with("/Play")) return Rule::Play;
  if (contains(path, "/PlayState")) return Rule::PlayState;
  if (path.ends_with("/Speed")) return Rule::Speed;
  if (path.ends_with("/SpeedRange")) return Rule::SpeedRange;
  if (contains(path, "/DeckIsMaster")) return Rule::Master;
  if (contains(path, "/BeatNumber")) return Rule::BeatNumber;
  if (contains(path, "/Track/SongLoaded")) return Rule::SongLoaded;
  return Rule::None;
}

// The values that belong to one track and go with it.
bool is_track_value(Rule r) {
  return r == Rule::Bpm || r == Rule::Title || r == Rule::NetworkPath || r == Rule::TrackName ||
         r == Rule::Artist || r == Rule::Length;
}

std::uint32_t length_ms(double seconds) { return saturate_u32(seconds * 1000.0); }

// Whether the deck holds a track whose title, path, artist or length this
// value would change: those never change while a track stays loaded, so the
// value is the first of another track's load. Empty or zero is not known.
bool changes_loaded_track(const prolink::DeckState& d, std::string_view path, const StateValue& v) {
  switch (rule_of(path)) {
    case Rule::Title: {
      const auto s = v.text();
      return s && !s->empty() && !d.title.empty() && *s != d.title;
    }
    case Rule::NetworkPath: {
      // A path taken from TrackName is the same track's, named another way.
      const auto s = v.text();
      return s && !s->empty() && !d.play_status.empty() && !d.path_from_track_name && *s != d.play_status;
    }
    case Rule::TrackName: {
      const auto s = v.text();
      return s && !s->empty() && d.path_from_track_name && !d.play_status.empty() && *s != d.play_status;
    }
    case Rule::Artist: {
      const auto s = v.text();
      return s && !d.artist.empty() && *s != d.artist;
    }
    case Rule::Length: {
      const auto seconds = v.value;
      return seconds && d.track_length_ms != 0 && length_ms(*seconds) != d.track_length_ms;
    }
    default:
      return false;
  }
}

// Whether the value is the first of a load onto an empty deck: its title,
// artist, path and length come one after the other, and are written together.
// The tempo is a live value, written at once.
bool begins_a_load(const prolink::DeckState& d, std::string_view path) {
  const Rule r = rule_of(path);
  const bool empty = d.title.empty() && d.artist.empty() && d.play_status.empty() && d.track_length_ms == 0;
  return empty && is_track_value(r) && r != Rule::Bpm;
}

// Whether `after` holds another track than `before` did.
bool another_track(const prolink::DeckState& before, const prolink::DeckState& after) {
  const auto differs = [](const std::string& was, const std::string& now) {
    return !was.empty() && !now.empty() && was != now;
  };
  const bool path_named_alike = before.path_from_track_name == after.path_from_track_name;
  return differs(before.title, after.title) ||
         (path_named_alike && differs(before.play_status, after.play_status)) ||
         (!before.artist.empty() && before.artist != after.artist) ||
         (before.track_length_ms != 0 && before.track_length_ms != after.track_length_ms);
}

// Whether `after` holds all of another track than `before`: every value that
// names a track changed, its tempo too. A value the new track shares with the
// old one cannot tell whether it is still to come; such a load waits out the
// gather's window. A path from TrackName alone is whole only on a device that
// names its files that way: another sends the TrackNetworkPath after it.
bool whole_track(const prolink::DeckState& before, const prolink::DeckState& after) {
  const auto changed = [](const std::string& was, const std::string& now) {
    return !now.empty() && now != was;
  };
  const bool path_whole = !after.path_from_track_name || before.path_from_track_name;
  return changed(before.title, after.title) && changed(before.artist, after.artist) &&
         changed(before.play_status, after.play_status) && path_whole && after.track_length_ms != 0 &&
         after.track_length_ms != before.track_length_ms && after.bpm != 0.0 && after.bpm != before.bpm;
}

// The tempo the deck plays at by StateMap's word: the track's at its speed.
double played_tempo(const prolink::DeckState& d) { return d.bpm * (1.0 + d.pitch_percent / 100.0); }

// "2", " 3", "4.0": a decimal number, or nothing.
std::optional<double> decimal(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end == s.data()) return std::nullopt;
  return v;
}

// The fader's centre detent sits a step or two off 0.5 (0.500030517578125)
// and is zero pitch; a step of the fader is 2^-16.
constexpr double kFaderDetent = 1.0 / 32768.0;
// The widest range a player offers, in percent.
constexpr double kMaxSpeedRange = 100.0;

// The pitch the fader stands at within its range; the tempo played with it
// (BeatInfo measures that tempo; without it, this is the word on it).
void read_pitch(prolink::DeckState& d) {
  const double off = *d.speed_fader - 0.5;
  d.pitch_percent = std::abs(off) <= kFaderDetent ? 0.0 : off * 2.0 * d.speed_range_percent;
  d.effective_bpm = played_tempo(d);
}

// The fader's range in percent, a text ("8") or a number; nothing when it is
// not a range a fader has.
std::optional<double> speed_range(const StateValue& value) {
  std::optional<double> v;
  if (auto s = value.text()) {
    v = decimal(*s);
  } else {
    v = value.value;
  }
  if (!v || !std::isfinite(*v) || *v <= 0.0 || *v > kMaxSpeedRange) return std::nullopt;
  return v;
}

// `d` holds another track now: its position is not the new one's, nor its
// effective tempo, and a BeatInfo frame measured before now is the old
// track's.
void start_new_track(prolink::DeckState& d, rt::Instant now) {
  d.effective_bpm = played_tempo(d);
  prolink::start_track(d, now);
}

// An unloaded deck: what it knew of its track; the next track's values start
// from nothing.
void forget_track(prolink::DeckState& d, rt::Instant now) {
  d.title.clear();
  d.artist.clear();
  d.track_id = 0;
  d.track_length_ms = 0;
  d.bpm = 0;
  d.effective_bpm = 0;
  // The next track's path must read as a change, also when it is the same file.
  d.play_status.clear();
  d.path_from_track_name = false;
  // A BeatInfo frame measured before this is the old track's.
  prolink::start_track(d, now);
  d.loading = false;
}

StateUpdateResult apply_rules(prolink::DeckState& d, std::string_view path, const StateValue& value,
                              rt::Instant now) {
  StateUpdateResult r;
  const auto number = [&]() { return value.value; };
  const auto text = [&]() { return value.text(); };
  const auto boolean = [&]() { return value.boolean(); };
  switch (rule_of(path)) {
    case Rule::Bpm:
      if (auto v = number(); v && std::isfinite(*v)) {
        d.bpm = *v;
        if (d.effective_bpm == 0.0) d.effective_bpm = played_tempo(d);
        r.wrote = true;
      }
      break;
    case Rule::Title:
      if (auto s = text(); s && !s->empty() && *s != d.title) {
        d.title.assign(*s);
        d.track_id = rt::crc32(*s);
        r.wrote = true;
      }
      break;
    case Rule::NetworkPath:
      if (auto s = text(); s && !s->empty() && *s != d.play_status) {
        d.play_status.assign(*s);
        d.path_from_track_name = false;
        r.wrote = r.path_changed = true;
      }
      break;
    case Rule::TrackName:
      if (auto s = text();
          s && !s->empty() && (d.play_status.empty() || d.path_from_track_name) && *s != d.play_status) {
        d.play_status.assign(*s);
        d.path_from_track_name = true;
        r.wrote = r.path_changed = true;
      }
      break;
    case Rule::Artist:
      if (auto s = text(); s && *s != d.artist) {
        d.artist.assign(*s);
        r.wrote = true;
      }
      break;
    case Rule::SampleRate:
      if (auto v = number()) {
        d.sample_rate = saturate_u32(*v);
        r.wrote = true;
      }
      break;
    case Rule::Length:
      if (auto v = number()) {
        d.track_length_ms = length_ms(*v);
        r.wrote = true;
      }
      break;
    case Rule::Play:
      if (auto x = boolean()) {
        d.playing = *x;
        d.play_state = *x ? kPlayingCode : kStoppedCode;
        r.wrote = true;
      }
      break;
    case Rule::PlayState:
      // A number is the state's code; a player sends a boolean instead,
      // which says what Play says.
      if (auto v = number()) {
        d.play_state = saturate_u8(*v);
        d.playing = d.play_state != 0;
        r.wrote = true;
      } else if (auto x = boolean()) {
        d.playing = *x;
        d.play_state = *x ? kPlayingCode : kStoppedCode;
        r.wrote = true;
      }
      break;
    case Rule::Speed:
      if (auto v = number(); v && std::isfinite(*v)) {
        d.speed_fader = std::clamp(*v, 0.0, 1.0);
        read_pitch(d);
        r.wrote = true;
      }
      break;
    case Rule::SpeedRange:
      if (auto v = speed_range(value); v && *v != d.speed_range_percent) {
        d.speed_range_percent = *v;
        if (d.speed_fader) read_pitch(d);
        r.wrote = true;
      }
      break;
    case Rule::Master:
      if (auto x = boolean()) {
        d.master = *x;
        r.wrote = true;
      }
      break;
    case Rule::BeatNumber:
      if (auto v = number()) {
        d.beat_number = saturate_u32(*v);
        if (d.beat_number != 0) d.beat_in_bar = static_cast<std::uint8_t>(((d.beat_number - 1) % 4) + 1);
        r.wrote = true;
      }
      break;
    case Rule::SongLoaded:
      if (auto x = boolean(); x && !*x) {
        forget_track(d, now);
        r.wrote = true;
      }
      break;
    case Rule::None:
      break;
  }
  return r;
}

// The deck a path under "/Engine/Deck" names: its whole number, up to the
// next "/", and only 1 or 2, the two decks a device owns. "Deck12" or
// "Deck01" name neither.
std::optional<int> device_deck_of(std::string_view path) {
  std::string_view rest = path.substr(kDeckPrefix.size());
  rest = rest.substr(0, rest.find('/'));
  if (rest == "1") return 1;
  if (rest == "2") return 2;
  return std::nullopt;
}

// The values that carry a file's location.
bool is_track_path(std::string_view path) {
  const Rule r = rule_of(path);
  return r == Rule::NetworkPath || r == Rule::TrackName;
}

std::string file_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

std::vector<std::string> statemap_subscriptions() {
  static constexpr std::array<std::pair<bool, std::string_view>, 14> kRows = {{
      {false, "Play"},
      {false, "PlayState"},
      {false, "Speed"},
      {false, "SpeedRange"},
      {false, "DeckIsMaster"},
      {false, "ExternalMixerVolume"},
      {true, "SongName"},
      {true, "ArtistName"},
      {true, "TrackName"},
      {true, "TrackNetworkPath"},
      {true, "CurrentBPM"},
      {true, "SongLoaded"},
      {true, "TrackLength"},
      {true, "SampleRate"},
  }};
  std::vector<std::string> paths;
  for (int deck = 1; deck <= 2; ++deck) {
    for (const auto& [track, name] : kRows) {
      paths.push_back(track ? fmt::format("/Engine/Deck{}/Track/{}", deck, name)
                            : fmt::format("/Engine/Deck{}/{}", deck, name));
    }
  }
  paths.emplace_back(kPlayerPath);
  paths.emplace_back("/Mixer/CrossfaderPosition");
  return paths;
}

namespace {

// apply_state_update over a value already read.
StateUpdateResult apply_value(std::string_view path, const StateValue& value, std::uint8_t deck,
                              std::uint64_t owner, const prolink::SharedObserverState& state,
                              const std::function<void(std::uint8_t)>& on_deck_changed, bool hold_a_load,
                              rt::Instant at) {
  StateUpdateResult r;
  {
    auto st = state->write();
    const auto it = st->decks.find(deck);
    if (it == st->decks.end() || !owns_deck(*st, deck, owner)) {
      r.refused = true;
      return r;
    }
    const bool changes_track = changes_loaded_track(it->second, path, value);
    if (hold_a_load && (changes_track || begins_a_load(it->second, path))) {
      // What the deck holds is the old track's, or nothing, until the load is written.
      it->second.loading = true;
      r.load_begun = true;
      return r;
    }
    if (changes_track) {
      const prolink::DeckState before = it->second;
      r = apply_rules(it->second, path, value, at);
      if (another_track(before, it->second)) start_new_track(it->second, at);
    } else {
      r = apply_rules(it->second, path, value, at);
    }
  }
  if (r.wrote && on_deck_changed) on_deck_changed(deck);
  return r;
}

}  // namespace

StateUpdateResult apply_state_update(std::string_view path, std::string_view json, std::uint8_t deck,
                                     std::uint64_t owner, const prolink::SharedObserverState& state,
                                     const std::function<void(std::uint8_t)>& on_deck_changed,
                                     bool hold_a_load, std::optional<rt::Instant> now) {
  StateValue value;
  read_state_value(json, value);
  return apply_value(path, value, deck, owner, state, on_deck_changed, hold_a_load,
                     now ? *now : std::chrono::steady_clock::now());
}

namespace {

enum class Hold { Held, NotAnother, Refused };

// Holds a loaded deck back for the load that a TrackName of another file
// begins. One that names the file of the deck's path is its track's, sent
// after the load that brought it.
Hold hold_for_load(std::uint8_t deck, std::uint64_t owner, const prolink::SharedObserverState& state,
                   const StateValue& value) {
  auto st = state->write();
  const auto it = st->decks.find(deck);
  if (it == st->decks.end() || !owns_deck(*st, deck, owner)) return Hold::Refused;
  prolink::DeckState& d = it->second;
  const auto name = value.text();
  if (!name || name->empty() || d.play_status.empty() || d.path_from_track_name ||
      file_name(*name) == file_name(d.play_status))
    return Hold::NotAnother;
  d.loading = true;
  return Hold::Held;
}

// A gathered load's values, written together under one write lock.
StateUpdateResult apply_track_load(const std::vector<std::pair<std::string, std::string>>& values,
                                   std::uint8_t deck, std::uint64_t owner,
                                   const prolink::SharedObserverState& state,
                                   const std::function<void(std::uint8_t)>& on_deck_changed,
                                   rt::Instant now) {
  StateUpdateResult r;
  {
    auto st = state->write();
    const auto it = st->decks.find(deck);
    if (it == st->decks.end() || !owns_deck(*st, deck, owner)) {
      r.refused = true;
      return r;
    }
    prolink::DeckState& d = it->second;
    prolink::DeckState after = d;
    StateValue value;
    for (const auto& [path, json] : values) {
      read_state_value(json, value);
      const auto one = apply_rules(after, path, value, now);
      r.wrote |= one.wrote;
      r.path_changed |= one.path_changed;
    }
    // The device sends only what changed: a value of the old track that the
    // load did not replace is the new track's too. Its position is not, nor
    // its effective tempo: the new track starts from its own.
    if (another_track(d, after)) start_new_track(after, now);
    after.loading = false;
    d = std::move(after);
  }
  if (r.wrote && on_deck_changed) on_deck_changed(deck);
  return r;
}

}  // namespace

StateMapSession::StateMapSession(const DeviceContext& ctx, std::shared_ptr<const rt::Clock> clock)
    : ctx_(ctx), clock_(std::move(clock)), ip_(ctx.device.ip.to_string()) {}

std::optional<Millis> StateMapSession::next_load_in() const {
  std::optional<rt::Instant> next;
  for (const auto& load : loads_) {
    if (load.open && (!next || due(load) < *next)) next = due(load);
  }
  if (!next) return std::nullopt;
  return std::max(Millis(0), std::chrono::ceil<Millis>(*next - clock_->now()));
}

rt::Instant StateMapSession::due(const Load& load) const {
  // A slow device spreads a load's values over a second or more: the load is
  // over once none of them changed for the window, and at the latest after
  // the cap. Values sent again unchanged do not move `last`.
  return std::min(load.last + ctx_.timings.load_gather, load.since + ctx_.timings.load_gather_cap);
}

void StateMapSession::settle_due_loads(std::string_view next_path) {
  // A value of the load read after its moment still belongs to it: the
  // bridge stalled while the rest of the burst waited in the socket. Once the
  // socket is read empty, the quiet read settles it.
  std::optional<int> goes_on;
  if (next_path.starts_with(kDeckPrefix) && next_path.size() > kDeckPrefix.size() &&
      is_track_value(rule_of(next_path)))
    goes_on = device_deck_of(next_path);
  const rt::Instant now = clock_->now();
  for (int i = 0; i < 2; ++i) {
    if (goes_on == i + 1) continue;
    if (loads_[i].open && now >= due(loads_[i])) settle_load(i == 1);
  }
}

void StateMapSession::settle_load(bool second_deck) {
  Load& load = loads_[second_deck ? 1 : 0];
  if (!load.open) return;
  const auto values = std::move(load.values);
  load = Load{};
  // Displaced meanwhile: the values wait with the others for the replay.
  if (!assigned() || displaced_) return;
  const auto deck = static_cast<std::uint8_t>(base_ + (second_deck ? 1 : 0));
  const auto r = apply_track_load(values, deck, ctx_.connection_id, ctx_.state,
                                  ctx_.callbacks.on_deck_changed, clock_->now());
  if (r.refused) {
    displaced_ = true;
    return;
  }
  if (r.path_changed) request_download(deck);
}

bool StateMapSession::load_full(const Load& load, std::string_view path, std::string_view json) {
  return load.values.size() >= kMaxLoadValues || load.bytes + path.size() + json.size() > kMaxPendingBytes;
}

const std::string* StateMapSession::kept(std::string_view path) const {
  const auto it =
      std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.path == path; });
  return it == pending_.end() ? nullptr : &it->json;
}

bool StateMapSession::load_whole(bool second_deck) const {
  const Load& load = loads_[second_deck ? 1 : 0];
  if (!load.open) return false;
  const auto deck = static_cast<std::uint8_t>(base_ + (second_deck ? 1 : 0));
  auto st = ctx_.state->read();
  const auto it = st->decks.find(deck);
  if (it == st->decks.end() || !owns_deck(*st, deck, ctx_.connection_id)) return false;
  prolink::DeckState after = it->second;
  StateValue value;
  for (const auto& [path, json] : load.values) {
    read_state_value(json, value);
    apply_rules(after, path, value, clock_->now());
  }
  return whole_track(it->second, after);
}

void StateMapSession::gather(Load& load, std::string_view path, std::string_view json) {
  if (!load.open) {
    load.open = true;
    load.since = clock_->now();
  }
  load.last = clock_->now();
  // The latest value per path, in the order of arrival.
  std::erase_if(load.values, [&](const auto& v) {
    if (v.first != path) return false;
    load.bytes -= v.first.size() + v.second.size();
    return true;
  });
  load.bytes += path.size() + json.size();
  load.values.emplace_back(path, json);
}

void StateMapSession::log(const std::string& line) const {
  if (ctx_.callbacks.on_log) ctx_.callbacks.on_log(line);
}

void StateMapSession::handle_frame(ByteSpan frame) {
  // Read into the session's own strings: a steady stream of values allocates nothing.
  const bool value = parse_statemap_message(frame, path_, json_);
  const std::string& path = path_;
  const std::string& json = json_;
  // A value sent again unchanged is no news: it neither goes on with a
  // gathered load nor keeps it open (a device may send every value again and
  // again, so that its values never pause).
  const std::string* before = value ? kept(path) : nullptr;
  const bool repeat = before && *before == json;
  // A TrackName is kept apart from a TrackNetworkPath: only its own last value tells another file.
  const bool renamed = before && !repeat && rule_of(path) == Rule::TrackName;
  settle_due_loads(value && !repeat ? std::string_view(path) : std::string_view());
  // Every frame counts against the first lines' bound, also one that cannot
  // be read: a flood of them must not write a line each.
  const bool early = frames_ < kFrameDumps;
  ++frames_;
  if (early) {
    log(fmt::format("StageLinQ StateMap frame #{}: {} bytes: {}", frames_ - 1, frame.size(),
                    hex_preview(frame.first(std::min(frame.size(), kFrameDumpBytes)))));
  }
  if (!value) {
    // The device's own subscription: we serve no state, and it wants no answer.
    if (parse_statemap_subscribe(frame)) return;
    if (early) {
      log(fmt::format("StageLinQ StateMap: failed to parse frame ({} bytes)", frame.size()));
    } else if (auto left_out = lines_.admit("unreadable", "")) {
      log(fmt::format("StageLinQ StateMap: failed to parse frame ({} bytes){}", frame.size(),
                      rt::suppressed_suffix(*left_out)));
    }
    return;
  }
  // Refused before anything reads or shows it: a frame of brackets must cost
  // one pass, not a parse per rule.
  if (!rt::json_nesting_within(json, kMaxStateValueNesting)) {
    if (auto left_out = lines_.admit("deep value", "")) {
      log(fmt::format("StageLinQ: refused a state value nested deeper than {} levels for {} from {}{}",
                      kMaxStateValueNesting, rt::escape_text(path), ip_, rt::suppressed_suffix(*left_out)));
    }
    return;
  }
  if (messages_ < kValueLines) {
    log(fmt::format("StageLinQ state: path={} value={}", rt::escape_text(path), rt::escape_text(json)));
  }
  ++messages_;

  if (path == kPlayerPath && !assigned()) {
    read_state_value(json, value_);
    std::optional<double> p;
    if (auto s = value_.text()) p = decimal(*s);
    if (!p) p = value_.value;
    if (p) {
      const std::uint8_t player = saturate_u8(*p);
      if (player >= 1 && player <= 4) assign(player);
    }
    return;
  }
  if (!path.starts_with(kDeckPrefix) || path.size() <= kDeckPrefix.size()) return;
  const auto device_deck = device_deck_of(path);
  if (!device_deck) {
    if (auto left_out = lines_.admit("other deck", "")) {
      log(fmt::format("StageLinQ: passed over {} from {}: a device's decks are Deck1 and Deck2{}",
                      rt::escape_text(path), ip_, rt::suppressed_suffix(*left_out)));
    }
    return;
  }
  const bool second = *device_deck == 2;
  // A document too long to hold a path within the bound is refused unread.
  const bool track_path = is_track_path(path);
  if (!track_path || json.size() <= kMaxTrackPathDocumentBytes) read_state_value(json, value_);
  if (track_path) {
    std::optional<std::size_t> too_long;
    if (json.size() > kMaxTrackPathDocumentBytes) {
      too_long = json.size();
    } else if (auto s = value_.text(); s && s->size() > kMaxTrackPathBytes) {
      too_long = s->size();
    }
    if (too_long) {
      if (auto left_out = lines_.admit("long path", "")) {
        log(fmt::format("StageLinQ: refused a track path of {} bytes for deck {} of {}{}", *too_long,
                        second ? 2 : 1, ip_, rt::suppressed_suffix(*left_out)));
      }
      return;
    }
  }
  keep_pending(path, second, json, value_);
  if (assigned()) apply_deck_value(path, second, json, value_, repeat, renamed);
}

void StateMapSession::apply_deck_value(std::string_view path, bool second_deck, std::string_view json,
                                       const StateValue& value, bool repeat, bool renamed) {
  // While displaced the value only waits with the others; taking the decks
  // back replays it.
  if (!displaced_) {
    const auto deck = static_cast<std::uint8_t>(base_ + (second_deck ? 1 : 0));
    Load& load = loads_[second_deck ? 1 : 0];
    // A load over a loaded deck comes as a burst of the values that changed,
    // in any order, with no "SongLoaded false" before it: its values are
    // gathered and written together, so the new title goes out with the
    // artist and length that came before it or were not sent again.
    const Rule rule = rule_of(path);
    if (load.open && is_track_value(rule) && repeat) return;
    if (load.open && is_track_value(rule) && load_full(load, path, json)) settle_load(second_deck);
    if (load.open && is_track_value(rule)) {
      gather(load, path, json);
      if (load_whole(second_deck)) settle_load(second_deck);
      return;
    }
    // An unload ends the load in hand: its values are the unloaded track's.
    if (load.open && rule == Rule::SongLoaded && value.boolean() == false) load = Load{};
    if (displaced_) return take_back_if_free();
    // The device names another file than before: on a loaded deck that is a
    // load's first value, also where the path the deck holds came as a
    // TrackNetworkPath, which this value does not replace.
    if (renamed && !load.open) {
      const auto held = hold_for_load(deck, ctx_.connection_id, ctx_.state, value);
      if (held == Hold::Refused) {
        displaced_ = true;
        return take_back_if_free();
      }
      if (held == Hold::Held) {
        gather(load, path, json);
        return;
      }
    }
    const auto r = apply_value(path, value, deck, ctx_.connection_id, ctx_.state,
                               ctx_.callbacks.on_deck_changed, true, clock_->now());
    if (r.load_begun) {
      gather(load, path, json);
      if (load_whole(second_deck)) settle_load(second_deck);
      return;
    }
    if (!r.refused) {
      if (r.path_changed) request_download(deck);
      return;
    }
    displaced_ = true;
  }
  take_back_if_free();
}

void StateMapSession::handle_quiet() {
  settle_due_loads();
  if (!assigned()) return;
  handle_read_empty();
  if (!displaced_) {
    auto st = ctx_.state->read();
    displaced_ = !owns_deck(*st, base_, ctx_.connection_id);
  }
  if (displaced_) take_back_if_free();
}

void StateMapSession::handle_read_empty() {
  const rt::Instant now = clock_->now();
  bool first_since_pause = false;
  {
    auto st = ctx_.state->write();
    const auto mark = st->pause.since();
    first_since_pause = mark && (!read_empty_at_ || *read_empty_at_ < *mark) && now >= *mark;
    for (const auto deck : {base_, static_cast<std::uint8_t>(base_ + 1)}) {
      const auto it = st->decks.find(deck);
      if (it != st->decks.end() && owns_deck(*st, deck, ctx_.connection_id))
        it->second.status.drained_at = now;
    }
    read_empty_at_ = now;
  }
  // What waited out the pause may be told now (a title that changed meanwhile, say).
  if (first_since_pause && ctx_.callbacks.on_deck_changed) {
    ctx_.callbacks.on_deck_changed(base_);
    ctx_.callbacks.on_deck_changed(static_cast<std::uint8_t>(base_ + 1));
  }
}

bool StateMapSession::read_empty_since_pause() const {
  const auto mark = ctx_.state->read()->pause.since();
  return !mark || (read_empty_at_ && *read_empty_at_ >= *mark);
}

void StateMapSession::keep_pending(std::string_view path, bool second_deck, std::string_view json,
                                   const StateValue& value) {
  const std::size_t bytes = path.size() + json.size();
  // An unload takes its track's values with it, as the live path forgets them.
  if (rule_of(path) == Rule::SongLoaded && value.boolean() == false) {
    std::erase_if(pending_, [&](const Pending& p) {
      if (p.second_deck != second_deck || !is_track_value(rule_of(p.path))) return false;
      pending_bytes_ -= p.path.size() + p.json.size();
      return true;
    });
  }
  const bool fits = bytes <= kMaxPendingValueBytes;
  auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.path == path; });
  if (it != pending_.end()) {
    // A value the device did not send again did not change: the kept values
    // of an earlier track that a new one did not replace are the new one's.
    pending_bytes_ -= it->path.size() + it->json.size();
    if (!fits || pending_bytes_ + bytes > kMaxPendingBytes) {
      pending_.erase(it);
      return;
    }
    // The latest value goes last, in the entry's own storage.
    std::rotate(it, it + 1, pending_.end());
    Pending& latest = pending_.back();
    latest.second_deck = second_deck;
    latest.json.assign(json);
    pending_bytes_ += bytes;
    return;
  }
  if (pending_.size() >= kMaxPendingPaths) return;
  if (!fits || pending_bytes_ + bytes > kMaxPendingBytes) return;
  pending_bytes_ += bytes;
  pending_.push_back(Pending{std::string(path), second_deck, std::string(json)});
}

void StateMapSession::assign(std::uint8_t player) {
  const auto b = static_cast<std::uint8_t>(2 * player - 1);
  bool taken = false;
  {
    auto st = ctx_.state->read();
    taken = st->decks.contains(b);
  }
  if (taken) {
    log(fmt::format("StageLinQ ERROR: Player {} (decks {},{}) already assigned to another device!", player, b,
                    b + 1));
  }
  log(fmt::format("StageLinQ: device {} is Player {} \u2192 decks {},{}", ip_, player, b, b + 1));
  {
    auto st = ctx_.state->write();
    claim_deck_pair(*st, b, ctx_.connection_id, ip_, clock_->now(), ctx_.device.token);
  }
  report_connected(b);
  ctx_.deck_base->store(b);
  base_ = b;
  replay();
}

void StateMapSession::take_back_if_free() {
  {
    auto st = ctx_.state->write();
    if (owns_deck(*st, base_, ctx_.connection_id)) {
      displaced_ = false;
      return;
    }
    // Still held by the device that took them, or by one that left and has
    // not been reported gone yet.
    if (!deck_pair_free(*st, base_)) return;
    claim_deck_pair(*st, base_, ctx_.connection_id, ip_, clock_->now(), ctx_.device.token);
  }
  displaced_ = false;
  log(fmt::format("StageLinQ: device {} is Player {} \u2192 decks {},{}", ip_, (base_ + 1) / 2, base_,
                  base_ + 1));
  report_connected(base_);
  replay();
}

void StateMapSession::report_connected(std::uint8_t b) const {
  if (!ctx_.callbacks.on_device_connected) return;
  ctx_.callbacks.on_device_connected(ip_, b, std::string(kStageLinqDeckName));
  ctx_.callbacks.on_device_connected(ip_, static_cast<std::uint8_t>(b + 1), std::string(kStageLinqDeckName));
}

void StateMapSession::replay() {
  // The kept values hold every gathered one.
  for (auto& load : loads_) load = Load{};
  bool path_seen[2] = {false, false};
  for (const auto& p : pending_) {
    const auto r = apply_state_update(
        p.path, p.json, static_cast<std::uint8_t>(base_ + (p.second_deck ? 1 : 0)), ctx_.connection_id,
        ctx_.state, ctx_.callbacks.on_deck_changed, false, clock_->now());
    path_seen[p.second_deck ? 1 : 0] |= r.path_changed;
  }
  // A track loaded before the decks were this device's is fetched as well.
  if (path_seen[0]) request_download(base_);
  if (path_seen[1]) request_download(static_cast<std::uint8_t>(base_ + 1));
}

void StateMapSession::request_download(std::uint8_t deck) {
  FileDownloadRequest req;
  {
    auto st = ctx_.state->read();
    const auto it = st->decks.find(deck);
    if (it == st->decks.end()) return;
    if (it->second.play_status.empty()) {
      req.deck = 0;
    } else {
      req.path = strip_net_prefix(it->second.play_status);
      req.title = it->second.title.empty() ? file_name(req.path) : it->second.title;
      req.deck = deck;
    }
  }
  if (req.deck == 0) {
    if (auto left_out = request_lines_.admit("no path", "")) {
      log(fmt::format("StageLinQ: no file path yet for deck {} (play_status empty){}", deck,
                      rt::suppressed_suffix(*left_out)));
    }
    return;
  }
  if (auto left_out = request_lines_.admit("request", "")) {
    log(fmt::format("StageLinQ: requesting waveform download for deck {} title={} path={}{}", deck,
                    rt::debug_quoted(req.title), rt::escape_text(req.path),
                    rt::suppressed_suffix(*left_out)));
  }
  (void)ctx_.download_tx.send(std::move(req));
}

namespace {

// Reads the stream into the decks until it ends or the observer stops.
asio::awaitable<void> statemap_stream(DeviceContext& ctx, std::uint16_t port) {
  const auto log = [&](const std::string& line) {
    if (ctx.callbacks.on_log) ctx.callbacks.on_log(line);
  };
  const std::string ip = ctx.device.ip.to_string();
  auto stream = co_await tcp_connect_bound(ctx.interface_ip, Tcp::endpoint(ctx.device.ip, port),
                                           ctx.timings.connect_timeout);
  if (!stream) {
    log(fmt::format("StageLinQ StateMap connect error: {}", stream.error()));
    co_return;
  }
  log(fmt::format("StageLinQ StateMap connected to {}:{}", ip, port));
  std::error_code ec;
  const std::uint16_t local_port = (*stream)->local_endpoint(ec).port();
  if (auto e =
          co_await write_all(**stream, build_service_announcement(ctx.token, "StateMap", ec ? 0 : local_port),
                             ctx.timings.write_timeout)) {
    log(fmt::format("StageLinQ StateMap announce error: {}", *e));
    co_return;
  }
  log(fmt::format("StageLinQ StateMap: sent ServiceAnnouncement (port={})", ec ? 0 : local_port));
  const auto paths = statemap_subscriptions();
  std::size_t sent = 0;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    auto e = co_await write_frame(**stream, build_statemap_subscribe(paths[i], 0), ctx.timings.write_timeout);
    if (e && i + 1 < paths.size()) {
      log(fmt::format("StageLinQ subscribe error: {}", *e));
      co_return;
    }
    ++sent;
  }
  log(fmt::format("StageLinQ StateMap: {} framed subs sent (Deck1+Deck2+Prefs), trying read...", sent));

  StateMapSession session(ctx);
  StreamReader reader(*stream);
  FrameBudget budget(kStateMapFramesPerWindow, kFrameWindow);
  while (is_running(ctx.running)) {
    co_await budget.take();
    auto wait = session.displaced() ? std::min(ctx.timings.statemap_read, ctx.timings.reclaim_every)
                                    : ctx.timings.statemap_read;
    // A gathered load is written when its moment is over, also when nothing follows it.
    if (const auto left = session.next_load_in()) wait = std::clamp(*left, Millis(1), wait);
    // After a pause of the bridge the decks' values may have waited in the
    // socket: they count once the socket is read empty again.
    if (session.assigned()) wait = std::min(wait, kReadEmptyCheck);
    auto frame = co_await read_frame(reader, wait);
    if (std::holds_alternative<TimedOut>(frame)) {
      session.handle_quiet();
      continue;
    }
    if (auto* e = std::get_if<StreamError>(&frame)) {
      log(fmt::format("StageLinQ StateMap read error: {}", e->text));
      co_return;
    }
    session.handle_frame(std::get<ByteSpan>(frame));
    // A stream that never pauses long enough for a quiet read still tells
    // when all it held is read.
    if (reader.buffered() == 0 && session.assigned() && !session.read_empty_since_pause()) {
      std::error_code ec;
      if ((*stream)->available(ec) == 0 && !ec) session.handle_read_empty();
    }
  }
}

}  // namespace

asio::awaitable<void> statemap_client(DeviceContext ctx, std::uint16_t port) {
  co_await statemap_stream(ctx, port);
  // Without its status source nothing tells what the decks do: they are
  // unheard at once, not playing on until the keep-alive round notices.
  const std::uint8_t base = ctx.deck_base->load();
  if (base == 0 || !is_running(ctx.running)) co_return;
  const auto ended = end_deck_status(*ctx.state->write(), base, ctx.connection_id);
  if (ctx.callbacks.on_deck_changed)
    for (const auto deck : ended) ctx.callbacks.on_deck_changed(deck);
}

}  // namespace stagelinq
