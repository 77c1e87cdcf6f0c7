#include "waveform/analysis.h"

#include <immintrin.h>
#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <mutex>
#include <numbers>
#include <type_traits>
#include <utility>

#include "waveform/fft_plan.h"

namespace waveform {

namespace {

constexpr std::size_t kColumn = kSamplesPerColumn;
constexpr std::size_t kWindow = kFftSize;
constexpr std::size_t kHalfWindow = kWindow / 2;
constexpr std::size_t kLastBin = 511;
constexpr double kMaxFrequency = 16000.0;
constexpr double kLowEdge = 250.0;
constexpr double kMidEdge = 2500.0;
constexpr double kSilenceRms = 0.0001;
constexpr double kMidWeight = 6.9;
constexpr double kHighWeight = 38.0;
constexpr double kColourGain = 2.1;
constexpr double kColourExponent = 1.7;
constexpr double kSmoothingMs = 120.0;
constexpr Rgb kGrey{48, 48, 48};
// Blocks waiting for the pool before the decoding thread computes one itself:
// enough to ride out workers that a busy machine schedules late, few enough
// to bound the held samples (about 1 MB per block of 1024 columns).
constexpr std::size_t kMaxPendingBlocks = 16;
// Blocks handed to the pool at once.
constexpr std::size_t kBatchBlocks = 4;
// The same for the short blocks between runs of columns computed ahead
// (a few thousand samples each), and how many may wait for the pool.
constexpr std::size_t kBatchSegments = 16;
constexpr std::size_t kMaxPendingSegments = 4 * kBatchSegments;

double hann(std::size_t length, std::size_t k) {
  return 0.5 *
         (1.0 - std::cos(2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(length - 1)));
}

const std::array<double, kWindow>& full_hann() {
  static const std::array<double, kWindow> table = [] {
    std::array<double, kWindow> t{};
    for (std::size_t k = 0; k < kWindow; ++k) t[k] = hann(kWindow, k);
    return t;
  }();
  return table;
}

// Saturating conversion to a byte range; NaN gives 0.
template <typename T>
T saturate(double v) {
  if (std::isnan(v)) return 0;
  v = std::clamp(v, static_cast<double>(std::numeric_limits<T>::min()),
                 static_cast<double>(std::numeric_limits<T>::max()));
  return static_cast<T>(v);
}

// The bins a sample rate uses: 1 ... last, split at the band edges.
struct BinBands {
  std::size_t low_end = 1;  // first bin of the mid band
  std::size_t mid_end = 1;  // first bin of the high band
  std::size_t last = 0;     // last bin used (0: none)
};

BinBands bands_for(std::uint32_t sample_rate) {
  BinBands b;
  const double step = static_cast<double>(sample_rate) * (1.0 / static_cast<double>(kFftSize));
  std::size_t k = 1;
  for (; k <= kLastBin; ++k) {
    const double f = step * static_cast<double>(k);
    if (f > kMaxFrequency) break;
    if (f < kLowEdge) b.low_end = k + 1;
    if (f < kMidEdge) b.mid_end = k + 1;
  }
  b.last = k - 1;
  b.low_end = std::min(b.low_end, k);
  b.mid_end = std::min(std::max(b.mid_end, b.low_end), k);
  return b;
}

// The magnitude of every bin a sample rate uses, by bin.
using Magnitudes = std::array<double, kLastBin + 1>;

// mag[k] = |bins[k]| for k in [from, to), in a loop of its own that the
// compiler vectorises: this file is built without errno for the maths
// functions, so sqrt is one instruction with no branch. sqrt(re² + im²) where
// the definition says hypot: the parts come from float samples (below 2^128
// × 1024), so the squares cannot overflow. sqrt is exactly rounded either
// way, so the values are the same bits as one at a time.
void magnitudes(const fftw_complex* bins, std::size_t from, std::size_t to, Magnitudes& mag) {
  for (std::size_t k = from; k < to; ++k)
    mag[k] = std::sqrt(bins[k][0] * bins[k][0] + bins[k][1] * bins[k][1]);
}

// The mean of mag over [from, to), summed in bin order.
double mean_magnitude(const Magnitudes& mag, std::size_t from, std::size_t to) {
  if (from >= to) return 0.0;
  double sum = 0.0;
  for (std::size_t k = from; k < to; ++k) sum += mag[k];
  return sum / static_cast<double>(to - from);
}

// Start of column c's analysis window in a signal of n samples: centred on
// the column, moved inside the signal at both ends.
std::size_t window_start(std::size_t c, std::size_t n) {
  const std::size_t start = c * kColumn;
  const std::size_t end = std::min(n, start + kColumn);
  const std::size_t centre = start + (end - start) / 2;
  std::size_t ws = centre >= kHalfWindow ? centre - kHalfWindow : 0;
  if (ws + kWindow > n) ws = n >= kWindow ? n - kWindow : 0;
  return ws;
}

// Samples a full column needs before it is final whatever the signal's
// length: its own and its whole centred window.
std::size_t samples_needed(std::size_t c) {
  const std::size_t centre = c * kColumn + kColumn / 2;
  return std::max(c * kColumn + kColumn, (centre >= kHalfWindow ? centre - kHalfWindow : 0) + kWindow);
}

// Column c of a signal of n samples. `data` holds the samples from absolute
// index `base` (at most the column's window start) up to n.
ColumnRecord analyse_column(const double* data, std::size_t base, std::size_t n, std::size_t c,
                            const BinBands& bands, FftBuffer& fft) {
  const std::size_t start = c * kColumn;
  const std::size_t end = std::min(n, start + kColumn);
  const double* col = data + (start - base);

  double lo = col[0];
  double hi = col[0];
  for (std::size_t i = 1; i < end - start; ++i) {
    lo = std::min(lo, col[i]);
    hi = std::max(hi, col[i]);
  }
  ColumnRecord rec;
  rec.min = peak_byte(lo);
  rec.max = peak_byte(hi);

  const std::size_t ws = window_start(c, n);
  const std::size_t len = std::min(n, ws + kWindow) - ws;
  const double* w = data + (ws - base);

  double sq = 0.0;
  for (std::size_t k = 0; k < len; ++k) sq += w[k] * w[k];
  rec.energies.rms = std::sqrt(sq / static_cast<double>(len));

  double* in = fft.input();
  if (len == kWindow) {
    const auto& h = full_hann();
    for (std::size_t k = 0; k < kWindow; ++k) in[k] = h[k] * w[k];
  } else {
    for (std::size_t k = 0; k < len; ++k) in[k] = len == 1 ? w[k] : hann(len, k) * w[k];
    for (std::size_t k = len; k < kWindow; ++k) in[k] = 0.0;
  }
  forward_fft(fft);

  Magnitudes mag;
  magnitudes(fft.bins(), 1, bands.last + 1, mag);
  rec.energies.low = mean_magnitude(mag, 1, bands.low_end);
  rec.energies.mid = mean_magnitude(mag, bands.low_end, bands.mid_end);
  rec.energies.high = mean_magnitude(mag, bands.mid_end, bands.last + 1);
  return rec;
}

// Columns analysed side by side where they can be: each column's sums keep
// their own order (the same bytes as one at a time), but the independent
// chains of additions overlap instead of waiting on each other.
constexpr std::size_t kGroup = 4;

static_assert(kGroup == kFftGroup);

// One worker's transform buffers: a group's, and a single column's.
struct FftSet {
  FftGroupBuffer group;
  FftBuffer single;
};

// Whether columns c ... c + kGroup - 1 of a signal of n samples are all full
// and have full windows, the case analyse_groups covers.
bool full_group(std::size_t c, std::size_t n) { return n >= kWindow && (c + kGroup) * kColumn <= n; }

// The mean square of a full window, as far as the silence test needs it:
// summed in eight interleaved partial sums, which a compiler can keep in
// vector registers instead of one chain of dependent additions. Squares are
// never negative, so either order is within 1024 roundings (below 1e-12
// relative) of the exact sum; only a window within a per cent of the
// threshold is summed again in order, so that the test decides exactly as the
// in-order sum of the definition would.
[[gnu::always_inline]] inline double settle_mean_square(double quick, const double* w) {
  constexpr double kThreshold = kSilenceRms * kSilenceRms;
  if (quick > kThreshold * 1.01 || quick < kThreshold * 0.99) return quick;
  double sq = 0.0;
  for (std::size_t k = 0; k < kWindow; ++k) sq += w[k] * w[k];
  return sq / static_cast<double>(kWindow);
}

[[gnu::always_inline]] inline double window_mean_square(const double* w) {
  double part[8] = {};
  for (std::size_t k = 0; k < kWindow; k += 8)
    for (std::size_t i = 0; i < 8; ++i) part[i] += w[k + i] * w[k + i];
  const double quick =
      (((part[0] + part[1]) + (part[2] + part[3])) + ((part[4] + part[5]) + (part[6] + part[7]))) /
      static_cast<double>(kWindow);
  return settle_mean_square(quick, w);
}

// Columns c0 ... c0 + kGroup - 1 into out[0 ... kGroup - 1], as
// analyse_column computes each (full_group must hold): the same peaks and
// band values, and a window RMS that decides the silence test alike.
[[gnu::always_inline]] inline void analyse_group_body(const double* data, std::size_t base, std::size_t n,
                                                      std::size_t c0, const BinBands& bands, FftSet& fft,
                                                      ColumnRecord* out) {
  const double* col[kGroup];
  const double* w[kGroup];
  double lo[kGroup], hi[kGroup];
  for (std::size_t j = 0; j < kGroup; ++j) {
    col[j] = data + ((c0 + j) * kColumn - base);
    w[j] = data + (window_start(c0 + j, n) - base);
    lo[j] = hi[j] = col[j][0];
  }
  for (std::size_t i = 1; i < kColumn; ++i) {
    for (std::size_t j = 0; j < kGroup; ++j) {
      lo[j] = std::min(lo[j], col[j][i]);
      hi[j] = std::max(hi[j], col[j][i]);
    }
  }
  const auto& h = full_hann();
  for (std::size_t j = 0; j < kGroup; ++j) {
    out[j].min = peak_byte(lo[j]);
    out[j].max = peak_byte(hi[j]);
    out[j].energies.rms = std::sqrt(window_mean_square(w[j]));
    double* in = fft.group.input(static_cast<int>(j));
    for (std::size_t k = 0; k < kWindow; ++k) in[k] = h[k] * w[j][k];
  }
  forward_fft(fft.group);
  std::array<Magnitudes, kGroup> mag;
  for (std::size_t j = 0; j < kGroup; ++j) {
    const fftw_complex* bins = fft.group.bins(static_cast<int>(j));
    for (std::size_t k = 1; k < bands.last + 1; ++k)
      mag[j][k] = std::sqrt(bins[k][0] * bins[k][0] + bins[k][1] * bins[k][1]);
  }
  // Four sums in locals, so that each chain stays in a register; each one
  // adds its column's magnitudes in bin order, as analyse_column does.
  static_assert(kGroup == 4);
  auto band = [&](std::size_t from, std::size_t to, double BandEnergies::*field) {
    const Magnitudes& m0 = mag[0];
    const Magnitudes& m1 = mag[1];
    const Magnitudes& m2 = mag[2];
    const Magnitudes& m3 = mag[3];
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    for (std::size_t k = from; k < to; ++k) {
      s0 += m0[k];
      s1 += m1[k];
      s2 += m2[k];
      s3 += m3[k];
    }
    const double sums[kGroup] = {s0, s1, s2, s3};
    for (std::size_t j = 0; j < kGroup; ++j)
      out[j].energies.*field = from >= to ? 0.0 : sums[j] / static_cast<double>(to - from);
  };
  band(1, bands.low_end, &BandEnergies::low);
  band(bands.low_end, bands.mid_end, &BandEnergies::mid);
  band(bands.mid_end, bands.last + 1, &BandEnergies::high);
}

void analyse_group_baseline(const double* data, std::size_t base, std::size_t n, std::size_t c0,
                            const BinBands& bands, FftSet& fft, ColumnRecord* out) {
  analyse_group_body(data, base, n, c0, bands, fft, out);
}

// The AVX2 build of the same, for processors that have it. Every operation
// is the one the baseline build does on each value, in the same order (no
// FMA, so every product and sum rounds alike), so the bits are the same.
// Chosen at the first call rather than by an ifunc, whose resolver runs
// before a race checker's runtime is up.

// A full column's peaks: four lanes start from its first sample and take the
// rest four at a time. vminpd(x, lo) keeps lo where x is NaN, as
// std::min(lo, x) does, so a NaN counts only as the first sample, as in the
// in-order scan; a bound found in another order differs at most in the sign
// of a zero, which makes the same byte. The last load overlaps the one
// before it; a sample taken twice moves neither bound.
[[gnu::target("avx2"), gnu::always_inline]] inline void column_peaks_avx2(const double* col,
                                                                          ColumnRecord& rec) {
  static_assert(kColumn > 4);
  __m256d lo = _mm256_set1_pd(col[0]);
  __m256d hi = lo;
  for (std::size_t i = 1; i + 4 <= kColumn; i += 4) {
    const __m256d x = _mm256_loadu_pd(col + i);
    lo = _mm256_min_pd(x, lo);
    hi = _mm256_max_pd(x, hi);
  }
  const __m256d x = _mm256_loadu_pd(col + kColumn - 4);
  lo = _mm256_min_pd(x, lo);
  hi = _mm256_max_pd(x, hi);
  __m128d l = _mm_min_pd(_mm256_castpd256_pd128(lo), _mm256_extractf128_pd(lo, 1));
  __m128d h = _mm_max_pd(_mm256_castpd256_pd128(hi), _mm256_extractf128_pd(hi, 1));
  l = _mm_min_sd(l, _mm_unpackhi_pd(l, l));
  h = _mm_max_sd(h, _mm_unpackhi_pd(h, h));
  rec.min = peak_byte(_mm_cvtsd_f64(l));
  rec.max = peak_byte(_mm_cvtsd_f64(h));
}

// A group's windows into the transform's inputs, with each window's mean
// square on the way (the eight partial sums of window_mean_square, lanes
// 0-3 and 4-7), eight samples a step: the steps run between the previous
// group's square roots, which leave the other arithmetic units idle.
class WindowFeed {
 public:
  [[gnu::target("avx2"), gnu::always_inline]] WindowFeed(const double* const* windows, FftGroupBuffer& fft,
                                                         ColumnRecord* out)
      : windows_(windows), fft_(fft), out_(out), hann_(full_hann().data()) {
    open(0);
  }

