#include "prolink/mixer_levels.h"

#include <gtest/gtest.h>

#include <vector>

#include "prolink/mixer_packet.h"
#include "prolink/on_air.h"

namespace prolink {
namespace {

using namespace std::chrono_literals;

const rt::Instant kStart = rt::Instant{} + 1h;

// One packet (or none, for a plain read) and the level of channel 2 read
// right after it.
struct Step {
  // Keepalive: any other packet of the mixer, such as its keepalive on the
  // discovery port. Wake: the bridge listens again after a pause of its own.
  // A packet's at_ms is its arrival: a step may come after a later one, as
  // a packet that waited in the socket or a task that ran late is handled.
  enum Kind { Levels, OnAir, Keepalive, Wake, Read } kind;
  int at_ms;
  const char* from;  // the mixer's address
  int value;         // fader byte of channel 2, or its on-air flag
  double channel_2;  // read at at_ms
};

constexpr double kHalf = 127 / 255.0;
constexpr const char* kA = "169.254.0.33";
constexpr const char* kB = "169.254.0.34";

double level_of_channel_2(const ObserverState& st, rt::Instant at) { return channel_levels(st, at)[1]; }

void apply(ObserverState& st, const Step& s, rt::Instant at) {
  if (s.kind == Step::Levels) {
    DjmStatus d;
    for (auto& c : d.channels) c = {0.25, 0.5, 0.5, 0.5};
    d.channels[1].fader = s.value / 255.0;
    apply_djm_status(st, d, s.from, at);
  } else if (s.kind == Step::OnAir) {
    OnAirPacket p;
    p.on_air[1] = s.value != 0;
    apply_on_air(st, p, s.from, at);
  } else if (s.kind == Step::Keepalive) {
    note_mixer_heard(st, s.from, at);
  } else if (s.kind == Step::Wake) {
    note_pause_end(st, at);
  }
}

// `kind` from `from` every `every_ms` in [first_ms, last_ms], channel 2 reading `channel_2`.
std::vector<Step> repeated(Step::Kind kind, int first_ms, int last_ms, int every_ms, const char* from,
                           int value, double channel_2) {
  std::vector<Step> out;
  for (int t = first_ms; t <= last_ms; t += every_ms) out.push_back({kind, t, from, value, channel_2});
  return out;
}

std::vector<Step> join(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(MixerLevels, OneSteadyLevelPerChannelWhateverThePacketOrder) {
  using enum Step::Kind;
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"fader levels and on-air flags 100 ms apart",
       {{Levels, 0, kA, 127, kHalf},
        {OnAir, 100, kA, 1, kHalf},
        {Levels, 200, kA, 127, kHalf},
        {OnAir, 300, kA, 1, kHalf},
        {Levels, 400, kA, 127, kHalf},
        {OnAir, 500, kA, 1, kHalf}}},
      {"on-air flags before the first fader levels",
       {{OnAir, 0, kA, 1, 1.0}, {Levels, 100, kA, 127, kHalf}, {OnAir, 200, kA, 1, kHalf}}},
      {"a fader down on air", {{Levels, 0, kA, 0, 0.0}, {OnAir, 100, kA, 1, 0.0}, {Levels, 200, kA, 0, 0.0}}},
      {"on-air flags alone", {{OnAir, 0, kA, 1, 1.0}, {OnAir, 200, kA, 0, 0.0}, {OnAir, 400, kA, 1, 1.0}}},
      {"fader levels stop, on-air flags go on",
       {{Levels, 0, kA, 127, kHalf},
        {OnAir, 3900, kA, 1, kHalf},
        {Read, 4000, kA, 0, kHalf},
        {OnAir, 4100, kA, 1, kHalf},
        {Levels, 4300, kA, 127, kHalf}}},
      {"a silent mixer",
       {{Levels, 0, kA, 127, kHalf},
        {OnAir, 100, kA, 1, kHalf},
        {Read, 4050, kA, 0, kHalf},
        {Read, 4101, kA, 0, 0.0},
        {Read, 60000, kA, 0, 0.0},
        {OnAir, 60100, kA, 1, kHalf},
        {Levels, 60200, kA, 255, 1.0}}},
      {"one level, then only keepalives for 30 s",
       join({{{Levels, 0, kA, 200, 200 / 255.0}},
             repeated(Keepalive, 1500, 30000, 1500, kA, 0, 200 / 255.0),
             {{Read, 34000, kA, 0, 200 / 255.0}, {Read, 34001, kA, 0, 0.0}}})},
      {"one level, then only on-air flags for 30 s",
       join({{{Levels, 0, kA, 100, 100 / 255.0}},
             repeated(OnAir, 200, 30000, 200, kA, 1, 100 / 255.0),
             {{Read, 34000, kA, 0, 100 / 255.0}, {Read, 34001, kA, 0, 0.0}}})},
      {"levels and on-air flags, the level changes between long rests",
       join({{{Levels, 0, kA, 100, 100 / 255.0}},
             repeated(OnAir, 1000, 12000, 1000, kA, 1, 100 / 255.0),
             {{Levels, 12500, kA, 0, 0.0}},
             repeated(OnAir, 13000, 25000, 1000, kA, 1, 0.0),
             {{Levels, 25500, kA, 255, 1.0}},
             repeated(Keepalive, 27000, 40000, 1500, kA, 0, 1.0)})},
      {"a mixer gone comes back with its levels",
       {{Levels, 0, kA, 127, kHalf},
        {Keepalive, 1500, kA, 0, kHalf},
        {Read, 5500, kA, 0, kHalf},
        {Read, 5501, kA, 0, 0.0},
        {Keepalive, 9000, kA, 0, kHalf}}},
      {"on-air flags alone, their mixer resting and then gone",
       {{OnAir, 0, kA, 1, 1.0},
        {Keepalive, 3000, kA, 0, 1.0},
        {Read, 7000, kA, 0, 1.0},
        {Read, 7001, kA, 0, 0.0}}},
      {"another mixer's keepalives keep no level",
       {{Levels, 0, kA, 255, 1.0}, {Keepalive, 3000, kB, 0, 1.0}, {Read, 4001, kA, 0, 0.0}}},
      {"on-air flags of one mixer once the resting one with levels is gone",
       {{Levels, 0, kA, 127, kHalf},
        {OnAir, 1000, kB, 1, kHalf},
        {OnAir, 4500, kB, 0, 0.0},
        {OnAir, 5000, kB, 1, 1.0}}},
      {"two mixers: fader levels from one, on-air flags from the other",
       {{Levels, 0, kA, 255, 1.0},
        {OnAir, 100, kB, 0, 1.0},
        {Levels, 200, kA, 255, 1.0},
        {OnAir, 300, kB, 0, 1.0}}},
      {"two mixers' on-air flags",
       {{OnAir, 0, kA, 1, 1.0},
        {OnAir, 100, kB, 0, 1.0},
        {OnAir, 200, kA, 1, 1.0},
        {OnAir, 300, kB, 0, 1.0}}},
      {"two mixers' fader levels",
       {{Levels, 0, kA, 255, 1.0},
        {Levels, 100, kB, 0, 1.0},
        {Levels, 200, kA, 255, 1.0},
        {Levels, 300, kB, 0, 1.0}}},
      {"the other mixer once the first has fallen silent",
       {{Levels, 0, kA, 255, 1.0}, {Levels, 3900, kB, 0, 1.0}, {Levels, 4100, kB, 0, 0.0}}},
      {"an older fader level handled after a newer one",
       {{Levels, 1000, kA, 255, 1.0}, {Levels, 500, kA, 0, 1.0}, {Read, 1100, kA, 0, 1.0}}},
      {"an older on-air flag handled after a newer one",
       {{OnAir, 1000, kA, 1, 1.0}, {OnAir, 500, kA, 0, 1.0}, {Read, 1100, kA, 0, 1.0}}},
      {"a fader moved while the bridge slept: its level waited in the socket",
       join({{{Levels, 0, kA, 7, 7 / 255.0}, {Keepalive, 1500, kA, 0, 7 / 255.0}},
             {{Wake, 25000, kA, 0, 7 / 255.0}, {Levels, 5000, kA, 107, 107 / 255.0}},
             repeated(Keepalive, 25100, 50000, 1500, kA, 0, 107 / 255.0)})},
      {"two mixers' fader levels across the bridge's pause",
       {{Levels, 0, kA, 255, 1.0},
        {Levels, 100, kB, 0, 1.0},
        {Wake, 30000, kA, 0, 1.0},
        {Levels, 30050, kB, 0, 1.0},
        {Levels, 30100, kA, 255, 1.0},
        {Levels, 34100, kB, 0, 1.0},
        {Levels, 34101, kB, 0, 0.0}}},
      {"two mixers' on-air flags across the bridge's pause",
       {{OnAir, 0, kA, 1, 1.0},
        {Wake, 30000, kA, 0, 1.0},
        {OnAir, 30050, kB, 0, 1.0},
        {OnAir, 34001, kB, 0, 0.0}}},
  };
  for (const auto& c : cases) {
    ObserverState st;
    for (const auto& s : c.steps) {
      const rt::Instant at = kStart + std::chrono::milliseconds(s.at_ms);
      apply(st, s, at);
      EXPECT_DOUBLE_EQ(level_of_channel_2(st, at), s.channel_2) << c.name << " at " << s.at_ms << " ms";
    }
  }
}

// A mixer that sends levels only when a fader moves sends none for a restart
// of the bridge: the next run of the mode takes them back as that mixer's,
// once it hears the mixer, until the mixer's next level packet. Another mixer
// never reads them, nor does a mixer this run never hears.
TEST(MixerLevels, ARestartOfTheBridgeKeepsTheLevelsOfItsMixer) {
  const struct Row {
    const char* what;
    const char* heard;  // the mixer the next run hears: its keepalives and on-air flags
    bool levels_again;  // that mixer moves a fader in the next run
    double channel_2;
  } rows[] = {
      {"the same mixer, on air", kA, false, kHalf},
      {"the same mixer, its next level", kA, true, 200 / 255.0},
      // The followed mixer's, until it has been unheard for the silence limit.
      {"another mixer, on air", kB, false, 0.0},
      {"nobody heard", nullptr, false, 0.0},
  };
  for (const auto& r : rows) {
    ObserverState before;
    note_pause_end(before, kStart);
    apply(before, {Step::Levels, 0, kA, 127, 0}, kStart);
    const auto kept = mixer_levels(before);
    ASSERT_TRUE(kept) << r.what;
    ObserverState after;  // the next run's model, a while later
    const auto begin = kStart + 30s;
    note_pause_end(after, begin);
    carry_mixer_levels(after, *kept);
    EXPECT_EQ(level_of_channel_2(after, begin), 0.0) << r.what << ": nothing heard in this run yet";
    const auto at = begin + 100ms;
    if (r.heard) {
      apply(after, {Step::Keepalive, 0, r.heard, 0, 0}, at);
      apply(after, {Step::OnAir, 0, r.heard, 1, 0}, at);
    }
    if (r.levels_again) apply(after, {Step::Levels, 0, kA, 200, 0}, at + 10ms);
    EXPECT_DOUBLE_EQ(level_of_channel_2(after, at + 20ms), r.channel_2) << r.what;
    if (r.heard == kB) {
      // The mixer of the carried levels unheard for the limit of this run: the other's flags.
      apply(after, {Step::OnAir, 0, kB, 1, 0}, begin + 4001ms);
      EXPECT_DOUBLE_EQ(level_of_channel_2(after, begin + 4001ms), 1.0) << r.what;
    }
  }
}

}  // namespace
}  // namespace prolink
