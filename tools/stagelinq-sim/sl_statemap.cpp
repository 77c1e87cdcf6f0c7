/*
 * Plays the StateMap service on an accepted connection and holds the values it serves. PlayerState
 * keeps one JSON text per path and stamps each set with a growing version, under a mutex, as tests
 * and connections share it. The handler from statemap_service reads the announcement, gathers
 * subscriptions, sends the subscribed values and then keeps sending what changes_since reports,
 * woken by set. Options insert garbage, floods or broken frames at fixed points of that sequence.
 * Progress goes into the state's log, where tests can follow it.
 */
#include "stagelinq-sim/sl_statemap.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <thread>

#include "stagelinq-sim/sl_io.h"

namespace slsim {

namespace {

using namespace std::chrono_literals;

constexpr std::uint8_t kMagic[4] = {'s', 'm', 'a', 'a'};
constexpr std::uint32_t kValueId = 0;
constexpr std::uint32_t kAckId = 0x000007D1;
constexpr std::uint32_t kSubscribeId = 0x000007D2;
constexpr std::uint32_t kOverLong = 1'000'001;

Bytes smaa(std::uint32_t id) {
  Bytes b(std::begin(kMagic), std::end(kMagic));
  io::put_u32(b, id);
  return b;
}

// A subscribe message's path, or nothing when the frame is not exactly one.
std::optional<std::string> subscription_path(const Bytes& f) {
  // Sixteen bytes are the least a subscription can have: magic, id, path length and interval, four
  // each, around an empty path.
  if (f.size() < 16 || !std::equal(std::begin(kMagic), std::end(kMagic), f.begin()) ||
      io::get_u32(f, 4) != kSubscribeId)
    return std::nullopt;
  std::size_t end = 0;
  auto path = io::ascii_string(f, 8, &end);
  // Exactly the four interval bytes must follow the path, and they must be zero; anything else
  // counts as a bad subscription.
  if (!path || f.size() != end + 4 || io::get_u32(f, end) != 0) return std::nullopt;
  return path;
}

// Each frame is wrong in one way: empty, one byte short of magic and id, a wrong magic, an unknown
// id, and a path length that runs past the end.
std::vector<Bytes> garbage() {
  Bytes wrong_magic = statemap_value("/Engine/Deck1/Play", R"({"state":true})");
  wrong_magic[0] = 'x';
  Bytes nonzero_id = statemap_value("/Engine/Deck1/Play", R"({"state":true})");
  // Byte 7 is the last of the id, which follows the four magic bytes.
  nonzero_id[7] = 9;
  Bytes broken = smaa(kValueId);
  io::put_u32(broken, 200);  // a path length beyond the frame
  io::put_u32(broken, 0);
  return {Bytes{}, Bytes{'s', 'm', 'a', 'a', 0, 0, 0}, wrong_magic, nonzero_id, broken};
}

bool send_frame(int fd, const Bytes& payload) { return io::send_all(fd, io::frame(payload)); }

}  // namespace

// Two decks of 6 + 8 paths and two more make 30. The handler stops waiting for subscriptions once
// it has seen that many different paths.
const std::vector<std::string>& expected_subscriptions() {
  static const std::vector<std::string> paths = [] {
    const char* deck_rows[] = {"Play",       "PlayState",    "Speed",
                               "SpeedRange", "DeckIsMaster", "ExternalMixerVolume"};
    const char* track_rows[] = {"SongName",   "ArtistName", "TrackName",   "TrackNetworkPath",
                                "CurrentBPM", "SongLoaded", "TrackLength", "SampleRate"};
    std::vector<std::string> p;
    for (const char* deck : {"1", "2"}) {
      for (const char* r : deck_rows) p.push_back(std::string("/Engine/Deck") + deck + "/" + r);
      for (const char* r : track_rows) p.push_back(std::string("/Engine/Deck") + deck + "/Track/" + r);
    }
    p.emplace_back(kPlayerPath);
    p.emplace_back("/Mixer/CrossfaderPosition");
    return p;
  }();
  return paths;
}

Bytes statemap_value(const std::string& path, const std::string& json) {
  Bytes b = smaa(kValueId);
  io::append(b, network_string(path));
  io::append(b, network_string(json));
  return b;
}

Bytes statemap_acknowledgement(const std::string& path) {
  Bytes b = smaa(kAckId);
  io::append(b, network_string(path));
  io::put_u32(b, 0);
  return b;
}

Bytes statemap_subscription(const std::string& path, std::uint32_t interval) {
  Bytes b = smaa(kSubscribeId);
  io::append(b, network_string(path));
  io::put_u32(b, interval);
  return b;
}

std::string json_fader(double pitch_percent, double range) {
  // Maps the pitch onto 0 to 1 around the middle: +4 in a range of 8 gives 0.5 + 4/16 = 0.75, and
  // -8 gives 0. At zero pitch the range is not used, so it may be 0 there.
  return json_number(pitch_percent == 0 ? kFaderCentre : 0.5 + pitch_percent / (2 * range));
}

std::string json_range(double range) {
  char num[40];
  std::snprintf(num, sizeof num, "%g", range);
  return std::string(R"({"string":")") + num + R"(","type":4})";
}

std::string json_text(std::string_view s) {
  std::string out = R"({"string":")";
  for (const char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += c;
    }
  }
  return out + R"(","type":8})";
}

