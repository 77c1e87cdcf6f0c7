#pragma once
// Test audio made at run time: a private folder per test process, files made
// by the command-line encoders (sox, lame, flac, ffmpeg), and a WAV writer
// for signals whose every sample the test must know.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace waveform_test {

// The process's scratch folder, removed at exit.
const std::filesystem::path& scratch_dir();

// Runs a shell command line made by the test itself (never from input);
// fails the test when it exits non-zero.
void run(const std::string& command);

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& p);
void write_bytes(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes);

// A 32-bit float WAV of interleaved frames.
std::vector<std::uint8_t> float_wav(const std::vector<float>& interleaved, unsigned channels,
                                    std::uint32_t rate);

// A file made from a source WAV: `src` converted into the named format
// ("wav", "flac", "aiff", "mp3", "m4a", "aac", "ogg", "webm"), cached by name.
std::filesystem::path encode(const std::filesystem::path& src, const std::string& format);

// A mono 16-bit WAV of `seconds` of sox's synth expression, e.g. "sine 1000".
std::filesystem::path sox_signal(const std::string& name, const std::string& synth, std::uint32_t rate,
                                 double seconds, double volume);

}  // namespace waveform_test
