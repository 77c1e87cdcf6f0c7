#pragma once
// The process's FFTW plans for the waveform analysis: the 1024-point
// forward transform in double precision, of a real window (the imaginary
// parts are all zero), so FFTW's real-input form computes the same spectrum
// at half the cost; bins 0 ... 512 are kept.
//
// FFTW's planner is not thread-safe, so every planner call in the process
// holds fftw_planner_mutex(); each plan is made once, on fftw_malloc buffers,
// and executed through fftw_execute_dft_r2c, which is thread-safe on buffers
// of the same alignment (every FftBuffer).
//
// Columns analysed four at a time go through one plan of four transforms
// (FftGroupBuffer), the others through the single transform's plan; both
// split the transform alike, so each column gets the same arithmetic and the
// bins are the same bits, and the group takes about as long as four single
// ones, in one call.
//
// The plans are FFTW's timed planner's choice (about a tenth faster than
// FFTW_ESTIMATE's), but not chosen at run time: that choice depends on the
// machine's timing, and so would the last bits of the bins, where the
// waveform's bytes must be the same on every run. The choice is shipped as
// FFTW wisdom (fft_wisdom.cpp, made by tools/fft-wisdom), from which FFTW
// rebuilds exactly those plans or none; with another FFTW build or a
// processor without the wisdom's codelets, both plans are FFTW_ESTIMATE's
// (see fft_plans.h). The other layouts FFTW offers (split or in-place
// output, half-complex, transforms interleaved) are either these same plans
// or other arithmetic, and none of them is faster.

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

inline constexpr int kFftGroup = 4;

// kFftGroup transforms' buffers, each input kFftSize reals after the one
// before and each output kFftBins bins after the one before, zeroed.
class FftGroupBuffer {
 public:
  FftGroupBuffer();
  ~FftGroupBuffer();
  FftGroupBuffer(const FftGroupBuffer&) = delete;
  FftGroupBuffer& operator=(const FftGroupBuffer&) = delete;
  double* input(int j) { return in_ + j * kFftSize; }
  const fftw_complex* bins(int j) const { return out_ + j * kFftBins; }
  fftw_complex* bins(int j) { return out_ + j * kFftBins; }

 private:
  double* in_;
  fftw_complex* out_;
};

// Transforms the kFftGroup inputs into their bins, each to the same bits as
// forward_fft on it alone; callable from any thread.
void forward_fft(FftGroupBuffer& buffer);

}  // namespace waveform
