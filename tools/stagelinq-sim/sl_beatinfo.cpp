/*
 * Streams simulated deck positions to one client per call of the handler that beatinfo_service
 * returns. A test writes decks and faults into the shared BeatState; the handler waits for the
 * announcement and the start frame, then on each pass takes the decks as now() projects them,
 * encodes them with beatinfo_payload and puts the frame in a local queue. Frames leave that queue
 * when they fall due, which is how lag and held frames are modelled. The handler also reports its
 * progress through the log in the same state, where a test can wait for it.
 */
#include "stagelinq-sim/sl_beatinfo.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <utility>

#include "stagelinq-sim/sl_io.h"

namespace slsim {

namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kFrameId = 2;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The short frames, in turn: nothing readable reaches a deck.
Bytes short_payload(std::size_t k) {
  switch (k % 3) {
    case 0:
      return {};
    case 1:
      return Bytes(15, 0x41);
    default: {
      Bytes b;
      io::put_u32(b, kFrameId);
      io::put_u64(b, 0);
      io::put_u32(b, 1'000'000);  // entries that never follow
      return b;
    }
  }
}

// Works on its own copy, so the decks kept in BeatState stay finite and the stream recovers once
// the fault is switched off.
std::vector<BeatDeck> non_finite(std::vector<BeatDeck> decks) {
  for (auto& d : decks) {
    d.beat = kNaN;
    d.bpm = kInf;
    d.samples = -kInf;
    d.total_beats = kNaN;
  }
  return decks;
}

}  // namespace

void BeatState::set(std::size_t entry, const BeatDeck& d) {
  std::lock_guard lock(mutex_);
  // Entries created between the old end and `entry` hold a default deck that is not playing, so
  // now() returns them unchanged and does not use their time.
  if (decks_.size() <= entry) decks_.resize(entry + 1);
  // The time stored here is the origin now() extrapolates from, so setting a deck again restarts
  // its motion from the new beat and samples.
  decks_[entry] = Set{d, std::chrono::steady_clock::now()};
}

void BeatState::set_faults(Faults f) {
  std::lock_guard lock(mutex_);
  faults_ = f;
}

BeatState::Faults BeatState::faults() const {
  std::lock_guard lock(mutex_);
  return faults_;
}

// Projects each deck from its stored values and leaves those untouched, so rounding does not build
// up from call to call.
std::vector<BeatDeck> BeatState::now() const {
  const auto t = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  std::vector<BeatDeck> out;
  for (const auto& [d, at] : decks_) {
    BeatDeck n = d;
    if (d.playing) {
      const double s = std::chrono::duration<double>(t - at).count();
      // At 120 BPM, half a second adds 0.5 * 120 / 60 = 1 beat.
      n.beat += s * d.bpm / 60.0;
      // A deck played backwards counts its tempo below 0 and runs back to its start.
      n.samples = std::max(0.0, n.samples + s * d.sample_rate * (d.bpm < 0 ? -1.0 : 1.0));
      // A deck set beyond the loop's end is not pulled back into it, and the check that the end
      // lies after the start keeps the fmod divisor above 0.
      if (d.loop && d.bpm > 0 && d.loop->second > d.loop->first && n.samples >= d.loop->second &&
          d.samples <= d.loop->second) {
        const auto [start, end] = *d.loop;
        // Past the end once, then round the loop from its start; the beat
        // stands where the playhead does.
        const double wrapped = start + std::fmod(n.samples - end, end - start);
        n.beat = d.beat + (wrapped - d.samples) / d.sample_rate * d.bpm / 60.0;
        n.samples = wrapped;
      }
    }
    out.push_back(n);
  }
  return out;
}

// The sample positions form a block of their own after all the beat triples, hence the two loops.
// Two decks give 16 + 2 * 24 + 2 * 8 = 80 bytes.
Bytes beatinfo_payload(const std::vector<BeatDeck>& decks, std::uint64_t clock) {
  Bytes b;
  io::put_u32(b, kFrameId);
  io::put_u64(b, clock);
  io::put_u32(b, static_cast<std::uint32_t>(decks.size()));
  for (const auto& d : decks) {
    io::put_f64(b, d.beat);
    io::put_f64(b, d.total_beats);
    io::put_f64(b, d.bpm);
  }
  for (const auto& d : decks) io::put_f64(b, d.samples);
  return b;
}