  [[gnu::target("avx2"), gnu::always_inline]] void step() {
    if (column_ == kGroup) return;
    const __m256d x0 = _mm256_loadu_pd(w_ + k_);
    const __m256d x1 = _mm256_loadu_pd(w_ + k_ + 4);
    p0_ = _mm256_add_pd(p0_, _mm256_mul_pd(x0, x0));
    p1_ = _mm256_add_pd(p1_, _mm256_mul_pd(x1, x1));
    _mm256_storeu_pd(in_ + k_, _mm256_mul_pd(_mm256_loadu_pd(hann_ + k_), x0));
    _mm256_storeu_pd(in_ + k_ + 4, _mm256_mul_pd(_mm256_loadu_pd(hann_ + k_ + 4), x1));
    k_ += 8;
    if (k_ == kWindow) close();
  }

  [[gnu::target("avx2"), gnu::always_inline]] void drain() {
    while (column_ != kGroup) step();
  }

 private:
  [[gnu::target("avx2"), gnu::always_inline]] void open(std::size_t column) {
    column_ = column;
    if (column_ == kGroup) return;
    w_ = windows_[column_];
    in_ = fft_.input(static_cast<int>(column_));
    k_ = 0;
    p0_ = _mm256_setzero_pd();
    p1_ = _mm256_setzero_pd();
  }

