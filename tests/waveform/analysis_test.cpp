#include "waveform/analysis.h"

#include <fftw3.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <numbers>
#include <random>

#include "waveform/fft_plan.h"

namespace waveform {
namespace {

// The analysis exactly as defined, column by column over the whole signal,
// with full prefix-sum arrays: the oracle for the streaming analysis.
WaveformData reference(const std::vector<double>& mono, std::uint32_t rate) {
  const std::size_t n = mono.size();
  const std::size_t count = (n + 123) / 124;
  fftw_complex* buf = static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * 1024));
  fftw_plan plan;
  {
    std::lock_guard lock(fftw_planner_mutex());
    plan = fftw_plan_dft_1d(1024, buf, buf, FFTW_FORWARD, FFTW_ESTIMATE);
  }
  auto byte = [](double v) {
    v = std::clamp(std::round(v * 127.0), -128.0, 127.0);
    return static_cast<std::int8_t>(v);
  };
  std::vector<std::int8_t> mins, maxs;
  std::vector<double> low, mid, high, rms;
  for (std::size_t c = 0; c < count; ++c) {
    const std::size_t start = 124 * c, end = std::min(n, start + 124);
    double mn = mono[start], mx = mono[start];
    for (std::size_t i = start; i < end; ++i) mn = std::min(mn, mono[i]), mx = std::max(mx, mono[i]);
    mins.push_back(byte(mn));
    maxs.push_back(byte(mx));
    const std::size_t centre = start + (end - start) / 2;
    std::size_t ws = centre >= 512 ? centre - 512 : 0;
    if (ws + 1024 > n) ws = n >= 1024 ? n - 1024 : 0;
    const std::size_t we = std::min(n, ws + 1024), len = we - ws;
    double sq = 0;
    for (std::size_t k = 0; k < len; ++k) sq += mono[ws + k] * mono[ws + k];
    rms.push_back(std::sqrt(sq / static_cast<double>(len)));
    for (std::size_t k = 0; k < 1024; ++k) buf[k][0] = buf[k][1] = 0;
    for (std::size_t k = 0; k < len; ++k) {
      const double w = len == 1 ? 1.0
                                : 0.5 * (1 - std::cos(2.0 * std::numbers::pi * static_cast<double>(k) /
                                                      static_cast<double>(len - 1)));
      buf[k][0] = len == 1 ? mono[ws + k] : w * mono[ws + k];
    }
    fftw_execute(plan);
    double sums[3] = {0, 0, 0};
    int counts[3] = {0, 0, 0};
    for (std::size_t k = 1; k <= 511; ++k) {
      const double f = static_cast<double>(rate) * (1.0 / 1024.0) * static_cast<double>(k);
      if (f > 16000) break;
      const int band = f < 250 ? 0 : f < 2500 ? 1 : 2;
      sums[band] += std::hypot(buf[k][0], buf[k][1]);
      ++counts[band];
    }
    low.push_back(counts[0] ? sums[0] / counts[0] : 0);
    mid.push_back(counts[1] ? sums[1] / counts[1] : 0);
    high.push_back(counts[2] ? sums[2] / counts[2] : 0);
  }
  {
    std::lock_guard lock(fftw_planner_mutex());
    fftw_destroy_plan(plan);
  }
  fftw_free(buf);

  const auto r = static_cast<std::size_t>(std::floor(std::max(0.0, rate * 120.0 / 1000.0 / 124.0 * 0.5)));
  auto smooth = [&](const std::vector<double>& v) {
    if (r == 0) return v;
    std::vector<double> p(v.size() + 1, 0.0), out(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) p[i + 1] = p[i] + v[i];
    for (std::size_t i = 0; i < v.size(); ++i) {
      const std::size_t lo = i >= r ? i - r : 0, hi = std::min(v.size(), i + 1 + r);
      out[i] = (p[hi] - p[lo]) / static_cast<double>(hi - lo);
    }
    return out;
  };
  const auto ls = smooth(low), ms = smooth(mid), hs = smooth(high);
  WaveformData d;
  d.sample_rate = rate;
  d.column_count = static_cast<std::uint32_t>(count);
  for (std::size_t i = 0; i < count; ++i) {
    d.peaks.push_back(mins[i]);
    d.peaks.push_back(maxs[i]);
    Rgb c{48, 48, 48};
    const double L = ls[i], M = ms[i] * 6.9, H = hs[i] * 38.0, T = (L + M) + H;
    if (rms[i] >= 0.0001 && T > 0) {
      auto ch = [&](double share) {
        const double x = std::clamp(share / T * 2.1, 0.0, 1.0);
        return static_cast<std::uint8_t>(std::clamp(std::round(255.0 * std::pow(x, 1.7)), 0.0, 255.0));
      };
      c = {ch(L), ch(M), ch(H)};
    }
    d.colors.push_back(c);
  }
  return d;
}