std::string json_number(double v) {
  char num[40];
  // Seventeen significant digits are enough to read back the same double.
  std::snprintf(num, sizeof num, "%.17g", v);
  return std::string(R"({"type":0,"value":)") + num + "}";
}

std::string json_bool(bool b) {
  return std::string(R"({"state":)") + (b ? "true" : "false") + R"(,"type":1})";
}

std::string deck_path(int deck, std::string_view name) {
  return "/Engine/Deck" + std::to_string(deck) + "/" + std::string(name);
}
std::string track_path(int deck, std::string_view name) {
  return deck_path(deck, "Track/" + std::string(name));
}

void PlayerState::set(const std::string& path, std::string json) {
  {
    std::lock_guard lock(mutex_);
    // Setting an equal value still raises the version, so it is sent again. Only the latest text
    // per path is kept: a connection that lags skips the ones between.
    values_[path] = Entry{std::move(json), ++version_};
  }
  cv_.notify_all();
}

std::chrono::steady_clock::time_point PlayerState::set_spread(
    const std::vector<std::pair<std::string, std::string>>& values, std::chrono::milliseconds spread,
    const std::function<void(std::size_t)>& after_each) {
  // Value i is due at start + spread * i / (n - 1): five values over 100 ms go at 0, 25, 50, 75
  // and 100. A single value never reaches the division, and an empty list returns the start time.
  const auto start = std::chrono::steady_clock::now();
  auto last = start;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // From one start, so that a late wake does not stretch the rest.
    if (i > 0)
      std::this_thread::sleep_until(start +
                                    spread * static_cast<int>(i) / static_cast<int>(values.size() - 1));
    set(values[i].first, values[i].second);
    last = std::chrono::steady_clock::now();
    if (after_each) after_each(i);
  }
  return last;
}

void PlayerState::set_player(std::uint8_t player) {
  set(kPlayerPath, R"({"string":")" + std::to_string(player) + R"(","type":4})");
}

std::optional<std::string> PlayerState::value(const std::string& path) const {
  std::lock_guard lock(mutex_);
  const auto it = values_.find(path);
  if (it == values_.end()) return std::nullopt;
  return it->second.json;
}

PlayerState::Changes PlayerState::changes_since(std::uint64_t version) const {
  Changes c;
  std::vector<std::pair<std::uint64_t, std::pair<std::string, std::string>>> newer;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [path, e] : values_)
      if (e.version > version) newer.push_back({e.version, {path, e.json}});
    // Read under the same lock as the values, so a change made meanwhile has a higher version and
    // turns up in the next call.
    c.version = version_;
  }
  // Puts the values in the order they were last set.
  std::sort(newer.begin(), newer.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [v, value] : newer) c.values.push_back(std::move(value));
  return c;
}

void PlayerState::wait_change(std::uint64_t version, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // Returns at once if a newer version already exists, and also when the limit runs out, so the
  // caller has to ask changes_since what happened.
  cv_.wait_for(lock, limit, [&] { return version_ > version; });
}