  [[gnu::target("avx2"), gnu::always_inline]] void close() {
    alignas(32) double part[8];
    _mm256_store_pd(part, p0_);
    _mm256_store_pd(part + 4, p1_);
    const double quick =
        (((part[0] + part[1]) + (part[2] + part[3])) + ((part[4] + part[5]) + (part[6] + part[7]))) /
        static_cast<double>(kWindow);
    out_[column_].energies.rms = std::sqrt(settle_mean_square(quick, w_));
    open(column_ + 1);
  }

  const double* const* windows_;
  FftGroupBuffer& fft_;
  ColumnRecord* out_;
  const double* hann_;
  std::size_t column_ = 0;
  const double* w_ = nullptr;
  double* in_ = nullptr;
  std::size_t k_ = 0;
  __m256d p0_;
  __m256d p1_;
};

// A band's magnitude sums of the group's four columns, lane j column j's,
// each added in bin order from 0.0 as mean_magnitude does; with feed, two of
// its steps a bin.
template <bool kFeed>
[[gnu::target("avx2"), gnu::always_inline]] inline __m256d band_sums_avx2(const FftGroupBuffer& fft,
                                                                          std::size_t from, std::size_t to,
                                                                          WindowFeed* feed) {
  const fftw_complex* b0 = fft.bins(0);
  const fftw_complex* b1 = fft.bins(1);
  const fftw_complex* b2 = fft.bins(2);
  const fftw_complex* b3 = fft.bins(3);
  __m256d sum = _mm256_setzero_pd();
  for (std::size_t k = from; k < to; ++k) {
    // (re0 im0 re2 im2) and (re1 im1 re3 im3), unpacked to re0 ... re3 and
    // im0 ... im3.
    const __m256d a =
        _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(b0[k])), _mm_loadu_pd(b2[k]), 1);
    const __m256d b =
        _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(b1[k])), _mm_loadu_pd(b3[k]), 1);
    const __m256d re = _mm256_unpacklo_pd(a, b);
    const __m256d im = _mm256_unpackhi_pd(a, b);
    sum = _mm256_add_pd(sum, _mm256_sqrt_pd(_mm256_add_pd(_mm256_mul_pd(re, re), _mm256_mul_pd(im, im))));
    if constexpr (kFeed) {
      feed->step();
      feed->step();
    }
  }
  return sum;
}

