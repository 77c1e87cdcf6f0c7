// waveform-analyze FILE [--out OUT] [--threads N]
//
// Developer tool: runs the waveform analysis on one audio file, writes the
// binary waveform form to OUT (FILE.rwf by default), and prints the timing
// line and the process's peak memory.

#include <sys/resource.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "rt/escape.h"
#include "rt/log.h"
#include "waveform/generate.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: waveform-analyze FILE [--out OUT] [--threads N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string file;
  std::string out;
  unsigned threads = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--out" && i + 1 < argc) {
      out = argv[++i];
    } else if (arg == "--threads" && i + 1 < argc) {
      const std::string_view v = argv[++i];
      const auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), threads);
      if (ec != std::errc() || p != v.data() + v.size()) return usage();
    } else if (file.empty() && !arg.starts_with("--")) {
      file = arg;
    } else {
      return usage();
    }
  }
  if (file.empty()) return usage();
  if (out.empty()) out = file + ".rwf";

  std::ifstream in(file, std::ios::binary | std::ios::ate);
  if (!in) {
    std::fprintf(stderr, "waveform-analyze: cannot read %s\n", rt::debug_quoted(file).c_str());
    return 1;
  }
  // A developer's own file: no ceiling beyond what memory holds (the bridge
  // caps what it downloads before it ever gets this far).
  const auto size = static_cast<std::uint64_t>(in.tellg());
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
  if (!in) {
    std::fprintf(stderr, "waveform-analyze: cannot read %s\n", rt::debug_quoted(file).c_str());
    return 1;
  }

  waveform::GenerateOptions options;
  options.analysis.threads = threads;
  auto result = waveform::generate_from_bytes(bytes, file, options);
  if (!result) {
    std::fprintf(stderr, "waveform-analyze: %s\n", rt::escape_text(result.error()).c_str());
    return 1;
  }
  const std::vector<std::uint8_t> form = waveform::write_binary(*result);
  std::ofstream o(out, std::ios::binary | std::ios::trunc);
  o.write(reinterpret_cast<const char*>(form.data()), static_cast<std::streamsize>(form.size()));
  if (!o) {
    std::fprintf(stderr, "waveform-analyze: cannot write %s\n", rt::debug_quoted(out).c_str());
    return 1;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("columns %u, %zu bytes to %s\npeak memory %.1f MB\n", result->column_count, form.size(),
              rt::debug_quoted(out).c_str(), static_cast<double>(usage.ru_maxrss) / 1024.0);
  return 0;
}
