// What the QTN is told of the mixers: the packet handlers fill the model at
// chosen instants, and the copy of the mixer block decides whether a
// ControlPacket goes out, what it reads and what EQ values a DeckPacket carries.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "networking/deck_packet.h"
#include "prolink/mixer_levels.h"
#include "prolink/mixer_packet.h"
#include "prolink/on_air.h"

namespace {

using namespace networking;
using namespace std::chrono_literals;

const rt::Instant kStart = rt::Instant{} + 1h;

// Each mixer has levels of its own beside channel 1's fader, so a packet
// shows whose levels it carries.
struct Mixer {
  const char* ip;
  double others;  // faders of channels 2..4
  double crossfader;
  double eq_high;  // of every channel
};
constexpr Mixer kA{"169.254.0.33", 0.25, 0.3, 0.2};
constexpr Mixer kB{"169.254.0.34", 0.75, 0.7, 0.6};

struct Step {
  // Levels: a mixer packet; OnAir: on-air flags only (channel 1 as `fader`,
  // the others on air); Keepalive: any other packet of the mixer, such as its
  // keepalive on the discovery port; Wake: the bridge listens again after a
  // pause of its own; Read: nothing arrives.
  enum Kind { Levels, OnAir, Keepalive, Wake, Read } kind;
  int at_ms;
  const Mixer* from;
  double fader;  // channel 1's fader, or its on-air flag
  // What the copy tells right after the step: whose levels, with channel 1
  // at `told_fader`; none: no ControlPacket and no EQ values.
  const Mixer* told;
  double told_fader;
  bool told_on_air = false;  // the levels are on-air flags
};

void apply(prolink::ObserverState& st, const Step& s, rt::Instant at) {
  switch (s.kind) {
    case Step::Levels: {
      prolink::DjmStatus d;
      for (auto& c : d.channels) c = {s.from->others, s.from->eq_high, 0.5, 0.5};
      d.channels[0].fader = s.fader;
      d.crossfader = s.from->crossfader;
      prolink::apply_djm_status(st, d, s.from->ip, at);
      break;
    }
    case Step::OnAir: {
      prolink::OnAirPacket p;
      p.on_air.fill(true);
      p.on_air[0] = s.fader != 0;
      prolink::apply_on_air(st, p, s.from->ip, at);
      break;
    }
    case Step::Keepalive:
      prolink::note_mixer_heard(st, s.from->ip, at);
      break;
    case Step::Wake:
      prolink::note_pause_end(st, at);
      break;
    case Step::Read:
      break;
  }
}

void expect_told(const prolink::ObserverState& st, const Step& s, rt::Instant at, const std::string& where) {
  auto routing = std::make_shared<MixerRoutingTable>();
  const MixerBlock m = copy_mixer(st, at);
  prolink::DeckState deck;
  deck.player = 1;
  const auto dp = build_deck_packet(1, deck, prolink::Told{}, m, routing.get(), BarCount::FromBarStart);
  if (!s.told) {
    EXPECT_FALSE(m.present) << where << ": a ControlPacket goes out";
    EXPECT_EQ(dp.eq_high, 0.f) << where << ": EQ of nobody's";
    return;
  }
  ASSERT_TRUE(m.present) << where << ": no ControlPacket";
  const auto cp = build_control_packet(m, routing);
  const double others = s.told_on_air ? 1.0 : s.told->others;
  EXPECT_DOUBLE_EQ(cp.upfader_a, s.told_fader) << where;
  EXPECT_DOUBLE_EQ(cp.upfader_b, others) << where;
  EXPECT_DOUBLE_EQ(cp.upfader_c, others) << where;
  EXPECT_DOUBLE_EQ(cp.upfader_d, others) << where;
  EXPECT_DOUBLE_EQ(cp.crossfader, s.told_on_air ? 0.0 : s.told->crossfader) << where;
  EXPECT_EQ(dp.eq_high, static_cast<float>(s.told_on_air ? 0.0 : s.told->eq_high)) << where;
}

// `kind` from `from` every `every_ms` in [first_ms, last_ms], each telling `told`.
std::vector<Step> repeated(Step::Kind kind, int first_ms, int last_ms, int every_ms, const Mixer* from,
                           double fader, const Mixer* told, double told_fader) {
  std::vector<Step> out;
  for (int t = first_ms; t <= last_ms; t += every_ms) out.push_back({kind, t, from, fader, told, told_fader});
  return out;
}

std::vector<Step> join(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(MixerRecord, WhatTheQtnIsToldOfTheMixers) {
  using enum Step::Kind;
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Mixer* const A = &kA;
  const Mixer* const B = &kB;
  const Case cases[] = {
      {"a mixer heard by keepalives only holds all its levels",
       join({{{Levels, 0, A, 0.8, A, 0.8}},
             repeated(Keepalive, 1500, 30000, 1500, A, 0, A, 0.8),
             {{Read, 34000, A, 0, A, 0.8}}})},
      {"a mixer unheard for 4 s is told of no more, and comes back with its next packet",
       {{Levels, 0, A, 0.8, A, 0.8},
        {Keepalive, 1000, A, 0, A, 0.8},
        {Read, 5000, A, 0, A, 0.8},
        {Read, 5001, A, 0, nullptr, 0},
        {Read, 60000, A, 0, nullptr, 0},
        {Keepalive, 60100, A, 0, A, 0.8},
        {Levels, 60200, A, 0.4, A, 0.4}}},
      {"a mixer of on-air flags alone, unheard for 4 s",
       {{OnAir, 0, A, 1, A, 1.0, true},
        {Read, 4000, A, 0, A, 1.0, true},
        {Read, 4001, A, 0, nullptr, 0},
        {OnAir, 9000, A, 0, A, 0.0, true}}},
      {"the bridge's own pause is no mixer's silence",
       {{Levels, 0, A, 0.8, A, 0.8},
        {Keepalive, 1500, A, 0, A, 0.8},
        {Wake, 30000, A, 0, A, 0.8},
        {Read, 33999, A, 0, A, 0.8},
        {Keepalive, 34000, A, 0, A, 0.8},
        {Read, 38000, A, 0, A, 0.8},
        {Read, 38001, A, 0, nullptr, 0}}},
      {"a mixer unheard across the bridge's pause, then 4 s more",
       {{Levels, 0, A, 0.8, A, 0.8}, {Wake, 30000, A, 0, A, 0.8}, {Read, 34001, A, 0, nullptr, 0}}},
      {"two mixers: the followed one keeps the faders while its keepalives go on",
       join(
           {{{Levels, 0, A, 0.8, A, 0.8}},
            repeated(Levels, 500, 9900, 200, B, 0.1, A, 0.8),
            repeated(Keepalive, 1000, 9000, 1000, A, 0, A, 0.8),
            {{Levels, 9950, A, 0.6, A, 0.6}, {Levels, 10100, B, 0.1, A, 0.6}, {Read, 12000, B, 0, A, 0.6}}})},
      {"two mixers: the other takes the faders once the followed one is unheard 4 s",
       join({{{Levels, 0, A, 0.8, A, 0.8}, {Keepalive, 1000, A, 0, A, 0.8}},
             repeated(Levels, 500, 4900, 200, B, 0.1, A, 0.8),
             {{Read, 5000, B, 0, A, 0.8}, {Read, 5001, B, 0, B, 0.1}, {Levels, 5100, B, 0.2, B, 0.2}},
             // The first one back: the second keeps them while it is heard.
             {{Levels, 5200, A, 0.9, B, 0.2},
              {Keepalive, 8000, B, 0, B, 0.2},
              {Levels, 9000, A, 0.9, B, 0.2}}})},
      {"two mixers: the other, resting, takes over with the levels it sent last",
       {{Levels, 0, A, 0.8, A, 0.8},
        {Levels, 100, B, 0.1, A, 0.8},
        {Keepalive, 3500, B, 0, A, 0.8},
        {Read, 4001, B, 0, B, 0.1}}},
  };
  for (const auto& c : cases) {
    prolink::ObserverState st;
    prolink::note_pause_end(st, kStart);
    auto steps = c.steps;  // in the order of their instants
    std::stable_sort(steps.begin(), steps.end(),
                     [](const Step& a, const Step& b) { return a.at_ms < b.at_ms; });
    for (const auto& s : steps) {
      const rt::Instant at = kStart + std::chrono::milliseconds(s.at_ms);
      apply(st, s, at);
      expect_told(st, s, at, std::string(c.name) + " at " + std::to_string(s.at_ms) + " ms");
    }
  }
}

}  // namespace