template <bool kFeed>
[[gnu::target("avx2"), gnu::always_inline]] inline void band_avx2(const FftGroupBuffer& fft, std::size_t from,
                                                                  std::size_t to, double BandEnergies::*field,
                                                                  ColumnRecord* out, WindowFeed* feed) {
  alignas(32) double sums[kGroup];
  _mm256_store_pd(sums, band_sums_avx2<kFeed>(fft, from, to, feed));
  for (std::size_t j = 0; j < kGroup; ++j)
    out[j].energies.*field = from >= to ? 0.0 : sums[j] / static_cast<double>(to - from);
}

template <bool kFeed>
[[gnu::target("avx2"), gnu::always_inline]] inline void group_bands_avx2(const FftGroupBuffer& fft,
                                                                         const BinBands& bands,
                                                                         ColumnRecord* out,
                                                                         WindowFeed* feed) {
  band_avx2<kFeed>(fft, 1, bands.low_end, &BandEnergies::low, out, feed);
  band_avx2<kFeed>(fft, bands.low_end, bands.mid_end, &BandEnergies::mid, out, feed);
  band_avx2<kFeed>(fft, bands.mid_end, bands.last + 1, &BandEnergies::high, out, feed);
}

// The peaks of columns c0 ... c0 + kGroup - 1, and where their windows start.
[[gnu::target("avx2"), gnu::always_inline]] inline void group_start_avx2(const double* data, std::size_t base,
                                                                         std::size_t n, std::size_t c0,
                                                                         ColumnRecord* out,
                                                                         const double** w) {
  for (std::size_t j = 0; j < kGroup; ++j) {
    column_peaks_avx2(data + ((c0 + j) * kColumn - base), out[j]);
    w[j] = data + (window_start(c0 + j, n) - base);
  }
}

// `groups` groups of columns from c0 (full_group holds for each), as
// analyse_group_body computes each. Group g's windows go into the
// transform's inputs while group g - 1's bins are read from its outputs.
__attribute__((target("avx2"))) void analyse_groups_avx2(const double* data, std::size_t base, std::size_t n,
                                                         std::size_t c0, std::size_t groups,
                                                         const BinBands& bands, FftSet& fft,
                                                         ColumnRecord* out) {
  static_assert(kGroup == 4);
  const double* w[kGroup];
  group_start_avx2(data, base, n, c0, out, w);
  {
    WindowFeed feed(w, fft.group, out);
    feed.drain();
  }
  for (std::size_t g = 1; g < groups; ++g) {
    forward_fft(fft.group);
    group_start_avx2(data, base, n, c0 + g * kGroup, out + g * kGroup, w);
    WindowFeed feed(w, fft.group, out + g * kGroup);
    group_bands_avx2<true>(fft.group, bands, out + (g - 1) * kGroup, &feed);
    feed.drain();
  }
  forward_fft(fft.group);
  group_bands_avx2<false>(fft.group, bands, out + (groups - 1) * kGroup, nullptr);
}

void analyse_groups_baseline(const double* data, std::size_t base, std::size_t n, std::size_t c0,
                             std::size_t groups, const BinBands& bands, FftSet& fft, ColumnRecord* out) {
  for (std::size_t g = 0; g < groups; ++g)
    analyse_group_baseline(data, base, n, c0 + g * kGroup, bands, fft, out + g * kGroup);
}

void analyse_groups(const double* data, std::size_t base, std::size_t n, std::size_t c0, std::size_t groups,
                    const BinBands& bands, FftSet& fft, ColumnRecord* out) {
  static const auto impl = __builtin_cpu_supports("avx2") ? &analyse_groups_avx2 : &analyse_groups_baseline;
  impl(data, base, n, c0, groups, bands, fft, out);
}

