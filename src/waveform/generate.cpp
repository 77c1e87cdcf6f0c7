/*
 * Turns an audio file's bytes into waveform data in two timed steps. generate_from_bytes first
 * runs decode_stage, where the decoder pushes samples through AnalysisSink into the MonoAnalysis
 * held by Decoded, then calls finish() on that analysis for the result. Errors returned or thrown
 * while decoding become error texts; an exception from finish() is outside the try block and
 * reaches the caller.
 */
#include "waveform/generate.h"

#include <exception>
#include <optional>

#include "rt/escape.h"
#include "rt/log.h"
#include "waveform/audio_decoder.h"
#include "waveform/decoder_flag.h"

namespace waveform {

namespace {

using SteadyClock = std::chrono::steady_clock;

struct Decoded {
  // Empty until the decoder has opened the file, since the analysis needs its sample rate.
  std::optional<MonoAnalysis> analysis;
  std::size_t samples = 0;
  bool cut = false;  // stopped at the analysis' length limit
};

// The decoder writes straight into the analysis' held signal.
class AnalysisSink final : public MonoSink {
 public:
  AnalysisSink(MonoAnalysis& analysis, const GenerateOptions& options)
      : analysis_(analysis), options_(options) {}
  std::span<double> prepare(std::size_t n) override { return analysis_.prepare(n); }
  void commit(std::size_t n) override {
    // The hook runs before the samples are committed, so if it throws, this piece never joins the
    // analysis.
    if (options_.inside_decoder) options_.inside_decoder();
    analysis_.commit(n);
  }
  void analyse_run(std::span<const double> samples, std::size_t at,
                   std::vector<ColumnRecord>& columns) const override {
    // The hook is not called here: a run counts once, when commit_run hands it over.
    analysis_.analyse_inside(samples, at, columns);
  }
  void commit_run(std::span<const double> samples, std::size_t at,
                  std::span<const ColumnRecord> columns) override {
    if (options_.inside_decoder) options_.inside_decoder();
    analysis_.append_analysed(samples, at, columns);
  }

 private:
  MonoAnalysis& analysis_;
  const GenerateOptions& options_;
};

// The decoding stage: probe, decode and mix, feeding the analysis as it goes.
std::expected<void, std::string> decode_stage(std::span<const std::uint8_t> bytes, std::string_view file_name,
                                              const GenerateOptions& options, Decoded& out) {
  auto decoder = AudioDecoder::open(bytes, file_name);
  if (!decoder) return std::unexpected(std::move(decoder.error()));
  // This must precede the sink, which keeps a reference to the analysis inside `out`.
  out.analysis.emplace((*decoder)->sample_rate(), options.analysis);
  (*decoder)->set_threads(options.analysis.threads);
  AnalysisSink sink(*out.analysis, options);
  out.samples = (*decoder)->decode(sink);
  // A decode that ends normally but yields nothing is still an error, so success implies at least
  // one sample.
  if (out.samples == 0) return std::unexpected("no audio samples decoded");
  out.cut = (*decoder)->cut_at_limit();
  return {};
}

}  // namespace

std::string format_duration(std::chrono::nanoseconds d) {
  struct Unit {
    std::int64_t ns;
    int digits;
    const char* name;
  };
  static constexpr Unit kUnits[] = {
      {1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "µs"}, {1, 0, "ns"}};
  // Negative durations are shown as zero.
  const std::int64_t ns = std::max<std::int64_t>(0, d.count());
  for (const Unit& u : kUnits) {
    // Picks the largest unit that fits at least once. The 1 ns entry is never skipped, so zero
    // comes out as 0ns.
    if (ns < u.ns && u.ns != 1) continue;
    std::string text = std::to_string(ns / u.ns);
    if (u.digits > 0 && ns % u.ns != 0) {
      std::string frac = std::to_string(ns % u.ns);
      // Restores the leading zeros to_string drops: 1,050,000 ns leaves 50000 after 1 ms, padded
      // to 050000 and trimmed to give 1.05ms. The remainder is nonzero, so trimming stops before
      // the string is empty.
      frac.insert(0, static_cast<std::size_t>(u.digits) - frac.size(), '0');
      while (frac.back() == '0') frac.pop_back();
      text += "." + frac;
    }
    return text + u.name;
  }
  return "0ns";
}

std::expected<WaveformData, std::string> generate_from_bytes(std::span<const std::uint8_t> bytes,
                                                             std::string_view file_name,
                                                             const GenerateOptions& options) {
  const auto start = SteadyClock::now();
  Decoded decoded;
  std::expected<void, std::string> stage;
  {
    // The guard's scope covers decoding and both handlers, and ends before finish() runs.
    DecoderFlagGuard in_decoder;
    try {
      stage = decode_stage(bytes, file_name, options, decoded);
    } catch (const std::exception& e) {
      stage = std::unexpected(
          fmt::format("{} on {}: {}", "audio decoder crashed", rt::debug_quoted(file_name), e.what()));
    } catch (...) {
      // An exception of another type carries no message to read, so the text ends after the colon
      // and space.
      stage = std::unexpected(
          fmt::format("{} on {}: {}", "audio decoder crashed", rt::debug_quoted(file_name), ""));
    }
  }
  if (!stage) return std::unexpected(std::move(stage.error()));
  const auto decoded_at = SteadyClock::now();

  // The analysis is engaged here because decode_stage creates it before it can return success.
  WaveformData data = decoded.analysis->finish();
  auto& log = rt::module_log("waveform");
  if (decoded.cut) {
    VB_WARN(log,
            "[WFM] generate_from_bytes: {} is longer than {} hours: only its first {} samples are analysed",
            rt::debug_quoted(file_name), kMaxAnalysedSeconds / 3600, decoded.samples);
  }
  // Checking the level first avoids formatting the durations when the line would be dropped.
  if (log.should_log(spdlog::level::info)) {
    VB_INFO(log, "[WFM] generate_from_bytes: decode {}, build {} ({} samples)",
            format_duration(decoded_at - start), format_duration(SteadyClock::now() - decoded_at),
            decoded.samples);
  }
  return data;
}

}  // namespace waveform
