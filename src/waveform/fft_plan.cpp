#include "waveform/fft_plan.h"

#include <new>

namespace waveform {

std::mutex& fftw_planner_mutex() {
  static std::mutex m;
  return m;
}

FftBuffer::FftBuffer()
    : in_(static_cast<double*>(fftw_malloc(sizeof(double) * kFftSize))),
      out_(static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * kFftBins))) {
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

namespace {

fftw_plan make_group_plan() {
  std::lock_guard lock(fftw_planner_mutex());
  static FftGroupBuffer planning_buffer;
  int n = kFftSize;
  fftw_plan plan = fftw_plan_many_dft_r2c(1, &n, kFftGroup, planning_buffer.input(0), nullptr, 1, kFftSize,
                                          planning_buffer.bins(0), nullptr, 1, kFftBins, FFTW_ESTIMATE);
  if (plan == nullptr) throw std::bad_alloc();
  return plan;
}

fftw_plan make_plan() {
  std::lock_guard lock(fftw_planner_mutex());
  // Planned on a buffer of its own; FFTW_ESTIMATE leaves the contents alone,
  // and the buffer lives as long as the plan.
  static FftBuffer planning_buffer;
  fftw_plan plan =
      fftw_plan_dft_r2c_1d(kFftSize, planning_buffer.input(), planning_buffer.bins(), FFTW_ESTIMATE);
  if (plan == nullptr) throw std::bad_alloc();
  return plan;
}

}  // namespace

void forward_fft(FftBuffer& buffer) {
  static const fftw_plan plan = make_plan();
  fftw_execute_dft_r2c(plan, buffer.input(), buffer.bins());
}

void forward_fft(FftGroupBuffer& buffer) {
  static const fftw_plan plan = make_group_plan();
  fftw_execute_dft_r2c(plan, buffer.input(0), buffer.bins(0));
}

}  // namespace waveform