// Centred moving averages over prefix sums, read in index order with a ring
// of the prefix sums still needed, so no second series of the length is held.
// The ring's size is a power of two, so that finding a slot is a mask, not a
// division per value. It may start at prefix sum P[from] (the sum of the
// values before `from`, as this class adds them); it then serves the values
// whose window starts there or later, with the same bits as from the start.
template <typename Get>
class RollingBoxMean {
 public:
  RollingBoxMean(std::size_t count, std::size_t radius, Get get, std::size_t from = 0,
                 double sum_before = 0.0)
      : count_(count),
        radius_(radius),
        ring_(std::bit_ceil(std::min(2 * radius + 2, count + 1))),
        mask_(ring_.size() - 1),
        get_(std::move(get)),
        known_(from) {
    ring_[from & mask_] = sum_before;
  }
  double at(std::size_t i) {
    if (radius_ == 0) return get_(i);
    const std::size_t lo = i >= radius_ ? i - radius_ : 0;
    const std::size_t hi = std::min(count_, i + 1 + radius_);
    while (known_ < hi) {
      const double next = ring_[known_ & mask_] + get_(known_);
      ++known_;
      ring_[known_ & mask_] = next;
    }
    return (ring_[hi & mask_] - ring_[lo & mask_]) / static_cast<double>(hi - lo);
  }

 private:
  std::size_t count_;
  std::size_t radius_;
  std::vector<double> ring_;
  std::size_t mask_;
  Get get_;
  std::size_t known_;  // prefix sums P[... known_] are in the ring
};

}  // namespace

std::int8_t peak_byte(double sample) { return saturate<std::int8_t>(std::round(sample * 127.0)); }

std::size_t smoothing_radius(std::uint32_t sample_rate) {
  const double r =
      static_cast<double>(sample_rate) * kSmoothingMs / 1000.0 / static_cast<double>(kColumn) * 0.5;
  return static_cast<std::size_t>(std::floor(std::max(0.0, r)));
}

std::vector<double> box_smooth(std::span<const double> values, std::size_t radius) {
  std::vector<double> out(values.size());
  RollingBoxMean mean(values.size(), radius, [&](std::size_t i) { return values[i]; });
  for (std::size_t i = 0; i < values.size(); ++i) out[i] = mean.at(i);
  return out;
}

Rgb column_colour(double low, double mid, double high, double rms) {
  if (rms < kSilenceRms) return kGrey;
  const double l = low;
  const double m = mid * kMidWeight;
  const double h = high * kHighWeight;
  const double total = (l + m) + h;
  if (total <= 0.0) return kGrey;
  auto channel = [total](double share) {
    const double x = std::clamp(share / total * kColourGain, 0.0, 1.0);
    const double v = 255.0 * std::pow(x, kColourExponent);
    return saturate<std::uint8_t>(std::clamp(std::round(v), 0.0, 255.0));
  };
  return Rgb{channel(l), channel(m), channel(h)};
}

namespace {

// A stretch of the signal, in a buffer that is reused once every block that
// reads it is done, so that the decode does not fault in fresh pages for
// every block.
struct Segment {
  std::unique_ptr<double[]> data;
  std::size_t size = 0;
  std::size_t capacity = 0;
};

class SegmentPool {
 public:
  explicit SegmentPool(std::size_t kept) : kept_(kept) {}
  // A buffer of at least `capacity` doubles, its contents unspecified.
  Segment take(std::size_t capacity) {
    {
      const std::lock_guard lock(mutex_);
      for (auto it = free_.begin(); it != free_.end(); ++it) {
        if (it->capacity < capacity) continue;
        Segment s = std::move(*it);
        free_.erase(it);
        s.size = 0;
        return s;
      }
    }
    Segment s;
    s.data = std::make_unique_for_overwrite<double[]>(capacity);
    s.capacity = capacity;
    return s;
  }
  void give_back(Segment s) {
    if (s.data == nullptr) return;
    const std::lock_guard lock(mutex_);
    if (free_.size() < kept_) free_.push_back(std::move(s));
  }

 private:
  std::size_t kept_;
  std::mutex mutex_;
  std::vector<Segment> free_;
};

// The columns that a stretch of `size` samples from absolute index `at`
// decides on its own: each one's samples and its whole centred window lie
// inside it, so its record is final whatever comes before or after.
struct ColumnSpan {
  std::size_t first = 0;
  std::size_t end = 0;
};

ColumnSpan inside_columns(std::size_t at, std::size_t size) {
  ColumnSpan s;
  // A later column's window starts later: the first whose window starts at
  // `at` or after (at 0, the first column, whose window is moved to 0).
  if (at > 0) s.first = (at + kHalfWindow - kColumn / 2 + kColumn - 1) / kColumn;
  const std::size_t stop = at + size;
  constexpr std::size_t kReach = kHalfWindow + kColumn / 2;  // a centred window's end past its column's start
  std::size_t e = stop >= kReach ? (stop - kReach) / kColumn + 1 : 0;
  e = std::max(e, s.first);
  while (e > s.first && samples_needed(e - 1) > stop) --e;
  while (samples_needed(e) <= stop) ++e;
  s.end = e;
  return s;
}

// Column records, kSlabColumns to an allocation: they live to the end, and
// one small allocation per block would land in the holes the decoder's large
// short-lived buffers leave, so that the next of those no longer fits there
// and the heap grows by one each time. Left unset until written: every
// column is written once, and nothing else need touch the pages first.
constexpr std::size_t kSlabColumns = 64 * 1024;

struct SlabFree {
  void operator()(ColumnRecord* p) const { ::operator delete(p); }
};
using Slab = std::unique_ptr<ColumnRecord[], SlabFree>;

Slab new_slab() {
  static_assert(std::is_trivially_copyable_v<ColumnRecord> && std::is_trivially_destructible_v<ColumnRecord>);
  return Slab(static_cast<ColumnRecord*>(::operator new(kSlabColumns * sizeof(ColumnRecord))));
}

}  // namespace

