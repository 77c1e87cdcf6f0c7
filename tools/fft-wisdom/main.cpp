// fft-wisdom [ROUNDS]: remakes src/waveform/fft_wisdom.cpp, the FFTW wisdom
// the waveform analysis plans its transforms from.
//
// Run it from a Release build on a quiet machine, pinned to one core:
//   taskset -c 3 build-bench/tools/fft-wisdom/fft-wisdom > src/waveform/fft_wisdom.cpp
// It plans both transforms ROUNDS times (default 12) with the shipped
// planner flags, each time from no wisdom; FFTW's timed planner may choose
// differently each time. Of the distinct choices whose single-column and
// group plans give each column the same bits, it times each group plan, in
// turns with the others and with FFTW_ESTIMATE's, and writes the fastest's
// wisdom as the source file. The timings go to standard error.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "waveform/fft_plan.h"
#include "waveform/fft_plans.h"

namespace {

using waveform::FftPlans;

struct Candidate {
  std::string wisdom;  // empty: FFTW_ESTIMATE's plans
  FftPlans plans;
  int times_chosen = 0;
  std::vector<double> us;  // microseconds a transform, one a turn
};

std::string plan_from_nothing(FftPlans& plans) {
  const std::lock_guard lock(waveform::fftw_planner_mutex());
  fftw_forget_wisdom();
  // The group first: the single transform's planner then finds the group's
  // loop body among what it knows, which makes plans of the same arithmetic
  // more often than the other order.
  plans.group = waveform::plan_group_fft(waveform::kFftWisdomFlags);
  plans.single = waveform::plan_single_fft(waveform::kFftWisdomFlags);
  char* text = fftw_export_wisdom_to_string();
  std::string wisdom = text != nullptr ? text : "";
  std::free(text);
  while (!wisdom.empty() && wisdom.back() == '\n') wisdom.pop_back();
  fftw_forget_wisdom();
  return wisdom;
}

double time_group(const FftPlans& plans, waveform::FftGroupBuffer& buffer) {
  constexpr int kCalls = 20000;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kCalls; ++i) fftw_execute_dft_r2c(plans.group, buffer.input(0), buffer.bins(0));
  const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - t0;
  return took.count() / (kCalls * waveform::kFftGroup);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 12;
  std::vector<Candidate> candidates(1);
  {
    const std::lock_guard lock(waveform::fftw_planner_mutex());
    fftw_forget_wisdom();
    candidates[0].plans.single = waveform::plan_single_fft(FFTW_ESTIMATE);
    candidates[0].plans.group = waveform::plan_group_fft(FFTW_ESTIMATE);
    fftw_forget_wisdom();
  }
  for (int r = 0; r < rounds; ++r) {
    FftPlans plans;
    const std::string wisdom = plan_from_nothing(plans);
    const bool usable = plans.single != nullptr && plans.group != nullptr && waveform::same_bits(plans);
    auto it = std::find_if(candidates.begin(), candidates.end(),
                           [&](const Candidate& c) { return c.wisdom == wisdom; });
    if (usable && it == candidates.end()) {
      candidates.push_back(Candidate{wisdom, plans, 1, {}});
      continue;
    }
    if (usable) ++it->times_chosen;
    if (!usable) std::fprintf(stderr, "round %d: the two plans' bits differ; left out\n", r);
    waveform::destroy_fft_plans(plans);
  }
  if (candidates.size() < 2) {
    std::fprintf(stderr, "no usable plan\n");
    return 1;
  }

  waveform::FftGroupBuffer buffer;
  for (int i = 0; i < waveform::kFftSize * waveform::kFftGroup; ++i)
    buffer.input(0)[i] = static_cast<double>((i * 7919) % 2001 - 1000) / 1000.0;
  for (int turn = 0; turn < 40; ++turn)
    for (auto& c : candidates) c.us.push_back(time_group(c.plans, buffer));

  std::size_t best = 1;
  for (std::size_t i = 1; i < candidates.size(); ++i)
    if (median(candidates[i].us) < median(candidates[best].us)) best = i;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    auto& c = candidates[i];
    std::fprintf(stderr, "%s %-9s chosen %2d/%d  median %.3f us  least %.3f us a transform\n",
                 i == best ? "*" : " ", i == 0 ? "ESTIMATE" : "wisdom", c.times_chosen, rounds, median(c.us),
                 *std::min_element(c.us.begin(), c.us.end()));
  }
  std::printf(
      "// Made by tools/fft-wisdom (see its main.cpp for how); do not edit by hand.\n"
      "#include \"waveform/fft_plans.h\"\n\nnamespace waveform {\n\nconst char kFftWisdom[] = R\"(%s)\";\n\n"
      "}  // namespace waveform\n",
      candidates[best].wisdom.c_str());
  for (auto& c : candidates) waveform::destroy_fft_plans(c.plans);
  return 0;
}
