#include "waveform/audio_decoder.h"

#include "waveform/waveform_data.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include "rt/escape.h"
#include "rt/log.h"
#include "rt/uninit_allocator.h"
#include "waveform/decoder_flag.h"

namespace waveform {

namespace {

constexpr int kIoBufferSize = 64 * 1024;

std::string av_error_text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

// "{what}{FFmpeg's text for err}", e.g. "codec error: Invalid data found when processing input".
std::string failure(std::string_view what, int err) {
  std::string text(what);
  text += av_error_text(err);
  return text;
}

// FFmpeg's own messages (damaged frames and the like) go to the module's log
// at DEBUG, escaped: they quote the file's contents and can come per packet.
void forward_library_log(void* avcl, int level, const char* fmt, va_list vl) {
  if (level > AV_LOG_WARNING) return;
  auto& log = rt::module_log("waveform");
  if (!log.should_log(spdlog::level::debug)) return;
  char line[1024];
  int print_prefix = 1;
  av_log_format_line2(avcl, level, fmt, vl, line, sizeof line, &print_prefix);
  std::string_view text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  VB_DEBUG(log, "audio decoder: {}", rt::escape_text(text));
}

void install_library_log() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_callback(forward_library_log); });
}

// The caller's bytes as a read-only, seekable source.
struct MemorySource {
  const std::uint8_t* data;
  std::int64_t size;
  std::int64_t pos = 0;

  static int read(void* opaque, std::uint8_t* buf, int len) {
    auto* s = static_cast<MemorySource*>(opaque);
    if (len <= 0) return 0;
    if (s->pos >= s->size) return AVERROR_EOF;
    const std::int64_t n = std::min<std::int64_t>(len, s->size - s->pos);
    std::memcpy(buf, s->data + s->pos, static_cast<std::size_t>(n));
    s->pos += n;
    return static_cast<int>(n);
  }

  static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
    auto* s = static_cast<MemorySource*>(opaque);
    whence &= ~AVSEEK_FORCE;
    if (whence == AVSEEK_SIZE) return s->size;
    std::int64_t origin = 0;
    switch (whence) {
      case SEEK_SET:
        origin = 0;
        break;
      case SEEK_CUR:
        origin = s->pos;
        break;
      case SEEK_END:
        origin = s->size;
        break;
      default:
        return AVERROR(EINVAL);
    }
    std::int64_t target = 0;
    if (__builtin_add_overflow(origin, offset, &target) || target < 0 || target > s->size)
      return AVERROR(EINVAL);
    s->pos = target;
    return target;
  }
};

int refuse_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

// Samples [first, first + count) of a decoded frame.
struct FrameRange {
  std::size_t first;
  std::size_t count;
};

// One pass over the frame with a fixed distance between a channel's samples
// (1 for planar frames, the channel count for interleaved ones), so that the
// common layouts compile to straight vector loops.
template <typename T, bool kCanBeNonFinite, std::size_t kStride, typename Convert, typename Divide>
void mix_strided(const AVFrame* f, FrameRange range, bool planar, std::size_t stride, unsigned used,
                 Divide divide, double* out, Convert convert) {
  const std::size_t n = range.count;
  const std::size_t step = kStride != 0 ? kStride : stride;
  auto plane = [&](unsigned ch) -> const std::uint8_t* {
    return (planar ? f->extended_data[ch] : f->extended_data[0] + ch * sizeof(T)) +
           range.first * step * sizeof(T);
  };
  auto value = [&](const std::uint8_t* p, std::size_t i) -> double {
    T raw;
    std::memcpy(&raw, p + i * step * sizeof(T), sizeof(T));
    const float v = convert(raw);
    if constexpr (kCanBeNonFinite) return static_cast<double>(std::isfinite(v) ? v : 0.0f);
    return static_cast<double>(v);
  };
  const std::uint8_t* p0 = plane(0);
  if (used == 1) {
    for (std::size_t i = 0; i < n; ++i) out[i] = divide(0.0 + value(p0, i));
  } else if (used == 2) {
    const std::uint8_t* p1 = plane(1);
    for (std::size_t i = 0; i < n; ++i) out[i] = divide((0.0 + value(p0, i)) + value(p1, i));
  } else {
    for (std::size_t i = 0; i < n; ++i) out[i] = 0.0 + value(p0, i);
    for (unsigned ch = 1; ch < used; ++ch) {
      const std::uint8_t* p = plane(ch);
      for (std::size_t i = 0; i < n; ++i) out[i] += value(p, i);
    }
    for (std::size_t i = 0; i < n; ++i) out[i] = divide(out[i]);
  }
}