struct MonoAnalysis::Impl {
  struct Block {
    std::size_t first_col = 0;
    std::size_t count = 0;
    ColumnRecord* out = nullptr;  // `count` records, in one slab
    // The held signal from absolute index `base` on when the block was cut,
    // shared by the blocks cut together; released once computed.
    std::shared_ptr<const Segment> samples;
    std::size_t base = 0;
    std::size_t n = 0;  // signal length the columns are computed against
  };

  std::uint32_t sample_rate;
  AnalysisOptions options;
  BinBands bands;
  std::size_t block_cols;
  bool serial;
  tbb::task_arena arena;
  tbb::task_group group;
  mutable tbb::enumerable_thread_specific<FftSet> buffers;
  FftSet own_buffers;  // the calling thread's, when serial
  // Before `blocks` and `held`: their segments go back to these. The short
  // segments between runs computed ahead have a pool of their own, in steps
  // of kJointStep samples: an allocation of its own for each would land in
  // the holes the decoder's large short-lived buffers leave, so that the
  // next of those no longer fits there and the heap grows by one each time.
  static constexpr std::size_t kJointStep = 8 * 1024;
  SegmentPool pool{kMaxPendingBlocks + 2};
  SegmentPool joints{kMaxPendingSegments + kBatchSegments + 2};

  Segment held;  // signal from absolute index held_base on
  std::size_t held_base = 0;
  std::size_t total = 0;
  std::size_t next_col = 0;
  // The blocks, kBlockSlab to an allocation, for the same reason.
  static constexpr std::size_t kBlockSlab = 1024;
  std::vector<std::unique_ptr<Block[]>> blocks;
  std::size_t blocks_used = 0;                 // of the last allocation
  std::vector<Slab> slabs;                     // column c at slabs[c / kSlabColumns][c % kSlabColumns]
  std::vector<Block*> ready;                   // cut, not yet handed to the pool
  std::size_t ready_cols = 0;                  // ... their columns
  std::atomic<std::size_t> pending{0};         // columns handed to the pool, not yet done
  std::atomic<std::size_t> pending_blocks{0};  // ... their blocks
  bool waited = false;
  // Race checkers do not see into the pool's own hand-offs. Every pool task
  // takes this first and last, and the thread that hands work over takes it
  // before, and again after the pool is done, so that the order of the
  // blocks' writes and reads is plain to them.
  mutable std::mutex handoff;

  Impl(std::uint32_t rate, AnalysisOptions opts)
      : sample_rate(rate),
        options(opts),
        bands(bands_for(rate)),
        block_cols(std::max<std::size_t>(1, opts.block_columns)),
        serial(opts.threads == 1),
        arena(opts.threads == 0 ? tbb::task_arena::automatic : static_cast<int>(std::max(2u, opts.threads))) {
    held = pool.take(held_capacity(0));
  }

  ~Impl() {
    try {
      wait_for_pool();
    } catch (...) {
      // Only reached when finish() was never called (the decode failed); its
      // columns are discarded with it.
    }
  }

  ColumnRecord& rec(std::size_t c) { return slabs[c / kSlabColumns][c % kSlabColumns]; }

  void ensure_slabs(std::size_t cols) {
    while (slabs.size() * kSlabColumns < cols) slabs.push_back(new_slab());
  }

  // What the held signal is sized for: a block's columns and the windows
  // around them, and room for a few decoded frames beyond; in steps of 64 Ki
  // samples, so that the pool's buffers fit each other's uses instead of
  // every large frame leaving a buffer of a size of its own behind.
  std::size_t held_capacity(std::size_t at_least) const {
    constexpr std::size_t kStep = 64 * 1024;
    const std::size_t n = std::max(at_least, block_cols * kColumn + 8 * kWindow);
    return (n + kStep - 1) / kStep * kStep;
  }

  void wait_for_pool() {
    if (waited || serial) return;
    waited = true;
    arena.execute([this] { group.wait(); });
    pass_handoff();
  }

  void pass_handoff() const { const std::lock_guard lock(handoff); }

  // Columns first_col + from ... first_col + to - 1 of a signal of n samples
  // into out[from ... to - 1]; `data` holds the samples from absolute index
  // `base` on.
  void compute(const double* data, std::size_t base, std::size_t n, std::size_t first_col, std::size_t from,
               std::size_t to, ColumnRecord* out, FftSet& fft) const {
    std::size_t i = from;
    while (i < to) {
      std::size_t groups = 0;
      while (to - i >= (groups + 1) * kGroup && full_group(first_col + i + groups * kGroup, n)) ++groups;
      if (groups > 0) {
        analyse_groups(data, base, n, first_col + i, groups, bands, fft, out + i);
        i += groups * kGroup;
      } else {
        out[i] = analyse_column(data, base, n, first_col + i, bands, fft.single);
        ++i;
      }
    }
  }

  void compute(Block& b, std::size_t from, std::size_t to, FftSet& fft) const {
    compute(b.samples->data.get(), b.base, b.n, b.first_col, from, to, b.out, fft);
  }

