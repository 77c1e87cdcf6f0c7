#pragma once
// The process's one FFTW plan for the waveform analysis: a 1024-point forward
// complex transform in double precision, run in place.
//
// FFTW's planner is not thread-safe, so every planner call in the process
// holds fftw_planner_mutex(); the plan is made once, with FFTW_ESTIMATE on
// fftw_malloc buffers, and executed through fftw_execute_dft, which is
// thread-safe on buffers of the same alignment (every FftBuffer).

#include <fftw3.h>

#include <mutex>

namespace waveform {

inline constexpr int kFftSize = 1024;

std::mutex& fftw_planner_mutex();

// One in-place transform buffer of kFftSize complex values, from fftw_malloc.
class FftBuffer {
 public:
  FftBuffer();
  ~FftBuffer();
  FftBuffer(const FftBuffer&) = delete;
  FftBuffer& operator=(const FftBuffer&) = delete;
  fftw_complex* data() { return data_; }

 private:
  fftw_complex* data_;
};

// Runs the shared plan in place on `buffer`; callable from any thread.
void forward_fft(FftBuffer& buffer);

}  // namespace waveform