// Mixes a decoded frame of samples of type T to mono in `out`: sample i is
// the sum, in channel order from 0.0, of the first `used` channels' samples
// converted to float (a NaN or infinity, which float files can hold, counts
// as 0: it would carry through the smoothing into every later column's
// colour), divided by `divisor`. Read straight from the frame, in one pass
// for one or two channels.
template <typename T, bool kCanBeNonFinite, typename Convert, typename Divide>
void mix_with(const AVFrame* f, FrameRange range, unsigned used, Divide divide, double* out,
              Convert convert) {
  const bool planar = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(f->format)) != 0;
  const std::size_t stride = planar ? 1 : static_cast<std::size_t>(f->ch_layout.nb_channels);
  if (stride == 1)
    mix_strided<T, kCanBeNonFinite, 1>(f, range, planar, stride, used, divide, out, convert);
  else if (stride == 2)
    mix_strided<T, kCanBeNonFinite, 2>(f, range, planar, stride, used, divide, out, convert);
  else
    mix_strided<T, kCanBeNonFinite, 0>(f, range, planar, stride, used, divide, out, convert);
}

// Dividing by a power of two is multiplying by its exact reciprocal: the
// same result, without a division per sample for one, two or four channels.
template <typename T, bool kCanBeNonFinite, typename Convert>
void mix_samples(const AVFrame* f, FrameRange range, unsigned used, double divisor, double* out,
                 Convert convert) {
  int exponent = 0;
  if (std::frexp(divisor, &exponent) == 0.5) {
    const double reciprocal = 1.0 / divisor;
    mix_with<T, kCanBeNonFinite>(
        f, range, used, [reciprocal](double x) { return x * reciprocal; }, out, convert);
  } else {
    mix_with<T, kCanBeNonFinite>(
        f, range, used, [divisor](double x) { return x / divisor; }, out, convert);
  }
}

// The frame mixed to mono with FFmpeg's conversions to 32-bit float; false
// for a sample format it cannot convert.
bool mix_frame(const AVFrame* f, FrameRange range, unsigned used, double divisor, double* out) {
  switch (av_get_packed_sample_fmt(static_cast<AVSampleFormat>(f->format))) {
    case AV_SAMPLE_FMT_U8:
      mix_samples<std::uint8_t, false>(f, range, used, divisor, out, [](std::uint8_t v) {
        return static_cast<float>(static_cast<int>(v) - 128) * (1.0f / 128.0f);
      });
      return true;
    case AV_SAMPLE_FMT_S16:
      mix_samples<std::int16_t, false>(f, range, used, divisor, out, [](std::int16_t v) {
        return static_cast<float>(v) * (1.0f / 32768.0f);
      });
      return true;
    case AV_SAMPLE_FMT_S32:
      mix_samples<std::int32_t, false>(f, range, used, divisor, out, [](std::int32_t v) {
        return static_cast<float>(v) * (1.0f / 2147483648.0f);
      });
      return true;
    case AV_SAMPLE_FMT_S64:
      mix_samples<std::int64_t, false>(f, range, used, divisor, out, [](std::int64_t v) {
        return static_cast<float>(v) * (1.0f / 9223372036854775808.0f);
      });
      return true;
    case AV_SAMPLE_FMT_FLT:
      mix_samples<float, true>(f, range, used, divisor, out, [](float v) { return v; });
      return true;
    case AV_SAMPLE_FMT_DBL:
      mix_samples<double, true>(f, range, used, divisor, out, [](double v) { return static_cast<float>(v); });
      return true;
    default:
      return false;
  }
}

// The most samples handed to the sink at once.
constexpr std::size_t kMixPiece = 16 * 1024;

// How a track's packets may be decoded apart, by decoder instances of their
// own, to the same samples as one decoder gives:
// - kAlone: FLAC frames carry no state from one to the next, and PCM is
//   each packet's samples as they lie. Only in their own containers (FLAC's,
//   WAV and AIFF), which attach no skip or discard instructions to packets (a
//   decoder carries those on into later frames).
// - kAfterPreRoll: an MP3 frame depends on a few before it (the bit reservoir,
//   the overlap of the transform), so each run starts that far back and the
//   first samples of every run are checked against the run before.
// Any other codec stays on one thread.
enum class Apart { kNo, kAlone, kAfterPreRoll };

bool plain_pcm(AVCodecID id) {
  switch (id) {
    case AV_CODEC_ID_PCM_U8:
    case AV_CODEC_ID_PCM_S8:
    case AV_CODEC_ID_PCM_S16LE:
    case AV_CODEC_ID_PCM_S16BE:
    case AV_CODEC_ID_PCM_S24LE:
    case AV_CODEC_ID_PCM_S24BE:
    case AV_CODEC_ID_PCM_S32LE:
    case AV_CODEC_ID_PCM_S32BE:
    case AV_CODEC_ID_PCM_F32LE:
    case AV_CODEC_ID_PCM_F32BE:
    case AV_CODEC_ID_PCM_F64LE:
    case AV_CODEC_ID_PCM_F64BE:
      return true;
    default:
      return false;
  }
}

Apart apart_for(const AVFormatContext* format, const AVCodecParameters* par) {
  const std::string_view demuxer = format->iformat != nullptr ? format->iformat->name : "";
  if (demuxer == "flac" && par->codec_id == AV_CODEC_ID_FLAC) return Apart::kAlone;
  if ((demuxer == "wav" || demuxer == "aiff") && plain_pcm(par->codec_id)) return Apart::kAlone;
  if (demuxer == "mp3" && par->codec_id == AV_CODEC_ID_MP3) return Apart::kAfterPreRoll;
  return Apart::kNo;
}

