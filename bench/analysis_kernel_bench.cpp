// The analysis's cost per column on one thread, with no decoding: a 10-minute
// music-like signal already mixed to mono (tones, noise, a quiet stretch),
// fed in frames to MonoAnalysis on the calling thread. The counter
// us_per_column is the CPU time per column (transform, window, mean square,
// magnitudes, band sums, peaks, and the smoothing and colours at the end).
// Run with --benchmark_repetitions and compare the minima of two builds run
// alternately.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>
#include <numbers>
#include <random>
#include <vector>

#include "waveform/analysis.h"

namespace {

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

std::vector<double> music_like(std::size_t n, std::uint32_t rate) {
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0.0, 0.2);
  std::vector<double> s(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double section = std::fmod(t, 2.0);
    double v = 0.4 * std::sin(2 * std::numbers::pi * 55 * t) + 0.2 * std::sin(2 * std::numbers::pi * 880 * t);
    if (section > 0.6) v += noise(rng);
    if (section > 1.9) v *= 1e-5;
    // Decoded samples are floats.
    s[i] = static_cast<double>(static_cast<float>(v));
  }
  return s;
}

constexpr std::size_t kFrame = 4608;

void BM_ColumnsOneThread(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  // Made once per rate: the benchmark library calls this more than once.
  static std::map<std::uint32_t, std::vector<double>> signals;
  auto [it, made] = signals.try_emplace(rate);
  if (made) it->second = music_like(std::size_t{600} * rate, rate);
  const std::vector<double>& mono = it->second;
  const double columns = std::ceil(static_cast<double>(mono.size()) / waveform::kSamplesPerColumn);
  const double cpu_before = thread_cpu_seconds();
  for (auto _ : state) {
    // Fed as a decoder feeds it, a frame's samples at a time.
    waveform::MonoAnalysis analysis(rate, waveform::AnalysisOptions{1, 1024});
    for (std::size_t at = 0; at < mono.size(); at += kFrame) {
      const std::size_t count = std::min(kFrame, mono.size() - at);
      std::copy_n(mono.data() + at, count, analysis.prepare(count).data());
      analysis.commit(count);
    }
    waveform::WaveformData d = analysis.finish();
    benchmark::DoNotOptimize(d.colors.data());
  }
  const double cpu = thread_cpu_seconds() - cpu_before;
  state.counters["us_per_column"] = cpu * 1e6 / (columns * static_cast<double>(state.iterations()));
}
BENCHMARK(BM_ColumnsOneThread)->Arg(44100)->Arg(48000)->Unit(benchmark::kMillisecond);

}  // namespace
