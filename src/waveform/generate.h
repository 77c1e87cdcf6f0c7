#pragma once
// generate_from_bytes: one whole audio file, held in memory, to the bridge's
// coloured waveform of the track.
//
// Synchronous and CPU-bound: call it off the asynchronous runtime's threads
// (the blocking pool, or a thread of its own). The calling thread reads the
// file; the columns are computed on the TBB pool while it does, and where
// runs of packets are decoded there, beside each run's decoding.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "waveform/analysis.h"
#include "waveform/waveform_data.h"

namespace waveform {

struct GenerateOptions {
  AnalysisOptions analysis;
  // Runs on the decoding thread, with IN_DECODER set, once per piece of
  // decoded samples handed over (a buffer, up to 16 Ki samples of a large
  // one, or a run decoded on the pool). An exception it throws is handled as a fault of the decoder,
  // which lets tests reach the "audio decoder crashed" result.
  std::function<void()> inside_decoder;
};

// The waveform of the file, or one of the texts "probe error: {}", "no
// default track", "not an audio track", "unknown sample rate", "codec
// error: {}", "no audio samples decoded", "audio decoder crashed on
// \"{file name}\": {message}". Logs one timing line on success. The file
// name is used only for its extension and in the crash text.
std::expected<WaveformData, std::string> generate_from_bytes(std::span<const std::uint8_t> bytes,
                                                             std::string_view file_name,
                                                             const GenerateOptions& options = {});

// A duration in its largest whole unit with the fraction's trailing zeros
// dropped and the unit glued on: 2.413s, 812.5ms, 950µs, 12ns.
std::string format_duration(std::chrono::nanoseconds d);

}  // namespace waveform
