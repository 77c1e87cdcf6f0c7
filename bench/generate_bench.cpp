// The product's own road in process: waveform::generate_from_bytes on a file
// already in memory, against decoding the same bytes with the same FFmpeg
// calls and nothing else (memory source, probe, packet reading, decoding; no
// mixing, no analysis). The two run alternately on 5-minute tracks as MP3 at
// 320 kbps, FLAC and WAV, so that both see the same machine; the counters
// give the medians of three pairs: wall time and process CPU time of each,
// and the wall-time ratio generate / decode. Goal, on 8 or more cores: MP3 at
// most 0.9 ×. A missed goal is reported as MISSED in the label, not as a
// failure.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "rt/log.h"
#include "waveform/audio_decoder.h"
#include "waveform/generate.h"

namespace {

namespace fs = std::filesystem;

// Bytes in memory with a read position, handed to FFmpeg as the opaque pointer of its I/O
// callbacks. The bytes are borrowed and must outlive the I/O context.
struct Source {
  const std::uint8_t* data;
  std::int64_t size;
  std::int64_t pos = 0;
  static int read(void* opaque, std::uint8_t* buf, int len) {
    auto* s = static_cast<Source*>(opaque);
    // The end is reported as AVERROR_EOF, because FFmpeg does not accept a return of 0 as end of
    // file.
    if (s->pos >= s->size) return AVERROR_EOF;
    const auto n = static_cast<int>(std::min<std::int64_t>(len, s->size - s->pos));
    std::memcpy(buf, s->data + s->pos, static_cast<std::size_t>(n));
    s->pos += n;
    return n;
  }
  static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
    auto* s = static_cast<Source*>(opaque);
    // FFmpeg may combine this flag with whence, which would defeat the comparisons below.
    whence &= ~AVSEEK_FORCE;
    // A size query, which must leave the position alone.
    if (whence == AVSEEK_SIZE) return s->size;
    const std::int64_t origin = whence == SEEK_CUR ? s->pos : whence == SEEK_END ? s->size : 0;
    // Seeking to exactly the end is allowed; the next read then reports the end of the file.
    if (origin + offset < 0 || origin + offset > s->size) return AVERROR(EINVAL);
    return s->pos = origin + offset;
  }
};

// Decodes every packet of the best audio track; the frames' sample count.
std::int64_t bare_decode(const std::vector<std::uint8_t>& bytes, const std::string& hint) {
  Source src{bytes.data(), static_cast<std::int64_t>(bytes.size())};
  constexpr int kIoBuffer = 64 * 1024;
  // The buffer has to come from av_malloc, since FFmpeg may free or replace it while the context
  // is in use.
  auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBuffer));
  AVIOContext* io = avio_alloc_context(buffer, kIoBuffer, 0, &src, &Source::read, nullptr, &Source::seek);
  AVFormatContext* format = avformat_alloc_context();
  format->pb = io;
  format->flags |= AVFMT_FLAG_CUSTOM_IO;
  // Stays -1 if the input does not open, has no audio stream or its decoder does not open; 0 means
  // that decoding started but gave no frame. The caller takes both as failure.
  std::int64_t samples = -1;
  if (avformat_open_input(&format, hint.c_str(), nullptr, nullptr) == 0) {
    avformat_find_stream_info(format, nullptr);
    const int stream = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (stream >= 0) {
      const AVCodecParameters* par = format->streams[stream]->codecpar;
      const AVCodec* dec = avcodec_find_decoder(par->codec_id);
      AVCodecContext* codec = avcodec_alloc_context3(dec);
      avcodec_parameters_to_context(codec, par);
      codec->pkt_timebase = format->streams[stream]->time_base;
      // One decoder thread keeps the baseline serial.
      codec->thread_count = 1;
      AVPacket* packet = av_packet_alloc();
      AVFrame* frame = av_frame_alloc();
      if (avcodec_open2(codec, dec, nullptr) == 0) {
        samples = 0;
        auto drain = [&] {
          // Takes frames until the decoder wants more input or is finished. Running this after
          // each packet leaves the decoder ready to accept the next one.
          while (avcodec_receive_frame(codec, frame) == 0) {
            samples += frame->nb_samples;
            av_frame_unref(frame);
          }
        };
        while (av_read_frame(format, packet) >= 0) {
          if (packet->stream_index == stream) avcodec_send_packet(codec, packet);
          av_packet_unref(packet);
          drain();
        }
        // A null packet tells the decoder that the input is over, so that the last drain gets the
        // frames it still holds.
        avcodec_send_packet(codec, nullptr);
        drain();
      }
      av_frame_free(&frame);
      av_packet_free(&packet);
      avcodec_free_context(&codec);
    }
    avformat_close_input(&format);
  } else {
    // avformat_open_input frees the context itself when it fails and sets the pointer to null, so
    // this call then does nothing.
    avformat_free_context(format);
  }
  // Frees through io->buffer and not `buffer`, which may be stale if FFmpeg replaced it.
  // avio_context_free does not free the buffer, and both must wait until the format context that
  // reads through them is closed.
  av_freep(&io->buffer);
  avio_context_free(&io);
  return samples;
}

// User plus system time over all threads of this process, so across a parallel stretch it can grow
// faster than wall time. Child processes, such as the encoders, are not counted.
double process_cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