// Music-like test signal: tones, a sweep, noise bursts and a silent stretch.
std::vector<double> test_signal(std::size_t n, std::uint32_t rate, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 0.2);
  std::vector<double> s(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double section = std::fmod(t, 1.0);
    double v =
        0.4 * std::sin(2 * std::numbers::pi * 90 * t) + 0.2 * std::sin(2 * std::numbers::pi * 1200 * t);
    if (section > 0.5) v += noise(rng);
    if (section > 0.8) v = 0.0;
    s[i] = static_cast<double>(static_cast<float>(v));
  }
  return s;
}

struct StreamCase {
  std::size_t length;
  std::uint32_t rate;
};

class StreamingMatchesDefinition : public testing::TestWithParam<StreamCase> {};

// Whatever the thread count and block size, the bytes are the definition's.
TEST_P(StreamingMatchesDefinition, AnyThreadsAnyBlocks) {
  const auto [length, rate] = GetParam();
  const auto mono = test_signal(length, rate, static_cast<unsigned>(length));
  const auto expected = write_binary(reference(mono, rate));
  for (const AnalysisOptions opts : {AnalysisOptions{1, 2048}, AnalysisOptions{1, 1}, AnalysisOptions{4, 3},
                                     AnalysisOptions{0, 2048}, AnalysisOptions{3, 64}}) {
    EXPECT_EQ(write_binary(build_waveform_data(mono, rate, opts)), expected)
        << "threads " << opts.threads << " block " << opts.block_columns;
  }
  // Fed in uneven pieces, as a decoder delivers it.
  MonoAnalysis streamed(rate, AnalysisOptions{4, 5});
  for (std::size_t at = 0, step = 1; at < mono.size(); at += step, step = step * 3 % 1153 + 1)
    streamed.append(std::span(mono).subspan(at, std::min(step, mono.size() - at)));
  EXPECT_EQ(write_binary(streamed.finish()), expected);
}

INSTANTIATE_TEST_SUITE_P(Lengths, StreamingMatchesDefinition,
                         testing::Values(StreamCase{1, 44100}, StreamCase{2, 44100}, StreamCase{124, 44100},
                                         StreamCase{1000, 44100}, StreamCase{1023, 48000},
                                         StreamCase{1024, 44100}, StreamCase{1025, 44100},
                                         StreamCase{124 * 37 + 5, 8000}, StreamCase{124 * 600 + 61, 44100},
                                         StreamCase{124 * 700, 48000}, StreamCase{50000, 2000},
                                         StreamCase{300000, 44100}, StreamCase{124 * 300 + 7, 96000}));