// The WAV reader's packets of PCM, at most this many bytes: its own 4 KiB
// make a packet, a decoder call and a frame per thousand samples, and a read
// larger than the I/O buffer (kIoBufferSize) goes straight into the packet
// instead of through the buffer.
constexpr std::int64_t kPcmPacketBytes = 256 * 1024;

// Packets an MP3 run decodes before its own, and the packets of the next run
// it decodes to check that run's start: at least this many and this many
// bytes, well past the bit reservoir's 511 bytes of frames and the one frame
// of the transform's overlap. Every run decodes twice this many packets more
// than its own, so it is kept small.
constexpr std::size_t kSeamPackets = 8;
constexpr std::size_t kSeamBytes = 4096;

// A run ends at this many packet bytes or this many samples, whichever comes
// first: a file that packs many samples into few bytes (silence) must not
// make every run in flight hold millions of them.
constexpr std::size_t kChunkBytes = 128 * 1024;
constexpr std::int64_t kChunkSamples = 256 * 1024;

// The samples that the runs in flight may state in all: runs of many samples
// each (MP3's) are fewer at a time, so that they hold no more memory than
// runs of PCM.
constexpr std::int64_t kSamplesInFlight = 3 * 512 * 1024;

// A run's samples are written by the mixing right after they grow.
using Samples = std::vector<double, rt::UninitAllocator<double>>;

// A run of consecutive packets decoded on a thread of the pool into mono
// samples of its own, handed to the sink in stream order.
struct Chunk {
  std::vector<AVPacket*> preroll;  // decoded first, their samples dropped
  std::vector<AVPacket*> packets;
  std::vector<AVPacket*> tail;  // the next run's first packets, decoded to check its start
  std::size_t bytes = 0;
  std::int64_t samples = 0;  // as the packets state them
  std::int64_t skipped = 0;  // ... of them the packets tell the decoder to drop (an MP3 encoder's delay)
  Samples mono;
  Samples tail_mono;
  // Where the run is expected to start in the stream (from the packets'
  // stated durations), and its columns as the sink computed them for there.
  std::size_t expected_at = 0;
  std::vector<ColumnRecord> columns;
  std::size_t head_packets = 0;  // own packets the run before decodes as its tail
  std::size_t head_samples = 0;  // samples those packets gave here
  // Packets (of any size but 0) after the last one that gave samples.
  std::size_t trailing_packets = 0;
  bool failed = false;            // a decode error that ends the stream came up in its own packets
  bool tail_failed = false;       // ... in its tail
  bool untrusted = false;         // its pre-roll ended in such an error
  AVCodecContext* ctx = nullptr;  // kept after an MP3 run, to go on from its tail
  std::atomic<bool> done{false};

  Chunk() = default;
  Chunk(const Chunk&) = delete;
  Chunk& operator=(const Chunk&) = delete;
  ~Chunk() {
    for (auto* list : {&preroll, &packets, &tail})
      for (AVPacket*& p : *list) av_packet_free(&p);
    avcodec_free_context(&ctx);
  }
};

// Room for mono samples in a vector, for callers that take spans.
class VectorSink final : public MonoSink {
 public:
  explicit VectorSink(const std::function<void(std::span<const double>)>& on_mono) : on_mono_(on_mono) {}
  std::span<double> prepare(std::size_t n) override {
    if (buf_.size() < n) buf_.resize(n);
    return {buf_.data(), n};
  }
  void commit(std::size_t n) override { on_mono_(std::span<const double>(buf_.data(), n)); }

 private:
  const std::function<void(std::span<const double>)>& on_mono_;
  std::vector<double> buf_;
};

}  // namespace

void MonoSink::analyse_run(std::span<const double>, std::size_t, std::vector<ColumnRecord>& columns) const {
  columns.clear();
}

void MonoSink::commit_run(std::span<const double> samples, std::size_t, std::span<const ColumnRecord>) {
  const std::span<double> room = prepare(samples.size());
  std::copy(samples.begin(), samples.end(), room.begin());
  commit(samples.size());
}

std::size_t max_analysed_samples(std::uint32_t sample_rate) {
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(kMaxAnalysedSeconds * sample_rate, kMaxAnalysedSamples));
}

std::string_view file_extension(std::string_view file_name) {
  const std::size_t slash = file_name.find_last_of('/');
  const std::string_view last = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  const std::size_t dot = last.find_last_of('.');
  return dot == std::string_view::npos ? std::string_view{} : last.substr(dot + 1);
}