  void compute_batch(const std::vector<Block*>& batch) {
    if (serial) {
      for (Block* b : batch) compute(*b, 0, b->count, own_buffers);
    } else {
      pass_handoff();
      tbb::parallel_for(std::size_t{0}, batch.size(), [&](std::size_t k) {
        Block& b = *batch[k];
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, b.count, 32),
                          [&](const tbb::blocked_range<std::size_t>& r) {
                            pass_handoff();
                            compute(b, r.begin(), r.end(), buffers.local());
                            pass_handoff();
                          });
      });
      pass_handoff();
    }
    for (Block* b : batch) b->samples.reset();
  }

  // A block of up to `cols` columns from next_col (no further than its
  // slab's end), computed against a signal of n samples, reading `segment`
  // from absolute index `base` on.
  Block& new_block(std::size_t cols, std::size_t n, std::size_t base,
                   const std::shared_ptr<const Segment>& segment) {
    cols = std::min(cols, kSlabColumns - next_col % kSlabColumns);
    ensure_slabs(next_col + cols);
    if (blocks.empty() || blocks_used == kBlockSlab) {
      blocks.push_back(std::make_unique<Block[]>(kBlockSlab));
      blocks_used = 0;
    }
    Block& b = blocks.back()[blocks_used++];
    b.first_col = next_col;
    b.count = cols;
    b.out = &rec(next_col);
    b.n = n;
    b.samples = segment;
    b.base = base;
    next_col += cols;
    return b;
  }

  // The held signal as a segment the pool can read while decoding goes on;
  // its buffer comes back to `pool` when the last block reading it is done.
  std::shared_ptr<const Segment> share(Segment segment, SegmentPool& to) {
    return std::shared_ptr<const Segment>(new Segment(std::move(segment)), [&to](const Segment* s) {
      to.give_back(std::move(*const_cast<Segment*>(s)));
      delete s;
    });
  }
  std::shared_ptr<const Segment> share_held() { return share(std::exchange(held, Segment{}), pool); }

  // Blocks go to the pool a few blocks' worth of columns at a time: each
  // hand-over wakes the idle workers, which spin for a while before they
  // sleep again, and on a busy machine that spinning takes turns from the
  // decoding thread. The short blocks between runs computed ahead each hold
  // a segment of their own, so they go a few more at a time, not a full
  // block's worth of columns.
  void dispatch(Block& b) {
    ready.push_back(&b);
    ready_cols += b.count;
    if (ready_cols >= kBatchBlocks * block_cols || ready.size() >= kBatchSegments) flush();
  }

  void flush() {
    if (ready.empty()) return;
    std::vector<Block*> batch = std::exchange(ready, {});
    ready.reserve(kBatchSegments);
    const std::size_t cols = std::exchange(ready_cols, 0);
    if (serial) {
      compute_batch(batch);
      return;
    }
    if (pending.load() >= kMaxPendingBlocks * block_cols || pending_blocks.load() >= kMaxPendingSegments) {
      arena.execute([&] { compute_batch(batch); });
      return;
    }
    const std::size_t count = batch.size();
    pending.fetch_add(cols);
    pending_blocks.fetch_add(count);
    pass_handoff();
    arena.execute([&] {
      group.run([this, cols, count, batch = std::move(batch)] {
        pass_handoff();
        compute_batch(batch);
        pending.fetch_sub(cols);
        pending_blocks.fetch_sub(count);
        pass_handoff();
      });
    });
  }

  // Where the held signal may start: a later full column's window starts at
  // or after next_col's, and a window at the end of the signal at most
  // kWindow before its end.
  std::size_t keep_from() const {
    const std::size_t s = next_col * kColumn;
    return std::max(held_base,
                    std::min(s >= kHalfWindow ? s - kHalfWindow : 0, total >= kWindow ? total - kWindow : 0));
  }

  // Holds on to what a column still to come can read.
  void keep_tail(const Segment& segment) {
    const std::size_t keep = keep_from();
    const std::size_t from = keep - held_base;
    const std::size_t count = segment.size - from;
    held = pool.take(held_capacity(count));
    std::copy_n(segment.data.get() + from, count, held.data.get());
    held.size = count;
    held_base = keep;
  }

  // Room for n more samples at the end of the held signal.
  std::span<double> prepare(std::size_t n) {
    if (held.capacity - held.size < n) {
      Segment bigger = pool.take(held_capacity(held.size + n));
      std::copy_n(held.data.get(), held.size, bigger.data.get());
      bigger.size = held.size;
      pool.give_back(std::move(held));
      held = std::move(bigger);
    }
    return {held.data.get() + held.size, n};
  }

  void commit(std::size_t n) {
    held.size += n;
    total += n;
    if (samples_needed(next_col + block_cols - 1) > total) return;
    // Cut every block whose columns are final; they share one segment, and
    // only the overlap with the columns to come is copied back.
    const auto segment = share_held();
    while (samples_needed(next_col + block_cols - 1) <= total)
      dispatch(new_block(block_cols, total, held_base, segment));
    keep_tail(*segment);
  }

  void append(std::span<const double> samples) {
    std::copy(samples.begin(), samples.end(), prepare(samples.size()).begin());
    commit(samples.size());
  }

  void analyse_inside(std::span<const double> samples, std::size_t at, std::vector<ColumnRecord>& out) const {
    out.clear();
    if (serial) return;  // nothing but the calling thread computes: append_analysed appends
    const ColumnSpan s = inside_columns(at, samples.size());
    out.resize(s.end - s.first);
    if (!out.empty())
      compute(samples.data(), at, at + samples.size(), s.first, 0, out.size(), out.data(), buffers.local());
  }

  // The samples whose inside columns are already computed: only the columns
  // before them need the held signal, and only the stretch after them is
  // held on to, so the bulk of the samples is neither copied nor computed
  // here.
  void append_analysed(std::span<const double> samples, std::size_t at, std::span<const ColumnRecord> cols) {
    const ColumnSpan s = inside_columns(at, samples.size());
    if (at != total || s.end <= s.first || cols.size() != s.end - s.first || next_col > s.first) {
      append(samples);
      return;
    }
    // The columns before the first inside one read the held signal and the
    // start of the samples: a small segment of their own.
    const std::size_t head = s.first > 0 ? samples_needed(s.first - 1) - at : 0;
    if (next_col < s.first) {
      const std::size_t size = held.size + head;
      Segment joined = joints.take((size + kJointStep - 1) / kJointStep * kJointStep);
      std::copy_n(held.data.get(), held.size, joined.data.get());
      std::copy_n(samples.data(), head, joined.data.get() + held.size);
      joined.size = size;
      const auto segment = share(std::move(joined), joints);
      while (next_col < s.first) dispatch(new_block(s.first - next_col, at + head, held_base, segment));
    }
    ensure_slabs(s.end);
    for (std::size_t c = s.first; c < s.end; ++c) rec(c) = cols[c - s.first];
    next_col = s.end;
    total = at + samples.size();
    // The held signal is again what a column still to come can read: the
    // samples' end.
    const std::size_t keep = std::max(at, keep_from());
    const std::size_t count = total - keep;
    if (held.capacity < count) {
      pool.give_back(std::move(held));
      held = pool.take(held_capacity(count));
    }
    std::copy_n(samples.data() + (keep - at), count, held.data.get());
    held.size = count;
    held_base = keep;
  }

  // Columns per stretch of the smoothing and colours that one task runs.
  std::size_t stretch_columns() const { return 4 * block_cols; }

  WaveformData finish() {
    const std::size_t n = total;
    const std::size_t count = (n + kColumn - 1) / kColumn;
    std::vector<Block*> tail;
    {
      const auto segment = share_held();
      while (next_col < count) tail.push_back(&new_block(count - next_col, n, held_base, segment));
    }
    for (Block* b : tail) dispatch(*b);
    flush();
    wait_for_pool();

    WaveformData out;
    out.sample_rate = sample_rate;
    out.samples_per_column = kSamplesPerColumn;
    out.column_count = static_cast<std::uint32_t>(count);
    out.peaks.resize(2 * count);
    out.colors.resize(count);
    if (count == 0) return out;
    // The smoothing's prefix sums run in column order, once; each stretch of
    // columns then starts from the sum where its first window starts and
    // adds on in the same order, so that every sum has the same bits as in
    // one pass, and the stretches run side by side.
    const std::size_t r = smoothing_radius(sample_rate);
    const std::size_t span = stretch_columns();
    const std::size_t stretches = (count + span - 1) / span;
    auto window_from = [&](std::size_t k) {
      const std::size_t a = k * span;
      return a >= r ? a - r : 0;
    };
    struct Sums {
      double low, mid, high;
    };
    std::vector<Sums> starts(stretches);
    {
      double low = 0.0, mid = 0.0, high = 0.0;
      std::size_t k = 0;
      for (std::size_t c = 0; k < stretches; ++c) {
        while (k < stretches && window_from(k) == c) starts[k++] = {low, mid, high};
        if (k == stretches) break;
        const BandEnergies& e = rec(c).energies;
        low += e.low;
        mid += e.mid;
        high += e.high;
      }
    }
    // Each colour depends on its own column and its smoothed values alone.
    auto stretch = [&](std::size_t k) {
      const std::size_t from = window_from(k);
      RollingBoxMean low(
          count, r, [&](std::size_t i) { return rec(i).energies.low; }, from, starts[k].low);
      RollingBoxMean mid(
          count, r, [&](std::size_t i) { return rec(i).energies.mid; }, from, starts[k].mid);
      RollingBoxMean high(
          count, r, [&](std::size_t i) { return rec(i).energies.high; }, from, starts[k].high);
      for (std::size_t i = k * span, end = std::min(count, i + span); i < end; ++i) {
        const ColumnRecord& c = rec(i);
        out.peaks[2 * i] = c.min;
        out.peaks[2 * i + 1] = c.max;
        const double l = low.at(i), m = mid.at(i), h = high.at(i);
        out.colors[i] = column_colour(l, m, h, c.energies.rms);
      }
    };
    if (serial) {
      for (std::size_t k = 0; k < stretches; ++k) stretch(k);
    } else {
      pass_handoff();
      arena.execute([&] {
        tbb::parallel_for(std::size_t{0}, stretches, [&](std::size_t k) {
          pass_handoff();
          stretch(k);
          pass_handoff();
        });
      });
      pass_handoff();
    }
    blocks.clear();
    slabs.clear();
    return out;
  }
};

