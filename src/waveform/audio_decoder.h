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
#include <vector>

#include "waveform/analysis.h"
#include "waveform/waveform_data.h"

namespace waveform {

// FFmpeg demuxer names the decoder accepts.
inline constexpr const char* kAudioDemuxers = "mp3,wav,aiff,flac,mov,aac,ogg,matroska";

// The longest stretch of one file that is analysed: a small, highly
// compressed file cannot make the analysis hold an unbounded number of
// columns. Decoding stops there, whatever the sample rate.
inline constexpr std::uint64_t kMaxAnalysedSeconds = 10 * 3600;

// The highest sample rate whose ten hours are analysed in full; above it a
// track is analysed for correspondingly less time. It bounds every analysis,
// and so every cache file (kMaxWaveformBytes), whatever rate a file claims.
inline constexpr std::uint64_t kMaxFullRate = kMaxSampleRate;
static_assert(kMaxAnalysedSeconds == kMaxTrackSeconds);
inline constexpr std::size_t kMaxAnalysedSamples = kMaxAnalysedSeconds * kMaxFullRate;

// The mono samples kMaxAnalysedSeconds hold at a sample rate, at most
// kMaxAnalysedSamples.
std::size_t max_analysed_samples(std::uint32_t sample_rate);

// The extension of the last path component (text after its last dot), or
// empty when it has none.
std::string_view file_extension(std::string_view file_name);

// Where decoded mono samples go: the decoder asks for room, writes the
// samples there and hands over how many it wrote, so that they land where
// they are kept without a copy.
class MonoSink {
 public:
  // Room for n samples; its contents are unspecified until written.
  virtual std::span<double> prepare(std::size_t n) = 0;
  // The first n samples of the room last prepared are decoded samples.
  virtual void commit(std::size_t n) = 0;
  // A sink that analyses the signal may compute a run's columns on the
  // thread that mixed the run, before the run's turn: analyse_run gets the
  // run and the absolute index it is expected to start at (on any thread of
  // the pool, beside the sink's other calls), and commit_run takes the run
  // when it is the next in the stream, with what analyse_run gave and the
  // index that was for, which need not be where the run lands. Unless
  // overridden, nothing is computed ahead and the run is committed as
  // prepared samples.
  virtual void analyse_run(std::span<const double> samples, std::size_t at,
                           std::vector<ColumnRecord>& columns) const;
  virtual void commit_run(std::span<const double> samples, std::size_t at,
                          std::span<const ColumnRecord> columns);

 protected:
  ~MonoSink() = default;
};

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

  // Decodes every packet of the track to its end and calls on_mono with the
  // decoded buffers mixed to mono, in stream order (a frame at a time on one
  // thread, in pieces of runs decoded on the pool): each frame's first
  // min(track, buffer) channels summed in channel order and divided by the
  // track's channel count, so a buffer with fewer channels stays in step.
  // A malformed packet is skipped; any other read or decode error ends the
  // stream early. Stops after max_analysed_samples(sample_rate()) mono
  // samples, or after `max_samples`. Returns the number delivered.
  std::size_t decode(MonoSink& sink);
  std::size_t decode(MonoSink& sink, std::size_t max_samples);
  std::size_t decode(const std::function<void(std::span<const double>)>& on_mono);
  std::size_t decode(const std::function<void(std::span<const double>)>& on_mono, std::size_t max_samples);
  // True when the last decode stopped at its limit with more of the track
  // still to come.
  bool cut_at_limit() const;
  // Threads that may decode at once where runs of packets can be decoded
  // apart (FLAC and MP3 in their own containers, PCM in WAV and AIFF): 0 =
  // the pool's default, 1 = the calling thread alone, as for every other
  // codec. The samples are the same whatever the count.
  void set_threads(unsigned threads);
  // How far back an MP3 run starts decoding (at least this many packets and
  // bytes; 8 and 4096 unless set). A run whose first samples still differ
  // from the run before's is decoded again on the calling thread: for tests.
  void set_pre_roll(std::size_t packets, std::size_t bytes);
  // Where a run of packets for the pool ends: at this many packet bytes or
  // samples (128 KiB and 256 Ki unless set, and at most), so that a short
  // file makes many runs: for tests.
  void set_run_size(std::size_t bytes, std::size_t samples);

 private:
  struct Impl;
  explicit AudioDecoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace waveform