struct AudioDecoder::Impl {
  MemorySource source;
  AVIOContext* io = nullptr;
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  int stream = -1;
  std::uint32_t sample_rate = 0;
  unsigned channels = 0;
  bool cut = false;
  unsigned threads = 1;
  // The track's parameters as opened: the demuxer may update its own while
  // the pool's decoders read these.
  AVCodecParameters* params = nullptr;
  // Its decoder, found once: finding it walks FFmpeg's whole list of codecs,
  // and every run on the pool opens one.
  const AVCodec* decoder = nullptr;
  AVRational time_base{0, 1};
  Apart apart = Apart::kNo;
  std::size_t pre_roll_packets = kSeamPackets;
  std::size_t pre_roll_bytes = kSeamBytes;
  std::size_t run_bytes = kChunkBytes;
  std::int64_t run_samples = kChunkSamples;
  // Packets already read that the stream goes on with, before the demuxer.
  std::deque<AVPacket*> held;

  explicit Impl(std::span<const std::uint8_t> bytes)
      : source{bytes.data(), static_cast<std::int64_t>(bytes.size())} {}

  ~Impl() {
    for (AVPacket*& p : held) av_packet_free(&p);
    avcodec_parameters_free(&params);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
    if (io != nullptr) av_freep(&io->buffer);
    avio_context_free(&io);
  }

  std::expected<void, std::string> open(std::string_view file_name) {
    auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
    if (buffer == nullptr) return std::unexpected(failure("probe error: ", AVERROR(ENOMEM)));
    io = avio_alloc_context(buffer, kIoBufferSize, 0, &source, &MemorySource::read, nullptr,
                            &MemorySource::seek);
    if (io == nullptr) {
      av_free(buffer);
      return std::unexpected(failure("probe error: ", AVERROR(ENOMEM)));
    }
    format = avformat_alloc_context();
    if (format == nullptr) return std::unexpected(failure("probe error: ", AVERROR(ENOMEM)));
    format->pb = io;
    format->flags |= AVFMT_FLAG_CUSTOM_IO;
    format->format_whitelist = av_strdup(kAudioDemuxers);
    format->protocol_whitelist = av_strdup("");
    format->io_open = refuse_open;

    // The hint is the extension alone, so that nothing else of a path from a
    // device or a database reaches the demuxers.
    const std::string_view ext = file_extension(file_name);
    std::string hint;
    if (!ext.empty()) {
      hint = ".";
      hint += ext;
    }
    int err = avformat_open_input(&format, hint.c_str(), nullptr, nullptr);
    if (err < 0) return std::unexpected(failure("probe error: ", err));
    // Fills in what only the packets state (ADTS and MP3 stream parameters);
    // a failure leaves what the header gave.
    avformat_find_stream_info(format, nullptr);

    if (format->nb_streams == 0) return std::unexpected("no default track");
    stream = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (stream < 0) return std::unexpected("not an audio track");
    const AVCodecParameters* par = format->streams[stream]->codecpar;
    if (par->sample_rate <= 0) return std::unexpected("unknown sample rate");
    sample_rate = static_cast<std::uint32_t>(par->sample_rate);
    channels = par->ch_layout.nb_channels > 0 ? static_cast<unsigned>(par->ch_layout.nb_channels) : 2;

    const AVCodec* dec = avcodec_find_decoder(par->codec_id);
    if (dec == nullptr) return std::unexpected(failure("codec error: ", AVERROR_DECODER_NOT_FOUND));
    codec = avcodec_alloc_context3(dec);
    if (codec == nullptr) return std::unexpected(failure("codec error: ", AVERROR(ENOMEM)));
    err = avcodec_parameters_to_context(codec, par);
    if (err < 0) return std::unexpected(failure("codec error: ", err));
    codec->pkt_timebase = format->streams[stream]->time_base;
    codec->thread_count = 1;
    err = avcodec_open2(codec, dec, nullptr);
    if (err < 0) return std::unexpected(failure("codec error: ", err));
    params = avcodec_parameters_alloc();
    if (params == nullptr || avcodec_parameters_copy(params, par) < 0)
      return std::unexpected(failure("codec error: ", AVERROR(ENOMEM)));
    decoder = dec;
    time_base = format->streams[stream]->time_base;
    apart = apart_for(format, par);
    // Only a reader that declares its options has them first in its private data.
    if (apart == Apart::kAlone && plain_pcm(par->codec_id) && format->iformat->priv_class != nullptr &&
        format->priv_data != nullptr && std::string_view(format->iformat->name) == "wav")
      av_opt_set_int(format->priv_data, "max_size", kPcmPacketBytes, 0);
    packet = av_packet_alloc();
    frame = av_frame_alloc();
    if (packet == nullptr || frame == nullptr)
      return std::unexpected(failure("codec error: ", AVERROR(ENOMEM)));
    return {};
  }

