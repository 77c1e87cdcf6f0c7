#pragma once
// Decodes one audio file held in memory with FFmpeg and mixes it to mono.
//
// The decoder opens nothing but the given bytes: they are read through a
// custom AVIOContext (not copied), only the audio demuxers listed in
// kAudioDemuxers may read them, the protocol whitelist is empty and every
// request to open a further URL (playlists, references to other files) is
// refused. The file name is used only for its extension, as the probe's hint.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace waveform {

// FFmpeg demuxer names the decoder accepts.
inline constexpr const char* kAudioDemuxers = "mp3,wav,aiff,flac,mov,aac,ogg,matroska";

// The most mono samples one file is analysed for (about 3 h 23 min at
// 44.1 kHz): a small, highly compressed file cannot make the analysis hold
// an unbounded number of columns. Decoding stops there.
inline constexpr std::size_t kMaxAnalysedSamples = std::size_t{1} << 29;

// The extension of the last path component (text after its last dot), or
// empty when it has none.
std::string_view file_extension(std::string_view file_name);

class AudioDecoder {
 public:
  // Probes the container, takes its audio track and opens a decoder for it.
  // Errors are the analysis' texts: "probe error: {}", "no default track",
  // "not an audio track", "unknown sample rate", "codec error: {}".
  static std::expected<std::unique_ptr<AudioDecoder>, std::string> open(std::span<const std::uint8_t> bytes,
                                                                        std::string_view file_name);
  ~AudioDecoder();
  AudioDecoder(const AudioDecoder&) = delete;
  AudioDecoder& operator=(const AudioDecoder&) = delete;

  std::uint32_t sample_rate() const;
  // The track's channel count (2 when the track states no layout).
  unsigned channels() const;

  // Decodes every packet of the track to its end and calls on_mono with each
  // decoded buffer mixed to mono, frame by frame: the frame's first
  // min(track, buffer) channels summed in channel order and divided by the
  // track's channel count, so a buffer with fewer channels stays in step.
  // A malformed packet is skipped; any other read or decode error ends the
  // stream early. Stops after `max_samples` mono samples.
  // Returns the number of mono samples delivered.
  std::size_t decode(const std::function<void(std::span<const double>)>& on_mono,
                     std::size_t max_samples = kMaxAnalysedSamples);

 private:
  struct Impl;
  explicit AudioDecoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace waveform
