#pragma once
// A simulated player's BeatInfo service.
//
// After the client's unframed announcement and its start frame (a frame of
// u32 0), the service streams frames whose payload is (big-endian):
//   0   4       u32 2
//   4   8       u64 the device's clock (nanoseconds since boot unless set)
//   12  4       u32 N, the entries that follow
//   16  24 x N  per entry: f64 beat, f64 total beats, f64 BPM
//   ..  8 x N   per entry: f64 playhead in samples
// at a period that wanders between the options' bounds (30 to 46 ms by
// default). Faults, switched by the tests through the shared state: frames
// too short to read, NaN and infinity in every field, no frames at all on an
// open connection, and frames held back and then sent at once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "stagelinq-sim/sl_record.h"
#include "stagelinq-sim/sl_sim.h"

namespace slsim {

// One entry of the stream. While `playing`, beat and samples advance from
// the moment the deck was set, at `bpm` and `sample_rate`; a `bpm` below 0 is
// a deck played backwards. With a loop (its start and end in samples), a
// deck played forwards returns to the loop's start at its end, its beat with
// it, as a player's stream does: nothing else in the stream tells of it.
struct BeatDeck {
  double beat = 0;
  double total_beats = 0;
  double bpm = 0;
  double samples = 0;
  double sample_rate = 44100;
  bool playing = false;
  std::optional<std::pair<double, double>> loop{};
};

struct BeatInfoConnection {
  bool announced = false;  // a well-formed announcement for "BeatInfo"
  bool started = false;    // the start frame came
  std::size_t frames_sent = 0;
  std::size_t fault_frames = 0;  // of them, sent while a fault was on
  bool ended = false;
};

// What the player streams, one entry per deck it reports (N). Thread-safe;
// tests change it while the device runs.
class BeatState {
 public:
  explicit BeatState(std::size_t entries = 2) : decks_(entries) {}
  void set(std::size_t entry, const BeatDeck& d);  // grows N when needed
  // Every entry as it stands now.
  std::vector<BeatDeck> now() const;

  // Faults a test switches on and off while the stream runs.
  struct Faults {
    // Only frames too short to read: an empty payload, 15 bytes, and a header
    // whose N promises entries that are not there.
    bool short_frames = false;
    // NaN and infinities in every beat, BPM and position.
    bool non_finite = false;
    // No frame at all, the connection left open (a service that hangs).
    bool silent = false;
    // Frames stamped as usual but held back, then sent together in one write
    // once the hold ends (a Wi-Fi link that buffers, a cable knocked out).
    bool hold = false;
  };
  void set_faults(Faults f);
  Faults faults() const;

  ConnectionLog<BeatInfoConnection>& log() { return log_; }
  std::vector<BeatInfoConnection> connections() const { return log_.all(); }
  bool wait_until(const std::function<bool(const std::vector<BeatInfoConnection>&)>& pred,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const {
    return log_.wait_until(pred, timeout);
  }

 private:
  struct Set {
    BeatDeck deck;
    std::chrono::steady_clock::time_point at;
  };
  mutable std::mutex mutex_;
  std::vector<Set> decks_;
  Faults faults_;
  ConnectionLog<BeatInfoConnection> log_;
};

struct BeatInfoOptions {
  // A player's: about 29 frames a second, 30 to 46 ms apart.
  std::chrono::milliseconds min_period{30};
  std::chrono::milliseconds max_period{46};
  // The first frame this long after the start frame.
  std::chrono::milliseconds first_after{12};
  // The device's clock: ticks per second (nanoseconds, microseconds,
  // milliseconds, or one a little off its unit), from `clock_start`, or with
  // `since_boot` from the nanoseconds since this machine booted (a player's).
  double ticks_per_second = 1e9;
  std::uint64_t clock_start = 0;
  bool since_boot = true;
  // A stream whose first seconds are read late (a busy start, a link shared
  // with a download): for the first `lag_for` every frame goes out `lag`
  // after it was stamped; then the backlog drains, two frames a period,
  // until frames go out as they are stamped.
  std::chrono::milliseconds lag{0};
  std::chrono::milliseconds lag_for{0};
  // A flood: frames as fast as the connection takes them.
  static BeatInfoOptions flood() {
    BeatInfoOptions o;
    o.min_period = o.max_period = o.first_after = std::chrono::milliseconds(0);
    return o;
  }
  static BeatInfoOptions clock(double ticks_per_second, std::uint64_t start = 0) {
    BeatInfoOptions o;
    o.ticks_per_second = ticks_per_second;
    o.clock_start = start;
    o.since_boot = false;
    return o;
  }
};

ServiceHandler beatinfo_service(std::shared_ptr<BeatState> state, BeatInfoOptions options = {});

// One frame's payload for these entries.
Bytes beatinfo_payload(const std::vector<BeatDeck>& decks, std::uint64_t clock);

}  // namespace slsim
