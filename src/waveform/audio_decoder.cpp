#include "waveform/audio_decoder.h"

#include "waveform/waveform_data.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

#include "rt/escape.h"
#include "rt/log.h"

namespace waveform {

namespace {

constexpr int kIoBufferSize = 64 * 1024;

std::string av_error_text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof buf);
  return buf;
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

// One channel of a decoded frame as 32-bit float, FFmpeg's conversions.
void channel_to_float(const AVFrame* f, int ch, int channels, std::vector<float>& out) {
  const int n = f->nb_samples;
  out.resize(static_cast<std::size_t>(n));
  const auto fmt = static_cast<AVSampleFormat>(f->format);
  const bool planar = av_sample_fmt_is_planar(fmt) != 0;
  const std::uint8_t* plane = planar ? f->extended_data[ch] : f->extended_data[0];
  const std::size_t stride = planar ? 1 : static_cast<std::size_t>(channels);
  const std::size_t first = planar ? 0 : static_cast<std::size_t>(ch);
  auto each = [&](auto load) {
    for (int i = 0; i < n; ++i)
      out[static_cast<std::size_t>(i)] = load(first + static_cast<std::size_t>(i) * stride);
  };
  switch (av_get_packed_sample_fmt(fmt)) {
    case AV_SAMPLE_FMT_U8:
      each([&](std::size_t i) {
        return static_cast<float>(static_cast<int>(plane[i]) - 128) * (1.0f / 128.0f);
      });
      break;
    case AV_SAMPLE_FMT_S16:
      each([&](std::size_t i) {
        std::int16_t v;
        std::memcpy(&v, plane + 2 * i, 2);
        return static_cast<float>(v) * (1.0f / 32768.0f);
      });
      break;
    case AV_SAMPLE_FMT_S32:
      each([&](std::size_t i) {
        std::int32_t v;
        std::memcpy(&v, plane + 4 * i, 4);
        return static_cast<float>(v) * (1.0f / 2147483648.0f);
      });
      break;
    case AV_SAMPLE_FMT_S64:
      each([&](std::size_t i) {
        std::int64_t v;
        std::memcpy(&v, plane + 8 * i, 8);
        return static_cast<float>(v) * (1.0f / 9223372036854775808.0f);
      });
      break;
    case AV_SAMPLE_FMT_FLT:
      each([&](std::size_t i) {
        float v;
        std::memcpy(&v, plane + 4 * i, 4);
        return v;
      });
      break;
    case AV_SAMPLE_FMT_DBL:
      each([&](std::size_t i) {
        double v;
        std::memcpy(&v, plane + 8 * i, 8);
        return static_cast<float>(v);
      });
      break;
    default:
      out.clear();
      break;
  }
}

}  // namespace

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
  std::vector<float> channel_buf;
  std::vector<double> mono;

  explicit Impl(std::span<const std::uint8_t> bytes)
      : source{bytes.data(), static_cast<std::int64_t>(bytes.size())} {}

  ~Impl() {
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
    if (io != nullptr) av_freep(&io->buffer);
    avio_context_free(&io);
  }

  std::expected<void, std::string> open(std::string_view file_name) {
    auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
    if (buffer == nullptr) return std::unexpected("probe error: " + av_error_text(AVERROR(ENOMEM)));
    io = avio_alloc_context(buffer, kIoBufferSize, 0, &source, &MemorySource::read, nullptr,
                            &MemorySource::seek);
    if (io == nullptr) {
      av_free(buffer);
      return std::unexpected("probe error: " + av_error_text(AVERROR(ENOMEM)));
    }
    format = avformat_alloc_context();
    if (format == nullptr) return std::unexpected("probe error: " + av_error_text(AVERROR(ENOMEM)));
    format->pb = io;
    format->flags |= AVFMT_FLAG_CUSTOM_IO;
    format->format_whitelist = av_strdup(kAudioDemuxers);
    format->protocol_whitelist = av_strdup("");
    format->io_open = refuse_open;

    // The hint is the extension alone, so that nothing else of a path from a
    // device or a database reaches the demuxers.
    const std::string_view ext = file_extension(file_name);
    const std::string hint = ext.empty() ? std::string() : "." + std::string(ext);
    int err = avformat_open_input(&format, hint.c_str(), nullptr, nullptr);
    if (err < 0) return std::unexpected("probe error: " + av_error_text(err));
    // Fills in what only the packets state (ADTS and MP3 stream parameters);
    // a failure leaves what the header gave.
    avformat_find_stream_info(format, nullptr);

    if (format->nb_streams == 0) return std::unexpected("no default track");
    stream = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (stream < 0) return std::unexpected("not an audio track");
    const AVCodecParameters* par = format->streams[stream]->codecpar;
    if (par->sample_rate <= 0) return std::unexpected("unknown sample rate");
    // Above it a waveform could outgrow the ceiling its cache file is read back with.
    if (static_cast<std::uint64_t>(par->sample_rate) > kMaxSampleRate)
      return std::unexpected("unsupported sample rate " + std::to_string(par->sample_rate));
    sample_rate = static_cast<std::uint32_t>(par->sample_rate);
    channels = par->ch_layout.nb_channels > 0 ? static_cast<unsigned>(par->ch_layout.nb_channels) : 2;

    const AVCodec* dec = avcodec_find_decoder(par->codec_id);
    if (dec == nullptr) return std::unexpected("codec error: " + av_error_text(AVERROR_DECODER_NOT_FOUND));
    codec = avcodec_alloc_context3(dec);
    if (codec == nullptr) return std::unexpected("codec error: " + av_error_text(AVERROR(ENOMEM)));
    err = avcodec_parameters_to_context(codec, par);
    if (err < 0) return std::unexpected("codec error: " + av_error_text(err));
    codec->pkt_timebase = format->streams[stream]->time_base;
    codec->thread_count = 1;
    err = avcodec_open2(codec, dec, nullptr);
    if (err < 0) return std::unexpected("codec error: " + av_error_text(err));
    packet = av_packet_alloc();
    frame = av_frame_alloc();
    if (packet == nullptr || frame == nullptr)
      return std::unexpected("codec error: " + av_error_text(AVERROR(ENOMEM)));
    return {};
  }

  // Mixes the current frame into `mono`; false when it has no channels or an
  // unknown sample format.
  bool mix_frame() {
    const int buffer_channels = frame->ch_layout.nb_channels;
    if (buffer_channels <= 0 || frame->nb_samples <= 0) return false;
    const unsigned used = std::min(channels, static_cast<unsigned>(buffer_channels));
    mono.assign(static_cast<std::size_t>(frame->nb_samples), 0.0);
    for (unsigned ch = 0; ch < used; ++ch) {
      channel_to_float(frame, static_cast<int>(ch), buffer_channels, channel_buf);
      if (channel_buf.empty()) return false;
      // A NaN or infinity (float files can hold them) would carry through the
      // smoothing into every later column's colour: it counts as silence.
      for (std::size_t i = 0; i < mono.size(); ++i)
        if (std::isfinite(channel_buf[i])) mono[i] += static_cast<double>(channel_buf[i]);
    }
    const double divisor = static_cast<double>(channels);
    for (double& v : mono) v /= divisor;
    return true;
  }

  // Takes every frame the decoder has ready. False when the stream must end.
  bool receive(const std::function<void(std::span<const double>)>& on_mono, std::size_t& delivered,
               std::size_t max_samples) {
    for (;;) {
      const int err = avcodec_receive_frame(codec, frame);
      if (err == AVERROR(EAGAIN)) return true;
      if (err == AVERROR_INVALIDDATA) continue;
      if (err < 0) return false;
      const bool mixed = mix_frame();
      av_frame_unref(frame);
      if (!mixed) continue;
      const std::size_t take = std::min(mono.size(), max_samples - delivered);
      on_mono(std::span<const double>(mono.data(), take));
      delivered += take;
      if (delivered >= max_samples) return false;
    }
  }

  std::size_t decode(const std::function<void(std::span<const double>)>& on_mono, std::size_t max_samples) {
    std::size_t delivered = 0;
    bool more = max_samples > 0;
    while (more) {
      if (av_read_frame(format, packet) < 0) break;
      if (packet->stream_index != stream) {
        av_packet_unref(packet);
        continue;
      }
      const int err = avcodec_send_packet(codec, packet);
      av_packet_unref(packet);
      if (err == AVERROR_INVALIDDATA) continue;
      if (err < 0 && err != AVERROR(EAGAIN)) break;
      more = receive(on_mono, delivered, max_samples);
    }
    // Whatever the decoder still holds belongs to the stream as well.
    if (delivered < max_samples && avcodec_send_packet(codec, nullptr) >= 0)
      receive(on_mono, delivered, max_samples);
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
std::size_t AudioDecoder::decode(const std::function<void(std::span<const double>)>& on_mono,
                                 std::size_t max_samples) {
  return impl_->decode(on_mono, max_samples);
}

}  // namespace waveform
