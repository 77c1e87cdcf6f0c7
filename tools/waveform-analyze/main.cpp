// waveform-analyze FILE [--out OUT] [--threads N]
//
// Developer tool: runs the waveform analysis on one audio file, writes the
// binary waveform form to OUT (FILE.rwf by default), and prints the timing
// line and the process's peak memory.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rt/escape.h"
#include "rt/log.h"
#include "waveform/generate.h"

namespace {

// A whole file mapped read-only; empty files map to an empty span.
class MappedFile {
 public:
  explicit MappedFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      size_ = static_cast<std::size_t>(st.st_size);
      if (size_ == 0) {
        ok_ = true;
      } else {
        void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
        if (p != MAP_FAILED) {
          data_ = p;
          ok_ = true;
          // Read once from start to end.
          ::madvise(p, size_, MADV_SEQUENTIAL);
          ::madvise(p, size_, MADV_WILLNEED);
        }
      }
    }
    ::close(fd);
  }
  ~MappedFile() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  explicit operator bool() const { return ok_; }
  std::span<const std::uint8_t> bytes() const {
    return {static_cast<const std::uint8_t*>(data_), data_ == nullptr ? 0 : size_};
  }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
  bool ok_ = false;
};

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

  // A developer's own file: no ceiling beyond what memory holds (the bridge
  // caps what it downloads before it ever gets this far). It is mapped, not
  // copied: the analysis reads it where it lies.
  const MappedFile mapped(file);
  if (!mapped) {
    std::fprintf(stderr, "waveform-analyze: cannot read %s\n", rt::debug_quoted(file).c_str());
    return 1;
  }
  const std::span<const std::uint8_t> bytes = mapped.bytes();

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