  // Takes every frame the decoder has ready. False when the stream must end.
  bool receive(MonoSink& sink, std::size_t& delivered, std::size_t max_samples) {
    for (;;) {
      const int err = avcodec_receive_frame(codec, frame);
      if (err == AVERROR(EAGAIN)) return true;
      if (err == AVERROR_INVALIDDATA) continue;
      if (err < 0) return false;
      const int buffer_channels = frame->ch_layout.nb_channels;
      const std::size_t n = static_cast<std::size_t>(std::max(0, frame->nb_samples));
      if (buffer_channels <= 0 || n == 0) {
        av_frame_unref(frame);
        continue;
      }
      const unsigned used = std::min(channels, static_cast<unsigned>(buffer_channels));
      // A large frame (PCM) goes to the sink in pieces, so that the room it
      // asks for stays the size of the analysis' own buffers.
      bool at_limit = false;
      for (std::size_t at = 0; at < n;) {
        const std::size_t piece = std::min(kMixPiece, n - at);
        const std::span<double> room = sink.prepare(piece);
        if (!mix_frame(frame, {at, piece}, used, static_cast<double>(channels), room.data()))
          break;  // a sample format it cannot convert: skipped
        const std::size_t take = std::min(piece, max_samples - delivered);
        sink.commit(take);
        delivered += take;
        at += piece;
        if (delivered >= max_samples) {
          at_limit = true;
          cut = take < piece || at < n;
          break;
        }
      }
      av_frame_unref(frame);
      if (at_limit) {
        if (!cut) cut = more_of_the_track();
        return false;
      }
    }
  }

  // Whether the stream holds a further packet of the track (read once the
  // limit is reached, to tell a cut track from one that ends there).
  bool more_of_the_track() {
    while (read_packet() >= 0) {
      const bool ours = packet->stream_index == stream && packet->size > 0;
      av_packet_unref(packet);
      if (ours) return true;
    }
    return false;
  }

  // The next packet into `packet`: a held one, else the demuxer's.
  int read_packet() {
    if (held.empty()) return av_read_frame(format, packet);
    AVPacket* p = held.front();
    held.pop_front();
    av_packet_move_ref(packet, p);
    av_packet_free(&p);
    return 0;
  }

  // Decoding and mixing on the calling thread alone.
  std::size_t decode_here(MonoSink& sink, std::size_t max_samples) {
    cut = false;
    return go_on_here(sink, 0, max_samples);
  }

  // The same from wherever `codec` and the stream stand, `delivered` samples in.
  std::size_t go_on_here(MonoSink& sink, std::size_t delivered, std::size_t max_samples) {
    bool more = delivered < max_samples;
    while (more) {
      if (read_packet() < 0) break;
      if (packet->stream_index != stream) {
        av_packet_unref(packet);
        continue;
      }
      const int err = avcodec_send_packet(codec, packet);
      av_packet_unref(packet);
      if (err == AVERROR_INVALIDDATA) continue;
      if (err < 0 && err != AVERROR(EAGAIN)) break;
      more = receive(sink, delivered, max_samples);
    }
    // Whatever the decoder still holds belongs to the stream as well.
    if (delivered < max_samples && avcodec_send_packet(codec, nullptr) >= 0)
      receive(sink, delivered, max_samples);
    return delivered;
  }

  std::size_t decode(MonoSink& sink, std::size_t max_samples) {
    if (apart == Apart::kNo || threads == 1 || max_samples == 0) return decode_here(sink, max_samples);
    return decode_chunked(sink, max_samples);
  }

  // One run's packets through a decoder of its own, mixed to mono with the
  // same rules as decode_here. Runs on a thread of the pool.
  void decode_chunk(Chunk& c) const {
    const DecoderFlagGuard in_decoder;
    const AVCodec* dec = decoder;
    AVCodecContext* ctx = dec != nullptr ? avcodec_alloc_context3(dec) : nullptr;
    AVFrame* f = av_frame_alloc();
    bool ok = ctx != nullptr && f != nullptr && avcodec_parameters_to_context(ctx, params) >= 0;
    if (ok) {
      ctx->pkt_timebase = time_base;
      ctx->thread_count = 1;
      ok = avcodec_open2(ctx, dec, nullptr) >= 0;
    }
    std::size_t producing = 0;  // one past the own packet that gave the last samples
    // Takes the decoder's frames into `out`; false on an error that ends the stream.
    auto take_frames = [&](Samples& out, std::size_t sent) {
      for (;;) {
        const int err = avcodec_receive_frame(ctx, f);
        if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return true;
        if (err == AVERROR_INVALIDDATA) continue;
        if (err < 0) return false;
        const std::size_t n = static_cast<std::size_t>(std::max(0, f->nb_samples));
        if (f->ch_layout.nb_channels > 0 && n > 0) {
          const unsigned used = std::min(channels, static_cast<unsigned>(f->ch_layout.nb_channels));
          const std::size_t at = out.size();
          out.resize(at + n);
          if (!mix_frame(f, {0, n}, used, static_cast<double>(channels), out.data() + at))
            out.resize(at);  // a sample format it cannot convert: skipped
          else if (&out == &c.mono)
            producing = sent;
        }
        av_frame_unref(f);
      }
    };
    // Sends `list` and takes its frames into `out`; false on an error that ends the stream.
    auto run = [&](const std::vector<AVPacket*>& list, Samples& out) {
      for (std::size_t i = 0; i < list.size(); ++i) {
        const int err = avcodec_send_packet(ctx, list[i]);
        if (err < 0 && err != AVERROR_INVALIDDATA && err != AVERROR(EAGAIN)) return false;
        if (err != AVERROR_INVALIDDATA && !take_frames(out, i + 1)) return false;
        if (&out == &c.mono && i < c.head_packets) c.head_samples = out.size();
      }
      return true;
    };
    // What a decoder holds back belongs to the stream's end.
    auto drain = [&](Samples& out) {
      if (avcodec_send_packet(ctx, nullptr) >= 0) take_frames(out, c.packets.size());
    };
    if (!ok) {
      c.failed = true;
      c.untrusted = true;
    } else {
      Samples dropped;
      if (!run(c.preroll, dropped)) {
        c.untrusted = true;
      } else if (!run(c.packets, c.mono)) {
        c.failed = true;
        drain(c.mono);
      } else if (apart == Apart::kAlone) {
        drain(c.mono);
      } else if (!c.tail.empty() && !run(c.tail, c.tail_mono)) {
        c.tail_failed = true;
        drain(c.tail_mono);
      }
    }
    for (std::size_t i = producing; i < c.packets.size(); ++i)
      if (c.packets[i]->size > 0) ++c.trailing_packets;
    av_frame_free(&f);
    // An MP3 run keeps its decoder: the stream may have to go on from its tail.
    if (ok && apart == Apart::kAfterPreRoll && !c.failed && !c.tail_failed && !c.untrusted)
      c.ctx = ctx;
    else
      avcodec_free_context(&ctx);
  }

