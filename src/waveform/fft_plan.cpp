/*
 * Builds FFTW's single and group plans and runs forward transforms through them. The first
 * forward_fft call makes both plans through process_plans(): make_fft_plans tries the wisdom, has
 * same_bits compare the pair, and otherwise plans both with FFTW_ESTIMATE. Planning runs on static
 * buffers under the planner mutex; later transforms execute the stored plans on the caller's
 * buffers without that lock.
 */
#include "waveform/fft_plan.h"

#include <cstdint>
#include <cstring>
#include <new>

#include "waveform/fft_plans.h"

namespace waveform {

std::mutex& fftw_planner_mutex() {
  static std::mutex m;
  return m;
}

FftBuffer::FftBuffer()
    : in_(static_cast<double*>(fftw_malloc(sizeof(double) * kFftSize))),
      out_(static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * kFftBins))) {
  // No destructor runs when a constructor throws, so the allocation that did succeed has to be
  // freed here.
  if (in_ == nullptr || out_ == nullptr) {
    fftw_free(in_);
    fftw_free(out_);
    throw std::bad_alloc();
  }
  for (int i = 0; i < kFftSize; ++i) in_[i] = 0.0;
  for (int i = 0; i < kFftBins; ++i) out_[i][0] = out_[i][1] = 0.0;
}

FftBuffer::~FftBuffer() {
  fftw_free(in_);
  fftw_free(out_);
}

FftGroupBuffer::FftGroupBuffer()
    : in_(static_cast<double*>(fftw_malloc(sizeof(double) * kFftSize * kFftGroup))),
      out_(static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * kFftBins * kFftGroup))) {
  if (in_ == nullptr || out_ == nullptr) {
    fftw_free(in_);
    fftw_free(out_);
    throw std::bad_alloc();
  }
  for (int i = 0; i < kFftSize * kFftGroup; ++i) in_[i] = 0.0;
  for (int i = 0; i < kFftBins * kFftGroup; ++i) out_[i][0] = out_[i][1] = 0.0;
}

FftGroupBuffer::~FftGroupBuffer() {
  fftw_free(in_);
  fftw_free(out_);
}

fftw_plan plan_group_fft(unsigned flags) {
  static FftGroupBuffer planning_buffer;
  int n = kFftSize;
  // Stride 1 with distances kFftSize and kFftBins must match FftGroupBuffer::input(j) and bins(j):
  // transform 2 reads from real 2048 and writes from bin 1026.
  return fftw_plan_many_dft_r2c(1, &n, kFftGroup, planning_buffer.input(0), nullptr, 1, kFftSize,
                                planning_buffer.bins(0), nullptr, 1, kFftBins, flags);
}

fftw_plan plan_single_fft(unsigned flags) {
  static FftBuffer planning_buffer;
  return fftw_plan_dft_r2c_1d(kFftSize, planning_buffer.input(), planning_buffer.bins(), flags);
}

bool same_bits(const FftPlans& plans) {
  FftGroupBuffer group;
  FftBuffer single;
  // A fixed pseudo-random signal in [-1, 1): every bin carries all the
  // arithmetic of both plans.
  std::uint64_t x = 0x9e3779b97f4a7c15;
  for (int i = 0; i < kFftSize * kFftGroup; ++i) {
    x = x * 6364136223846793005 + 1442695040888963407;
    // The arithmetic shift keeps 53 signed bits, which a double holds exactly; the lowest value,
    // -2^52, scales to -1.
    group.input(0)[i] = static_cast<double>(static_cast<std::int64_t>(x) >> 11) * 0x1p-52;
  }
  fftw_execute_dft_r2c(plans.group, group.input(0), group.bins(0));
  for (int j = 0; j < kFftGroup; ++j) {
    // The group transform leaves its input intact, so the same samples can be replayed here, from
    // a buffer with the alignment the single plan was made for.
    std::memcpy(single.input(), group.input(j), sizeof(double) * kFftSize);
    fftw_execute_dft_r2c(plans.single, single.input(), single.bins());
    // Comparing bytes is stricter than ==: 0.0 and -0.0 count as different.
    if (std::memcmp(single.bins(), group.bins(j), sizeof(fftw_complex) * kFftBins) != 0) return false;
  }
  return true;
}

namespace {

// The caller holds fftw_planner_mutex().
void release(FftPlans& plans) {
  if (plans.single != nullptr) fftw_destroy_plan(plans.single);
  if (plans.group != nullptr) fftw_destroy_plan(plans.group);
  // Clearing the handles makes a second release harmless.
  plans = FftPlans{};
}

}  // namespace

void destroy_fft_plans(FftPlans& plans) {
  // The mutex is not recursive, so make_fft_plans, which already holds it, calls release()
  // directly.
  const std::lock_guard lock(fftw_planner_mutex());
  release(plans);
}

FftPlans make_fft_plans(const char* wisdom) {
  FftPlans plans;
  const std::lock_guard lock(fftw_planner_mutex());
  // Wisdom is the process's: what is imported here is forgotten once the
  // plans are made, so that a plan made later with FFTW_ESTIMATE (the
  // fallback below, or anyone else's) does not take it up.
  if (fftw_import_wisdom_from_string(wisdom) != 0) {
    plans.single = plan_single_fft(kFftWisdomFlags | FFTW_WISDOM_ONLY);
    plans.group = plan_group_fft(kFftWisdomFlags | FFTW_WISDOM_ONLY);
    // The null checks come first because same_bits executes both plans.
    plans.from_wisdom = plans.single != nullptr && plans.group != nullptr && same_bits(plans);
  }
  fftw_forget_wisdom();
  if (!plans.from_wisdom) {
    // One plan may exist without the other, or both may exist and disagree; either way the pair is
    // replaced together.
    release(plans);
    // FFTW_ESTIMATE plans the group as a loop over the single transform's
    // plan, so each column gets the same arithmetic.
    plans.single = plan_single_fft(FFTW_ESTIMATE);
    plans.group = plan_group_fft(FFTW_ESTIMATE);
    // Planning itself accumulates wisdom, so it is forgotten again.
    fftw_forget_wisdom();
  }
  if (plans.single == nullptr || plans.group == nullptr) {
    release(plans);
    throw std::bad_alloc();
  }
  return plans;
}

namespace {

const FftPlans& process_plans() {
  // Concurrent first callers wait for one initialisation, and a throw lets the next call retry. It
  // takes the planner mutex, so a thread holding that mutex must not make the first forward_fft
  // call.
  static const FftPlans plans = make_fft_plans(kFftWisdom);
  return plans;
}

}  // namespace

void forward_fft(FftBuffer& buffer) {
  fftw_execute_dft_r2c(process_plans().single, buffer.input(), buffer.bins());
}

void forward_fft(FftGroupBuffer& buffer) {
  fftw_execute_dft_r2c(process_plans().group, buffer.input(0), buffer.bins(0));
}

}  // namespace waveform