const fs::path& track_dir() {
  static const fs::path dir = [] {
    // mkdtemp replaces the X's in this string in place, so the path is built from it only
    // afterwards.
    std::string tmpl = (fs::temp_directory_path() / "generate-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(track_dir(), ec);
    });
    return fs::path(tmpl);
  }();
  return dir;
}

// The 5-minute track in a format, made once with the command-line encoders.
const std::vector<std::uint8_t>* track(const std::string& fmt) {
  // The returned pointers stay valid as more formats are added, because a std::map does not move
  // its elements. A failed attempt stores nothing, so the next call tries again.
  static std::map<std::string, std::vector<std::uint8_t>> made;
  if (auto it = made.find(fmt); it != made.end()) return &it->second;
  const std::string base = (track_dir() / "track5").string();
  auto sh = [](const std::string& c) { return std::system((c + " >/dev/null 2>&1").c_str()) == 0; };
  // The WAV is the common source: MP3 and FLAC are encoded from it, so the three formats carry the
  // same five minutes of sound.
  if (!fs::exists(base + ".wav") &&
      !sh("ffmpeg -nostdin -y -f lavfi -i "
          "anoisesrc=color=pink:amplitude=0.3:sample_rate=44100:seed=1:duration=300 "
          "-f lavfi -i \"aevalsrc=0.3*sin(2*PI*(110+50*sin(t/7))*t):s=44100:d=300\" -filter_complex "
          "\"[0][1]amix=inputs=2,pan=stereo|c0=c0|c1=c0\" -c:a pcm_s16le " +
          base + ".wav"))
    return nullptr;
  if (fmt == "mp3" && !sh("lame --quiet -b 320 " + base + ".wav " + base + ".mp3")) return nullptr;
  if (fmt == "flac" && !sh("flac -s -f -o " + base + ".flac " + base + ".wav")) return nullptr;
  std::ifstream in(base + "." + fmt, std::ios::binary);
  if (!in) return nullptr;
  return &(made[fmt] = std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {}));
}

// Takes a copy, so the caller's order is kept: {1.2, 0.8, 0.9} sorts to {0.8, 0.9, 1.2} and
// element 3 / 2 = 1 is 0.9. The list must not be empty.
double median3(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_GenerateAgainstBareDecode(benchmark::State& state, const std::string& fmt) {
  const auto* bytes = track(fmt);
  if (bytes == nullptr) {
    state.SkipWithError("cannot make the track (ffmpeg, lame, flac)");
    return;
  }
  // Keeps messages below warning level from adding to the measured time.
  rt::module_log("waveform").set_level(spdlog::level::warn);
  const std::string name = "track." + fmt;
  // Warm-up of both.
  if (bare_decode(*bytes, "." + fmt) <= 0 || !waveform::generate_from_bytes(*bytes, name)) {
    state.SkipWithError("the track does not decode");
    return;
  }
  std::vector<double> dec_wall, dec_cpu, gen_wall, gen_cpu, ratios;
  // Each pass times one decode and then one generation. The readings t1 and c1 end the first and
  // start the second, so nothing else should be put between them.
  for (auto _ : state) {
    using Clock = std::chrono::steady_clock;
    auto c0 = process_cpu_seconds();
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(bare_decode(*bytes, "." + fmt));
    auto t1 = Clock::now();
    auto c1 = process_cpu_seconds();
    auto result = waveform::generate_from_bytes(*bytes, name);
    auto t2 = Clock::now();
    auto c2 = process_cpu_seconds();
    benchmark::DoNotOptimize(result);
    dec_wall.push_back(std::chrono::duration<double>(t1 - t0).count());
    gen_wall.push_back(std::chrono::duration<double>(t2 - t1).count());
    dec_cpu.push_back(c1 - c0);
    gen_cpu.push_back(c2 - c1);
    // The ratio is taken within each pair, so a slow spell of the machine tends to affect both
    // sides. The reported median can therefore differ from generate_s / decode_s.
    ratios.push_back(gen_wall.back() / dec_wall.back());
  }
  const double ratio = median3(ratios);
  state.counters["decode_s"] = median3(dec_wall);
  state.counters["decode_cpu_s"] = median3(dec_cpu);
  state.counters["generate_s"] = median3(gen_wall);
  state.counters["generate_cpu_s"] = median3(gen_cpu);
  state.counters["ratio"] = ratio;
  // Only MP3 has a goal. hardware_concurrency may return 0 when the count is unknown, which also
  // ends up as "n/a".
  if (fmt == "mp3") {
    if (std::thread::hardware_concurrency() < 8)
      state.SetLabel("goal 0.9: n/a below 8 cores");
    else
      state.SetLabel(ratio <= 0.9 ? "goal 0.9: ok" : "goal 0.9: MISSED");
  }
}

// The three iterations are the three pairs behind the medians. The time that the library itself
// reports covers a whole pair, decode and generation together; the counters separate them.
BENCHMARK_CAPTURE(BM_GenerateAgainstBareDecode, mp3, std::string("mp3"))
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_GenerateAgainstBareDecode, flac, std::string("flac"))
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_GenerateAgainstBareDecode, wav, std::string("wav"))
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
