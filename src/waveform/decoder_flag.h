#pragma once
// Per-thread flag: true while this thread decodes an audio file.
//
// The application's fatal-error hook reads it on the faulting thread, so a
// fault inside the audio decoder is reported as a skipped file, not a crash.
// Only the decoding thread sets and clears it, through DecoderFlagGuard.

namespace waveform {

inline thread_local bool IN_DECODER = false;

// Sets IN_DECODER for its lifetime; clears it on every way out, exceptions included.
class DecoderFlagGuard {
 public:
  DecoderFlagGuard() { IN_DECODER = true; }
  ~DecoderFlagGuard() { IN_DECODER = false; }
  DecoderFlagGuard(const DecoderFlagGuard&) = delete;
  DecoderFlagGuard& operator=(const DecoderFlagGuard&) = delete;
};

}  // namespace waveform