// Runs of the signal whose columns were computed ahead, as a decoder's pool
// does, for where each run was expected to start: taken as they are where
// the run lands there, the run analysed as appended where it does not; the
// columns between runs come from both sides. Runs too short for a column of
// their own, ones expected a sample or a column off, and plain appends in
// between: the bytes are the definition's.
TEST(MonoAnalysis, ColumnsComputedAheadGiveTheDefinitionsBytes) {
  constexpr std::uint32_t kRate = 44100;
  const auto mono = test_signal(300000, kRate, 75);
  const auto expected = write_binary(reference(mono, kRate));
  const struct {
    std::size_t size;
    long off;    // how far from where it lands the run was expected
    bool ahead;  // false: appended as it is
  } runs[] = {{5000, 0, true},  {1023, 0, true},  {1024, 0, true},   {1200, 0, true},     {30000, 1, true},
              {20000, 0, true}, {7000, 0, false}, {9000, 0, true},   {20000, -124, true}, {65536, 0, true},
              {600, 0, true},   {40000, 0, true}, {3000, 124, true}, {50000, 0, true}};
  for (const unsigned threads : {0u, 3u, 1u}) {
    MonoAnalysis analysis(kRate, AnalysisOptions{threads, 64});
    std::vector<ColumnRecord> columns;
    std::size_t at = 0;
    for (std::size_t k = 0; at < mono.size(); ++k) {
      const auto& run = runs[k % std::size(runs)];
      const auto samples = std::span(mono).subspan(at, std::min(run.size, mono.size() - at));
      if (run.ahead) {
        const std::size_t expected_at =
            static_cast<std::size_t>(std::max(0L, static_cast<long>(at) + run.off));
        analysis.analyse_inside(samples, expected_at, columns);
        analysis.append_analysed(samples, expected_at, columns);
      } else {
        analysis.append(samples);
      }
      at += samples.size();
    }
    EXPECT_EQ(write_binary(analysis.finish()), expected) << threads << " threads";
  }
}

// A window whose mean square lies a rounding away from the silence threshold:
// summed in order, as defined, its RMS is below 0.0001 and the column is
// grey; summed in another order, it is not. The column is analysed among
// others, as the pool does, and must still be grey.
TEST(BuildWaveformData, SilenceTestDecidesAsTheInOrderSum) {
  constexpr double kScale = 0x1.6b5e9b6335ec9p-13;
  constexpr std::size_t kColumnAt = 16;
  std::vector<double> mono(124 * 40, 0.0);
  const std::size_t window = kColumnAt * 124 + 62 - 512;
  for (std::size_t k = 0; k < 1024; ++k)
    mono[window + k] = kScale * (static_cast<double>(static_cast<int>((k * 7919) % 1000) - 500) / 500.0);
  double sq = 0.0;
  for (std::size_t k = 0; k < 1024; ++k) sq += mono[window + k] * mono[window + k];
  ASSERT_LT(std::sqrt(sq / 1024.0), 0.0001);
  const auto expected = write_binary(reference(mono, 44100));
  for (const AnalysisOptions opts : {AnalysisOptions{1, 2048}, AnalysisOptions{4, 8}}) {
    const WaveformData d = build_waveform_data(mono, 44100, opts);
    EXPECT_EQ(d.colors[kColumnAt], (Rgb{48, 48, 48})) << "threads " << opts.threads;
    EXPECT_EQ(write_binary(d), expected) << "threads " << opts.threads;
  }
}

TEST(BuildWaveformData, EmptySignalHasNoColumns) {
  const WaveformData d = build_waveform_data({}, 44100);
  EXPECT_EQ(d.column_count, 0u);
  EXPECT_TRUE(d.peaks.empty());
  EXPECT_TRUE(d.colors.empty());
}

TEST(BuildWaveformData, ShortTracksUseTheWholeTrackAsWindow) {
  // One sample: its window is that sample unweighted, so it is loud (not grey).
  const WaveformData one = build_waveform_data(std::vector<double>{0.5}, 44100);
  ASSERT_EQ(one.column_count, 1u);
  EXPECT_EQ(one.peaks, (std::vector<std::int8_t>{64, 64}));
  EXPECT_NE(one.colors[0], (Rgb{48, 48, 48}));
  // 1000 samples: 9 columns, the last holding 8 samples.
  EXPECT_EQ(build_waveform_data(std::vector<double>(1000, 0.25), 44100).column_count, 9u);
  EXPECT_EQ(build_waveform_data(std::vector<double>(1025, 0.25), 44100).column_count, 9u);
}

