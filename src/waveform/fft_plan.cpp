#include "waveform/fft_plan.h"

#include <new>

namespace waveform {

std::mutex& fftw_planner_mutex() {
  static std::mutex m;
  return m;
}

FftBuffer::FftBuffer() : data_(static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * kFftSize))) {
  if (data_ == nullptr) throw std::bad_alloc();
  for (int i = 0; i < kFftSize; ++i) data_[i][0] = data_[i][1] = 0.0;
}

FftBuffer::~FftBuffer() { fftw_free(data_); }

namespace {

fftw_plan make_plan() {
  std::lock_guard lock(fftw_planner_mutex());
  // Planned on a buffer of its own; FFTW_ESTIMATE leaves the contents alone,
  // and the buffer lives as long as the plan.
  static FftBuffer planning_buffer;
  fftw_plan plan =
      fftw_plan_dft_1d(kFftSize, planning_buffer.data(), planning_buffer.data(), FFTW_FORWARD, FFTW_ESTIMATE);
  if (plan == nullptr) throw std::bad_alloc();
  return plan;
}

}  // namespace

void forward_fft(FftBuffer& buffer) {
  static const fftw_plan plan = make_plan();
  fftw_execute_dft(plan, buffer.data(), buffer.data());
}

}  // namespace waveform