MonoAnalysis::MonoAnalysis(std::uint32_t sample_rate, AnalysisOptions options)
    : impl_(std::make_unique<Impl>(sample_rate, options)) {}
MonoAnalysis::~MonoAnalysis() = default;
void MonoAnalysis::append(std::span<const double> samples) { impl_->append(samples); }
std::span<double> MonoAnalysis::prepare(std::size_t n) { return impl_->prepare(n); }
void MonoAnalysis::commit(std::size_t n) { impl_->commit(n); }
std::size_t MonoAnalysis::sample_count() const { return impl_->total; }
void MonoAnalysis::analyse_inside(std::span<const double> samples, std::size_t at,
                                  std::vector<ColumnRecord>& out) const {
  impl_->analyse_inside(samples, at, out);
}
void MonoAnalysis::append_analysed(std::span<const double> samples, std::size_t at,
                                   std::span<const ColumnRecord> columns) {
  impl_->append_analysed(samples, at, columns);
}

WaveformData MonoAnalysis::finish() { return impl_->finish(); }

WaveformData build_waveform_data(std::span<const double> mono, std::uint32_t sample_rate,
                                 const AnalysisOptions& options) {
  MonoAnalysis analysis(sample_rate, options);
  analysis.append(mono);
  return analysis.finish();
}

}  // namespace waveform
