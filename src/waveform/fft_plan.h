#pragma once
// The process's one FFTW plan for the waveform analysis: the 1024-point
// forward transform in double precision, of a real window (the imaginary
// parts are all zero), so FFTW's real-input form computes the same spectrum
// at half the cost; bins 0 ... 512 are kept.
//
// FFTW's planner is not thread-safe, so every planner call in the process
// holds fftw_planner_mutex(); the plan is made once, with FFTW_ESTIMATE on
// fftw_malloc buffers, and executed through fftw_execute_dft_r2c, which is
// thread-safe on buffers of the same alignment (every FftBuffer).

#include <fftw3.h>

#include <mutex>

namespace waveform {

inline constexpr int kFftSize = 1024;

std::mutex& fftw_planner_mutex();

inline constexpr int kFftBins = kFftSize / 2 + 1;

// One worker's transform buffers, from fftw_malloc: kFftSize real inputs and
// kFftBins complex outputs, zeroed.
class FftBuffer {
 public:
  FftBuffer();
  ~FftBuffer();
  FftBuffer(const FftBuffer&) = delete;
  FftBuffer& operator=(const FftBuffer&) = delete;
  double* input() { return in_; }
  const fftw_complex* bins() const { return out_; }
  fftw_complex* bins() { return out_; }

 private:
  double* in_;
  fftw_complex* out_;
};

// Transforms buffer.input() into buffer.bins(); callable from any thread.
void forward_fft(FftBuffer& buffer);

}  // namespace waveform