  // References to `from`'s first (or, with `last`, last) packets: at least
  // `packets` and `min_bytes` of them where there are so many.
  static std::vector<AVPacket*> seam(const std::vector<AVPacket*>& from, bool last, std::size_t packets,
                                     std::size_t min_bytes) {
    std::vector<AVPacket*> out;
    std::size_t bytes = 0;
    for (std::size_t k = 0; k < from.size() && (out.size() < packets || bytes < min_bytes); ++k) {
      const AVPacket* p = last ? from[from.size() - 1 - k] : from[k];
      AVPacket* ref = av_packet_clone(p);
      if (ref == nullptr) {
        for (AVPacket*& q : out) av_packet_free(&q);
        throw std::bad_alloc();
      }
      out.push_back(ref);
      bytes += static_cast<std::size_t>(std::max(0, p->size));
    }
    if (last) std::reverse(out.begin(), out.end());
    return out;
  }
  // The samples a packet states it holds; one that states none counts as a
  // sixteenth of a run, so that at most sixteen such go into one.
  std::int64_t packet_samples(const AVPacket& p) const {
    if (p.duration <= 0) return std::max<std::int64_t>(1, run_samples / 16);
    const std::int64_t n = av_rescale_q(p.duration, time_base, AVRational{1, static_cast<int>(sample_rate)});
    return n > 0 && n < run_samples ? n : run_samples;
  }
  // The samples a packet tells the decoder to drop at its start, as far as
  // they are within what it states it holds.
  std::int64_t skipped_samples(const AVPacket& p) const {
    std::size_t size = 0;
    const std::uint8_t* skip = av_packet_get_side_data(&p, AV_PKT_DATA_SKIP_SAMPLES, &size);
    if (skip == nullptr || size < 4) return 0;
    const std::uint32_t n = std::uint32_t{skip[0]} | std::uint32_t{skip[1]} << 8 |
                            std::uint32_t{skip[2]} << 16 | std::uint32_t{skip[3]} << 24;
    return std::min<std::int64_t>(n, packet_samples(p));
  }
  static bool seam_ready(const Chunk& c) { return c.packets.size() >= kSeamPackets && c.bytes >= kSeamBytes; }

