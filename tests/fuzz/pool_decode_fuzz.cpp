// Each input decoded twice, on one thread and in runs on the pool, and the
// two must agree exactly: the samples bit for bit, their count, and whether
// the stream was cut at the limit. The pool decodes FLAC and MP3 in their own
// containers and PCM in WAV; an MP3 run also checks its first samples against
// the run before's.
//
// Input: a byte of settings, a byte of run size (bits 0-1; bit 2: the pool's
// runs come back as runs with columns computed ahead, as the analysis takes
// them), a byte of repeats and a u16
// (big-endian) split, then the file. The file's bytes from the split on are
// repeated (the repeats + 1 times in all, up to kMaxFileBytes), so that a few
// frames make a stream of many runs. Settings: bits 0-1 the file name (its
// extension is the probe's hint), 2-3 the MP3 pre-roll (short ones make runs
// that miss the run before and hand the stream to the calling thread), 4-5
// the pool's thread count, 6-7 the sample limit. The runs are short (a few
// KiB or thousand samples), so that each input decodes little: the rules at
// their ends are the same at any length.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "rt/log.h"
#include "waveform/audio_decoder.h"

namespace {

using namespace waveform;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

constexpr std::size_t kMaxFileBytes = 16 * 1024;
const char* const kNames[] = {"t.mp3", "t.flac", "track", "t.wav"};
const struct { std::size_t packets, bytes; } kPreRolls[] = {{16, 4096}, {0, 0}, {1, 0}, {4, 256}};
const unsigned kThreads[] = {2, 3, 4, 0};
const struct {
  std::size_t bytes, samples;
} kRunSizes[] = {{4096, 8192}, {1024, 2048}, {16384, 4096}, {512, 1024}};
const std::size_t kLimits[] = {40'000, 1'000, 10'001, 4'097};

// Samples into one buffer sized for the limit up front: the decoder writes
// them in place, and nothing is copied or grown on the way.
class Samples final : public MonoSink {
 public:
  void reserve(std::size_t limit) { buf_.resize(limit + 4096); }
  std::span<double> prepare(std::size_t n) override {
    if (used_ + n > buf_.size()) buf_.resize(used_ + n);
    return {buf_.data() + used_, n};
  }
  void commit(std::size_t n) override { used_ += n; }
  void analyse_run(std::span<const double> samples, std::size_t,
                   std::vector<ColumnRecord>& columns) const override {
    columns.assign(ahead && !samples.empty() ? 1 : 0, ColumnRecord{});
  }
  void commit_run(std::span<const double> samples, std::size_t, std::span<const ColumnRecord>) override {
    std::copy(samples.begin(), samples.end(), prepare(samples.size()).begin());
    commit(samples.size());
  }
  std::span<const double> taken() const { return {buf_.data(), used_}; }
  bool ahead = false;

 private:
  std::vector<double> buf_;
  std::size_t used_ = 0;
};

struct Decoded {
  bool opened = false;
  std::string error;
  std::size_t count = 0;
  bool cut = false;
  Samples mono;
};

struct Setup {
  const char* name;
  std::size_t pre_packets, pre_bytes, run_bytes, run_samples, limit;
  bool ahead;
};

Decoded decode(std::span<const std::uint8_t> file, const Setup& s, unsigned threads) {
  Decoded out;
  auto decoder = AudioDecoder::open(file, s.name);
  if (!decoder) {
    out.error = decoder.error();
    return out;
  }
  out.opened = true;
  (*decoder)->set_threads(threads);
  (*decoder)->set_pre_roll(s.pre_packets, s.pre_bytes);
  (*decoder)->set_run_size(s.run_bytes, s.run_samples);
  out.mono.reserve(s.limit);
  out.mono.ahead = s.ahead;
  out.count = (*decoder)->decode(out.mono, s.limit);
  out.cut = (*decoder)->cut_at_limit();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    rt::set_level(spdlog::level::off);
    return true;
  }();
  (void)quiet;
  if (size < 5) return 0;
  const std::uint8_t settings = data[0];
  const std::span<const std::uint8_t> body(data + 5, size - 5);
  const std::size_t split = std::min<std::size_t>(std::size_t{data[3]} << 8 | data[4], body.size());
  std::vector<std::uint8_t> file(body.begin(), body.end());
  for (int r = 0; r < data[2] && split < body.size() && file.size() + body.size() - split <= kMaxFileBytes;
       ++r)
    file.insert(file.end(), body.begin() + static_cast<std::ptrdiff_t>(split), body.end());

  const auto pre = kPreRolls[settings >> 2 & 3];
  const auto run = kRunSizes[data[1] & 3];
  const Setup setup{kNames[settings & 3],       pre.packets,       pre.bytes, run.bytes, run.samples,
                    kLimits[settings >> 6 & 3], (data[1] & 4) != 0};
  const Decoded one = decode(file, setup, 1);
  const Decoded pool = decode(file, setup, kThreads[settings >> 4 & 3]);
  check(one.opened == pool.opened && one.error == pool.error);
  check(one.count == pool.count && one.cut == pool.cut);
  const auto a = one.mono.taken(), b = pool.mono.taken();
  check(one.count == a.size() && one.count <= setup.limit);
  check(a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size_bytes()) == 0));
  return 0;
}