ServiceHandler beatinfo_service(std::shared_ptr<BeatState> state, BeatInfoOptions options) {
  return [state = std::move(state), options](int fd, const std::atomic<bool>& stop) {
    const std::size_t index = state->log().open();
    io::Reader reader(fd, stop);
    const auto a = io::read_announcement(reader, 3s);
    state->log().update(index, [&](BeatInfoConnection& c) { c.announced = a.ok && a.service == "BeatInfo"; });
    const auto start = a.ok ? reader.frame(3s) : std::nullopt;
    // Only a payload of exactly four zero bytes counts. After anything else, or a failed
    // announcement, the loop below does not run and the connection is just logged as ended.
    const bool started = start && *start == Bytes{0, 0, 0, 0};
    state->log().update(index, [&](BeatInfoConnection& c) { c.started = started; });

    if (started && options.first_after > 0ms) reader.drain(options.first_after);
    const auto began = std::chrono::steady_clock::now();
    std::uint64_t clock_start = options.clock_start;
    // The boot clock is read once and added to the configured start; later stamps grow from there
    // by steady time. With a start of 500 and 1e6 ticks a second, a frame 0.25 s in is stamped
    // 250500.
    if (options.since_boot) {
      timespec ts{};
      ::clock_gettime(CLOCK_BOOTTIME, &ts);
      clock_start +=
          static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
    }
    // Frames stamped and not yet sent, with when each falls due.
    std::deque<std::pair<std::chrono::steady_clock::time_point, Bytes>> held;
    bool holding = false;
    // The 1 added makes the upper bound reachable, and the floor of 1 keeps the modulo below from
    // dividing by zero. With 30 to 46 ms the spread is 17, and since 7 and 17 share no factor, 17
    // successive frames take each period once: 30, 37, 44, 34 and so on.
    const auto spread = std::max<std::int64_t>(1, (options.max_period - options.min_period).count() + 1);
    for (std::size_t k = 0; started && !stop && !reader.closed(); ++k) {
      // One copy serves the whole pass, so a switch made by a test meanwhile takes effect from the
      // next frame.
      const auto faults = state->faults();
      if (faults.silent) {
        reader.drain(options.max_period);
        continue;
      }
      Bytes payload;
      if (faults.short_frames) {
        payload = short_payload(k);
      } else {
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        payload =
            beatinfo_payload(faults.non_finite ? non_finite(state->now()) : state->now(),
                             clock_start + static_cast<std::uint64_t>(elapsed * options.ticks_per_second));
      }
      const auto now = std::chrono::steady_clock::now();
      const bool lagging = now - began < options.lag_for;
      // The payload already carries its clock and positions, so a frame that waits in the queue
      // arrives with old values, as a late one would.
      held.emplace_back(lagging ? now + options.lag : now, io::frame(payload));
      // A period that wanders over the whole range, the same on every run.
      const auto period =
          options.min_period + std::chrono::milliseconds((static_cast<std::int64_t>(k) * 7) % spread);
      const bool faulty = faults.short_frames || faults.non_finite;
      if (faults.hold) {
        holding = true;
        reader.drain(period);
        continue;
      }
      // First pass after a hold: the whole queue goes, this pass's frame included, whether or not
      // its frames are due.
      if (std::exchange(holding, false)) {
        // What the hold kept goes out in one write.
        Bytes all;
        for (const auto& [due, f] : held) all.insert(all.end(), f.begin(), f.end());
        const std::size_t n = held.size();
        held.clear();
        if (!io::send_all(fd, all)) break;
        state->log().update(index, [&](BeatInfoConnection& c) { c.frames_sent += n; });
      }
      bool sent_ok = true;
      std::size_t sent = 0;
      // While lagging one frame falls due a period; after, the backlog drains two a period.
      while (!held.empty() && held.front().first <= now && (lagging || sent < 2)) {
        if (!io::send_all(fd, held.front().second)) {
          sent_ok = false;
          break;
        }
        held.pop_front();
        ++sent;
        state->log().update(index, [&](BeatInfoConnection& c) {
          ++c.frames_sent;
          if (faulty) ++c.fault_frames;
        });
      }
      if (!sent_ok) break;
      reader.drain(period);
    }
    state->log().update(index, [](BeatInfoConnection& c) { c.ended = true; });
  };
}

}  // namespace slsim