// A column's bounds are those of the in-order scan from its first sample: a
// NaN there makes both bounds NaN (byte 0), a NaN anywhere else is passed
// over; columns analysed four at a time must agree, wherever the NaN lies.
TEST(BuildWaveformData, PeaksPassOverANaNUnlessItComesFirst) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const struct {
    std::size_t at;  // sample within the column
    double value;
    std::int8_t min, max;
  } cases[] = {{0, kNaN, 0, 0},      {1, kNaN, -64, 95},  {2, kNaN, -64, 95},   {3, kNaN, -64, 95},
               {4, kNaN, -64, 95},   {62, kNaN, -64, 95}, {120, kNaN, -64, 95}, {123, kNaN, -64, 95},
               {0, -kInf, -128, 95}, {5, kInf, -64, 127}};
  constexpr std::size_t kColumns = 48;
  // And a last column of 60 samples.
  std::vector<double> mono(124 * kColumns + 60, 0.25);
  for (std::size_t c = 0; c <= kColumns; ++c) {
    mono[c * 124 + 30] = -0.5;
    mono[c * 124 + 50] = 0.75;
  }
  // One case every fifth column from column 4, so that each lands at another
  // place in a group of four; the last one in the short last column.
  auto column = [&](std::size_t i) { return i + 1 == std::size(cases) ? kColumns : 4 + 5 * i; };
  for (std::size_t i = 0; i < std::size(cases); ++i) mono[column(i) * 124 + cases[i].at] = cases[i].value;
  for (const AnalysisOptions opts : {AnalysisOptions{1, 2048}, AnalysisOptions{4, 8}}) {
    const WaveformData d = build_waveform_data(mono, 44100, opts);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const std::size_t c = column(i);
      EXPECT_EQ(d.peaks[2 * c], cases[i].min) << "case " << i << " threads " << opts.threads;
      EXPECT_EQ(d.peaks[2 * c + 1], cases[i].max) << "case " << i << " threads " << opts.threads;
    }
  }
}

TEST(PeakByte, ScaledRoundedClamped) {
  const struct {
    double sample;
    int byte;
  } cases[] = {{1.0, 127},
               {-1.0, -127},
               {0.5, 64},  // 63.5 rounds away from zero
               {-0.5, -64},
               {-127.5 / 127.0, -128},
               {-1.0039, -127},
               {2.0, 127},
               {-2.0, -128},
               {std::numeric_limits<double>::infinity(), 127},
               {std::numeric_limits<double>::quiet_NaN(), 0}};
  for (const auto& c : cases) EXPECT_EQ(peak_byte(c.sample), c.byte) << c.sample;
}

TEST(ColumnColour, SharesGainAndExponent) {
  const struct {
    double low, mid, high, rms;
    Rgb expected;
  } cases[] = {
      {1, 0, 0, 1, {255, 0, 0}},
      {0, 1, 0, 1, {0, 255, 0}},
      {0, 0, 1, 1, {0, 0, 255}},
      {1, 1 / 6.9, 1 / 38.0, 1, {139, 139, 139}},  // a third each: 255 x 0.7^1.7 = 139.06
      {3, 1 / 6.9, 0, 1, {255, 85, 0}},            // a quarter: 255 x 0.525^1.7 = 85.27
      {1, 1, 1, 0.00009, {48, 48, 48}},            // silent window, whatever the spectrum
      {0, 0, 0, 1, {48, 48, 48}},                  // no band energy
  };
  for (const auto& c : cases) EXPECT_EQ(column_colour(c.low, c.mid, c.high, c.rms), c.expected) << c.low;
}

TEST(BoxSmooth, CentredMeanCutAtTheEnds) {
  const std::vector<double> v = {1, 2, 3, 4, 10};
  EXPECT_EQ(box_smooth(v, 0), v);
  EXPECT_EQ(box_smooth(v, 1), (std::vector<double>{1.5, 2, 3, 17.0 / 3, 7}));
  EXPECT_EQ(box_smooth(v, 9), std::vector<double>(5, 4.0));
  EXPECT_TRUE(box_smooth({}, 3).empty());
}

TEST(SmoothingRadius, HalfOf120MsInColumns) {
  EXPECT_EQ(smoothing_radius(44100), 21u);
  EXPECT_EQ(smoothing_radius(48000), 23u);
  EXPECT_EQ(smoothing_radius(2066), 0u);
  EXPECT_EQ(smoothing_radius(2067), 1u);
}

}  // namespace
}  // namespace waveform
