#pragma once
// The analysis stage of the waveform: a mono signal cut into columns of 124
// samples, each with a signed 8-bit min/max peak pair and an RGB colour from
// the FFT band energies around it (bass red, mids green, highs blue).
//
// MonoAnalysis takes the signal as it is decoded: a column is computed as soon
// as every sample of its analysis window is in, in blocks handed to the TBB
// pool (or, for a run decoded on the pool, on the thread that mixed it), so
// the analysis overlaps the decode and only a bounded tail of the signal is
// held. Every column is computed on its own into its own slot; the smoothing
// sums run in column order afterwards, and the colours in stretches that each
// start from the sum where their first window starts, so the bytes do not
// depend on the thread count or on where block and run boundaries fall.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "waveform/waveform_data.h"

namespace waveform {

struct BandEnergies {
  double low = 0;   // mean FFT magnitude of the bins below 250 Hz
  double mid = 0;   // ... from 250 Hz up to (not including) 2500 Hz
  double high = 0;  // ... from 2500 Hz up to and including 16000 Hz
  double rms = 0;   // root mean square of the column's analysis window
};

struct ColumnRecord {
  std::int8_t min = 0;
  std::int8_t max = 0;
  BandEnergies energies;
};

struct AnalysisOptions {
  // Threads that evaluate columns: 0 = the pool's default (one per core);
  // 1 = the calling thread alone.
  unsigned threads = 0;
  // Columns per block handed to the pool. Any value gives the same bytes.
  std::size_t block_columns = 1024;
};

// Centred moving average of radius r, the window cut at both ends.
std::vector<double> box_smooth(std::span<const double> values, std::size_t radius);
// Smoothing radius in columns for a sample rate (120 ms span).
std::size_t smoothing_radius(std::uint32_t sample_rate);
// Colour of a column from its smoothed band values and its own window RMS.
Rgb column_colour(double low, double mid, double high, double rms);
// A sample as a peak byte: × 127, rounded half away from zero, clamped; NaN gives 0.
std::int8_t peak_byte(double sample);

// Streaming analysis of one mono signal. Not thread-safe: one thread appends
// and finishes; the pool works behind it.
class MonoAnalysis {
 public:
  MonoAnalysis(std::uint32_t sample_rate, AnalysisOptions options = {});
  ~MonoAnalysis();
  MonoAnalysis(const MonoAnalysis&) = delete;
  MonoAnalysis& operator=(const MonoAnalysis&) = delete;

  void append(std::span<const double> samples);
  // The same without a copy: room for n samples at the end of the signal
  // (its contents unspecified), then how many of them were written.
  std::span<double> prepare(std::size_t n);
  void commit(std::size_t n);
  std::size_t sample_count() const;
  // For a decoder that mixes pieces of the signal on many threads, so that
  // each piece's columns are computed where it was mixed. analyse_inside may
  // run on any thread, beside any call but finish(): the records of the
  // columns that `samples` decide alone (each one's samples and its whole
  // window inside them) were they the signal from absolute index `at` on;
  // nothing when the analysis runs on the calling thread alone.
  // append_analysed then appends the samples with those records: taken as
  // they are when `at` is sample_count(), else the samples are analysed as
  // append() does.
  void analyse_inside(std::span<const double> samples, std::size_t at, std::vector<ColumnRecord>& out) const;
  void append_analysed(std::span<const double> samples, std::size_t at,
                       std::span<const ColumnRecord> columns);
  // Waits for the pool, computes the last columns, smooths and colours.
  WaveformData finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The whole analysis of a mono signal held in memory.
WaveformData build_waveform_data(std::span<const double> mono, std::uint32_t sample_rate,
                                 const AnalysisOptions& options = {});

}  // namespace waveform
