#pragma once
// A simulated player's StateMap service.
//
// Messages (service frames after the client's unframed announcement; all
// integers big-endian, texts network strings):
//   subscribe (client)   "smaa", u32 0x000007D2, path, u32 interval (0)
//   value (device)       "smaa", u32 0,          path, JSON text
//   acknowledgement      "smaa", u32 0x000007D1, path, u32 0
//
// The service reads the client's announcement and its subscriptions, records
// both in the shared PlayerState, then sends every subscribed value the state
// holds and, while the connection lasts, every value set later. Scripted
// faults come from StateMapOptions.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "stagelinq-sim/sl_record.h"
#include "stagelinq-sim/sl_sim.h"

namespace slsim {

inline constexpr const char* kPlayerPath = "/Client/Preferences/Player";

// The 30 subscriptions a client sends, in their order: fourteen rows for
// Deck1, the same for Deck2, the player number, the crossfader.
const std::vector<std::string>& expected_subscriptions();

// What one StateMap connection saw from the client.
struct StateMapConnection {
  bool announced = false;  // a well-formed announcement for "StateMap"
  std::uint16_t announced_port = 0;
  std::vector<std::string> subscriptions;  // in arrival order
  std::size_t bad_subscriptions = 0;       // frames that were no subscribe message
  bool subscribed_in_order() const { return subscriptions == expected_subscriptions(); }
  std::size_t values_sent = 0;
  bool ended = false;
};

// The values one simulated player serves on StateMap. Tests change them while
// the device runs; every method is thread-safe.
class PlayerState {
 public:
  PlayerState() = default;
  explicit PlayerState(std::uint8_t player) { set_player(player); }

  // Sets one path's JSON value, e.g. set("/Engine/Deck1/Track/SongName", R"({"string":"A","type":8})");
  // it is sent to every connection subscribed to that path, and to later
  // subscribers when they subscribe.
  void set(const std::string& path, std::string json);
  // A slow device's load: the values set one by one in the order given,
  // evenly spread from now over `spread` (the first at once, the last after
  // `spread`). Returns once the last is set, with the moment it was.
  // `after_each` runs after each value is set, with its index (the device's
  // other services turning to the new track).
  std::chrono::steady_clock::time_point set_spread(
      const std::vector<std::pair<std::string, std::string>>& values, std::chrono::milliseconds spread,
      const std::function<void(std::size_t)>& after_each = {});
  // The player number as a device reports it: {"string":"p","type":4}.
  void set_player(std::uint8_t player);
  std::optional<std::string> value(const std::string& path) const;

  // What every StateMap connection so far saw.
  ConnectionLog<StateMapConnection>& log() { return log_; }
  std::vector<StateMapConnection> connections() const { return log_.all(); }
  bool wait_until(const std::function<bool(const std::vector<StateMapConnection>&)>& pred,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const {
    return log_.wait_until(pred, timeout);
  }

  // For the service: values set after `version`, in the order they were set,
  // with the newest version among them.
  struct Changes {
    std::vector<std::pair<std::string, std::string>> values;
    std::uint64_t version = 0;
  };
  Changes changes_since(std::uint64_t version) const;
  // Waits for a value newer than `version`, at most `limit`.
  void wait_change(std::uint64_t version, std::chrono::milliseconds limit) const;

 private:
  struct Entry {
    std::string json;
    std::uint64_t version = 0;
  };
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::map<std::string, Entry> values_;
  std::uint64_t version_ = 0;
  ConnectionLog<StateMapConnection> log_;
};

struct StateMapOptions {
  // Deck values go out before the player number (normally it comes first).
  bool values_before_player = false;
  // An acknowledgement frame answers each subscription.
  bool acknowledge = false;
  // Frames that are no value message go out before the values: an empty
  // frame, 7 bytes, a wrong magic, a nonzero id, a broken network string.
  bool garbage_frames = false;
  // After the first values: a frame length of 1,000,001, then silence.
  bool over_long_length = false;
  // After the first values: half of a value frame, then silence.
  bool stall_mid_frame = false;
  // Floods until the connection ends: empty frames from the start (no value
  // ever comes), or after the first values TrackNetworkPath values of deck 1
  // whose paths are this many characters long (each one new), one every
  // flood_every (0: as fast as the connection takes them).
  bool empty_frame_flood = false;
  std::size_t long_path_chars = 0;
  std::chrono::milliseconds flood_every{0};
  // Every value the state holds is sent again this often, changed or not,
  // as some devices do (0: only values that change are sent).
  std::chrono::milliseconds resend_every{0};
  // How long to wait for all 30 subscriptions before serving what came.
  std::chrono::milliseconds subscription_wait{3000};
  // A player sends its first values this long after the subscriptions, not at once.
  std::chrono::milliseconds first_values_after{110};
  // A player subscribes on its host's connection too, to
  // "/Mixer/NumberOfChannels" with the interval 0xFFFFFFFF, once the host
  // announced itself; it expects no answer.
  bool subscribes_back = true;
};

// JSON values in the forms devices send, members in alphabetical order:
// {"string":...,"type":8}, {"type":0,"value":...}, {"state":...,"type":1}.
std::string json_text(std::string_view s);
std::string json_number(double v);
std::string json_bool(bool b);
// A pitch fader: its position for a pitch in percent within `range`, as a
// player sends Speed (0.5 at zero pitch, its centre detent
// 0.500030517578125), and the range as SpeedRange ({"string":"8","type":4}).
inline constexpr double kFaderCentre = 0.500030517578125;
std::string json_fader(double pitch_percent, double range = 8);
std::string json_range(double range = 8);
// "/Engine/Deck{deck}/{name}" and "/Engine/Deck{deck}/Track/{name}".
std::string deck_path(int deck, std::string_view name);
std::string track_path(int deck, std::string_view name);

ServiceHandler statemap_service(std::shared_ptr<PlayerState> state, StateMapOptions options = {});

// Byte forms, written from the layouts.
Bytes statemap_value(const std::string& path, const std::string& json);
Bytes statemap_acknowledgement(const std::string& path);
Bytes statemap_subscription(const std::string& path, std::uint32_t interval);

}  // namespace slsim