ServiceHandler statemap_service(std::shared_ptr<PlayerState> state, StateMapOptions options) {
  return [state = std::move(state), options](int fd, const std::atomic<bool>& stop) {
    const std::size_t index = state->log().open();
    // Each way out of the handler goes through this, so the log shows that the connection has
    // ended.
    const auto finish = [&] { state->log().update(index, [](StateMapConnection& c) { c.ended = true; }); };
    io::Reader reader(fd, stop);
    const auto a = io::read_announcement(reader, options.subscription_wait);
    state->log().update(index, [&](StateMapConnection& c) {
      c.announced = a.ok && a.service == "StateMap";
      c.announced_port = a.port;
    });
    if (!a.ok) return finish();
    if (options.subscribes_back &&
        !send_frame(fd, statemap_subscription("/Mixer/NumberOfChannels", 0xFFFFFFFF)))
      return finish();

    std::set<std::string> subscribed;
    // One deadline for all subscriptions together, not one per frame.
    const auto until = std::chrono::steady_clock::now() + options.subscription_wait;
    while (subscribed.size() < expected_subscriptions().size()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      auto f = reader.frame(left);
      if (!f) break;
      auto path = subscription_path(*f);
      state->log().update(index, [&](StateMapConnection& c) {
        if (path) {
          c.subscriptions.push_back(*path);
        } else {
          ++c.bad_subscriptions;
        }
      });
      if (!path) continue;
      // A set, so a repeated path is logged and acknowledged again but does not bring the loop
      // closer to its end.
      subscribed.insert(*path);
      if (options.acknowledge && !send_frame(fd, statemap_acknowledgement(*path))) return finish();
    }
    // Running out of time is no failure: a peer that subscribed to fewer paths still gets those
    // values.
    if (reader.closed() || stop) return finish();
    for (const auto values_at = std::chrono::steady_clock::now() + options.first_values_after;;) {
      // Rounded up, as 0.4 ms left would otherwise become 0 and end the wait early.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(values_at - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      if (!reader.drain(left) || stop) return finish();
    }

    if (options.garbage_frames) {
      for (const auto& g : garbage())
        if (!send_frame(fd, g)) return finish();
    }
    const auto flood = [&] {
      const Bytes empty_frame = io::frame(Bytes{});
      for (std::uint64_t k = 0; !stop && !reader.closed(); ++k) {
        bool ok = true;
        if (options.empty_frame_flood) {
          ok = io::send_all(fd, empty_frame);
        } else {
          // The counter makes each path different; the padding then brings it to the configured
          // length.
          std::string path = "net://flood/" + std::to_string(k) + "/";
          path.resize(options.long_path_chars, 'p');
          ok = send_frame(fd, statemap_value(track_path(1, "TrackNetworkPath"), json_text(path)));
        }
        if (!ok) break;
        // Without pacing, what the peer sends is drained only on every 256th frame, which keeps
        // the flood fast.
        if (options.flood_every > 0ms || k % 256 == 0) reader.drain(options.flood_every);
      }
    };
    // This flood replaces the values altogether, while the long-path one further down starts only
    // after the first values went out.
    if (options.empty_frame_flood) {
      flood();
      return finish();
    }
    std::size_t sent = 0;
    const auto send_values = [&](const std::vector<std::pair<std::string, std::string>>& values) {
      for (const auto& [path, json] : values) {
        // A value nobody subscribed to is skipped for good, as the caller's version moves past it
        // all the same.
        if (!subscribed.contains(path)) continue;
        if (!send_frame(fd, statemap_value(path, json))) return false;
        ++sent;
      }
      state->log().update(index, [&](StateMapConnection& c) { c.values_sent = sent; });
      return true;
    };
    auto first = state->changes_since(0);
    // The player number leads, unless the script says the deck values come first.
    std::stable_partition(first.values.begin(), first.values.end(), [&](const auto& v) {
      // With the flag off only the player path gives true and moves to the front; with it on the
      // others do, and the player comes last. Both groups keep their order.
      return (v.first == kPlayerPath) != options.values_before_player;
    });
    if (!send_values(first.values)) return finish();
    std::uint64_t version = first.version;
    if (options.long_path_chars > 0) {
      flood();
      return finish();
    }

    if (options.over_long_length || options.stall_mid_frame) {
      Bytes tail;
      if (options.over_long_length) {
        io::put_u32(tail, kOverLong);
        // Sixteen bytes follow a length that promises far more, so the frame never completes.
        tail.resize(tail.size() + 16, 0);
      } else {
        const Bytes whole =
            io::frame(statemap_value("/Engine/Deck1/Track/SongName", R"({"string":"x","type":8})"));
        tail.assign(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() / 2));
      }
      io::send_all(fd, tail);
      // Keeps the connection open and reading, so that it is the peer who has to give up on the
      // unfinished frame.
      while (!stop && reader.drain(20ms)) {
      }
      return finish();
    }

    auto resend_at = std::chrono::steady_clock::now() + options.resend_every;
    // The zero wait only takes in what has already arrived and notices a closed connection; the
    // pause between passes is in wait_change.
    while (!stop && reader.drain(0ms)) {
      state->wait_change(version, 20ms);
      // Once a period every value, which holds whatever changed meanwhile.
      const bool resend = options.resend_every > 0ms && std::chrono::steady_clock::now() >= resend_at;
      if (resend) resend_at += options.resend_every;
      // From 0 it returns every value, recent changes included, and the version comes from that
      // same snapshot, so nothing is lost between a resend and the next pass.
      auto next = state->changes_since(resend ? 0 : version);
      version = next.version;
      if (!send_values(next.values)) break;
    }
    finish();
  };
}

}  // namespace slsim