  // The demuxing on the calling thread, the decoding of runs of packets on
  // the pool, and the samples into the sink in stream order, as decode_here
  // would have given them. An MP3 run whose first samples differ from the
  // run before's tail is dropped with every later one, and the stream goes on
  // on this thread from that tail with the run before's decoder.
  std::size_t decode_chunked(MonoSink& sink, std::size_t max_samples) {
    cut = false;
    const bool pre_roll = apart == Apart::kAfterPreRoll;
    tbb::task_arena arena(threads == 0 ? tbb::task_arena::automatic : static_cast<int>(threads));
    // Runs submitted and not yet handed over: two per thread, so that one
    // run whose thread a busy machine holds up does not leave the others
    // without work while its turn waits (each run is computed whole by one),
    // and no more than kSamplesInFlight samples of them.
    const std::size_t in_flight = 2 * static_cast<std::size_t>(std::max(1, arena.max_concurrency())) + 2;
    // Delivered runs' sample buffers, kept for the next ones: a fresh
    // buffer per run would fault in fresh pages every time.
    std::vector<Samples> spare;
    tbb::task_group group;
    std::deque<std::unique_ptr<Chunk>> chunks;
    std::unique_ptr<Chunk> previous;  // the run delivered last (MP3: its tail and decoder)
    std::mutex mutex;
    std::condition_variable finished;
    std::size_t delivered = 0;
    std::int64_t stated_in_flight = 0;  // samples the packets of the runs submitted, not yet delivered, state
    bool stop = false;                  // the stream ends: an error, the limit, or the rest decoded here
    bool reading = true;
    bool went_on_here = false;

    // Waits for every task; on every way out, so that no task outlives the
    // runs it fills. Each task's last step is under `mutex`, and taking it
    // here makes the hand-back plain to race checkers, which do not see into
    // the pool's own wait.
    auto wait_all = [&arena, &group, &mutex] {
      arena.execute([&] { group.wait(); });
      const std::lock_guard lock(mutex);
    };
    struct Wait {
      decltype(wait_all)& wait;
      ~Wait() { wait(); }
    } wait_on_exit{wait_all};

    auto submit = [&](std::unique_ptr<Chunk> c) {
      if (!spare.empty()) {
        c->mono = std::move(spare.back());
        spare.pop_back();
        c->mono.clear();
      }
      c->expected_at = delivered + static_cast<std::size_t>(std::max<std::int64_t>(0, stated_in_flight));
      stated_in_flight += c->samples - c->skipped;
      Chunk* raw = c.get();
      chunks.push_back(std::move(c));
      // The run as filled here, handed over the same way.
      { const std::lock_guard lock(mutex); }
      arena.execute([&] {
        group.run([this, raw, &sink, &mutex, &finished] {
          { const std::lock_guard lock(mutex); }
          decode_chunk(*raw);
          // The run's columns while its samples are at hand; a run that
          // lands elsewhere is analysed as it is committed.
          try {
            sink.analyse_run(std::span<const double>(raw->mono.data(), raw->mono.size()), raw->expected_at,
                             raw->columns);
          } catch (...) {
            raw->columns.clear();
          }
          const std::lock_guard lock(mutex);
          raw->done.store(true);
          finished.notify_all();
        });
      });
    };
    // Samples into the sink up to the limit; `more_after` says whether the
    // track goes on past them.
    auto deliver = [&](const Samples& mono, bool more_after) {
      for (std::size_t at = 0; at < mono.size() && !stop;) {
        const std::size_t n = std::min(kMixPiece, mono.size() - at);
        const std::span<double> room = sink.prepare(n);
        std::copy_n(mono.data() + at, n, room.data());
        const std::size_t take = std::min(n, max_samples - delivered);
        sink.commit(take);
        delivered += take;
        at += n;
        if (delivered >= max_samples) {
          stop = true;
          cut = take < n || at < mono.size() || more_after;
        }
      }
    };
    // The rest of the stream on this thread, from the run before's tail.
    auto go_on_from = [&](Chunk& before, Chunk& c) {
      wait_all();
      // The tail stands for the run's first packets.
      const std::size_t head = std::min(c.head_packets, c.packets.size());
      for (std::size_t i = 0; i < head; ++i) av_packet_free(&c.packets[i]);
      c.packets.erase(c.packets.begin(), c.packets.begin() + static_cast<std::ptrdiff_t>(head));
      deliver(before.tail_mono, false);
      if (stop) return;
      for (AVPacket*& p : c.packets) held.push_back(std::exchange(p, nullptr));
      c.packets.clear();
      for (auto& later : chunks) {
        if (later.get() == &c) continue;
        for (AVPacket*& p : later->packets) held.push_back(std::exchange(p, nullptr));
        later->packets.clear();
      }
      std::swap(codec, before.ctx);
      went_on_here = true;
      stop = true;
    };
    // Hands the front run to the sink once decoded and, for MP3, checked.
    auto deliver_front = [&] {
      Chunk& c = *chunks.front();
      {
        std::unique_lock lock(mutex);
        finished.wait(lock, [&] { return c.done.load(); });
      }
      if (pre_roll && previous) {
        Chunk& before = *previous;
        if (before.tail_failed) {  // the stream ends inside the tail
          deliver(before.tail_mono, false);
          stop = true;
          return;
        }
        const bool same = !c.untrusted && before.ctx != nullptr &&
                          before.tail_mono.size() == c.head_samples &&
                          std::equal(before.tail_mono.begin(), before.tail_mono.end(), c.mono.begin(),
                                     [](double x, double y) { return std::memcmp(&x, &y, sizeof x) == 0; });
        if (!same) {
          go_on_from(before, c);
          return;
        }
      }
      if (!c.columns.empty() && c.mono.size() <= max_samples - delivered) {
        sink.commit_run(std::span<const double>(c.mono.data(), c.mono.size()), c.expected_at, c.columns);
        delivered += c.mono.size();
        if (delivered >= max_samples) {
          stop = true;
          cut = c.trailing_packets > 0;
        }
      } else {
        deliver(c.mono, c.trailing_packets > 0);
      }
      stated_in_flight -= c.samples - c.skipped;
      if (c.failed) stop = true;
      if (previous) spare.push_back(std::move(previous->mono));
      previous = std::move(chunks.front());
      chunks.pop_front();
    };

    auto current = std::make_unique<Chunk>();
    std::unique_ptr<Chunk> closed;  // MP3: full, waiting for the next run's first packets as its tail
    auto close_seam = [&] {
      closed->tail = seam(current->packets, false, kSeamPackets, kSeamBytes);
      current->head_packets = closed->tail.size();
      current->preroll = seam(closed->packets, true, pre_roll_packets, pre_roll_bytes);
      submit(std::move(closed));
    };
    while (reading && !stop) {
      AVPacket* p = av_packet_alloc();
      if (p == nullptr || av_read_frame(format, p) < 0) {
        av_packet_free(&p);
        reading = false;
        break;
      }
      if (p->stream_index != stream) {
        av_packet_free(&p);
        continue;
      }
      current->bytes += static_cast<std::size_t>(std::max(0, p->size));
      current->samples += packet_samples(*p);
      current->skipped += skipped_samples(*p);
      current->packets.push_back(p);
      if (closed && seam_ready(*current)) close_seam();
      if ((current->bytes >= run_bytes || current->samples >= run_samples) && !closed) {
        if (pre_roll)
          closed = std::exchange(current, std::make_unique<Chunk>());
        else
          submit(std::exchange(current, std::make_unique<Chunk>()));
      }
      while (!stop && !chunks.empty() && (chunks.size() >= in_flight || stated_in_flight >= kSamplesInFlight))
        deliver_front();
    }
    if (!stop && closed) close_seam();
    if (!stop && !current->packets.empty()) submit(std::exchange(current, std::make_unique<Chunk>()));
    while (!stop && !chunks.empty()) deliver_front();
    if (went_on_here) {
      for (Chunk* c : {closed.get(), current.get()}) {
        if (c == nullptr) continue;
        for (AVPacket*& p : c->packets) held.push_back(std::exchange(p, nullptr));
        c->packets.clear();
      }
      return go_on_here(sink, delivered, max_samples);
    }
    if (!stop && pre_roll && previous && previous->ctx != nullptr) {
      // The end of the stream, as one decoder meets it.
      std::swap(codec, previous->ctx);
      if (avcodec_send_packet(codec, nullptr) >= 0) receive(sink, delivered, max_samples);
      return delivered;
    }
    if (stop && !cut && delivered >= max_samples) {
      // At the limit exactly: cut when any packet of the track is still to come.
      auto holds_one = [](const Chunk& c) {
        return std::any_of(c.packets.begin(), c.packets.end(), [](const AVPacket* p) { return p->size > 0; });
      };
      cut = holds_one(*current) || (closed && holds_one(*closed)) ||
            std::any_of(chunks.begin(), chunks.end(), [&](const auto& c) { return holds_one(*c); });
      if (!cut && reading) cut = more_of_the_track();
    }
    return delivered;
  }
};

AudioDecoder::AudioDecoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AudioDecoder::~AudioDecoder() = default;

std::expected<std::unique_ptr<AudioDecoder>, std::string> AudioDecoder::open(
    std::span<const std::uint8_t> bytes, std::string_view file_name) {
  install_library_log();
  auto impl = std::make_unique<Impl>(bytes);
  if (auto ok = impl->open(file_name); !ok) return std::unexpected(std::move(ok.error()));
  return std::unique_ptr<AudioDecoder>(new AudioDecoder(std::move(impl)));
}

std::uint32_t AudioDecoder::sample_rate() const { return impl_->sample_rate; }
unsigned AudioDecoder::channels() const { return impl_->channels; }
std::size_t AudioDecoder::decode(MonoSink& sink) {
  return impl_->decode(sink, max_analysed_samples(impl_->sample_rate));
}
std::size_t AudioDecoder::decode(MonoSink& sink, std::size_t max_samples) {
  return impl_->decode(sink, max_samples);
}
std::size_t AudioDecoder::decode(const std::function<void(std::span<const double>)>& on_mono) {
  VectorSink sink(on_mono);
  return decode(sink);
}
std::size_t AudioDecoder::decode(const std::function<void(std::span<const double>)>& on_mono,
                                 std::size_t max_samples) {
  VectorSink sink(on_mono);
  return decode(sink, max_samples);
}
bool AudioDecoder::cut_at_limit() const { return impl_->cut; }
void AudioDecoder::set_threads(unsigned threads) { impl_->threads = threads; }
void AudioDecoder::set_pre_roll(std::size_t packets, std::size_t bytes) {
  impl_->pre_roll_packets = packets;
  impl_->pre_roll_bytes = bytes;
}
void AudioDecoder::set_run_size(std::size_t bytes, std::size_t samples) {
  impl_->run_bytes = std::clamp<std::size_t>(bytes, 1, kChunkBytes);
  impl_->run_samples = static_cast<std::int64_t>(std::clamp<std::size_t>(samples, 1, kChunkSamples));
}

}  // namespace waveform
