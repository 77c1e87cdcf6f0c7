#pragma once
// The program's standard output and standard error, written without ever
// waiting: a terminal paused with Ctrl+S or a launcher that never reads its
// pipe must not stop the thread that logs (the bridge's loops among them).
// A text that does not fit is left out and counted; the next text that fits is
// preceded by one "[WARN] " line that says how many were left out.
//
// Besides the log lines, the outputs carry the per-deck track announcements on
// standard output and the socket layer's own "[WARN] " and "[INFO] " lines on
// standard error. Peer text in them must already be escaped.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace spdlog::sinks {
class sink;
}

namespace rt {

class ConsoleOutput {
 public:
  // Writes to `fd` (not taken over); `name` ("standard output") is for the
  // line that counts what was left out. A pipe or a terminal is written
  // through a non-blocking description of its own, so the flags of the
  // descriptor, which the parent's shell may share, stay as they are.
  ConsoleOutput(int fd, std::string name);
  ~ConsoleOutput();
  ConsoleOutput(const ConsoleOutput&) = delete;
  ConsoleOutput& operator=(const ConsoleOutput&) = delete;

  // Thread-safe and never waits. False when `text` was left out (counted). A
  // text written in part is finished before anything else goes out.
  bool write(std::string_view text);
  // Texts left out so far.
  std::uint64_t dropped() const;

 private:
  void prepare();
  // Bytes of `data` that went out; -1 when nothing could (the reason in errno).
  long write_some(std::string_view data);
  bool finish_rest();

  int fd_;
  int own_fd_ = -1;  // the non-blocking description, when one was made
  bool socket_ = false;
  bool poll_first_ = false;  // a pipe or terminal that could not be opened anew
  bool prepared_ = false;
  dev_t dev_ = 0;  // what fd_ was when the above were chosen
  ino_t ino_ = 0;
  std::string name_;
  mutable std::mutex mu_;
  std::string rest_;  // the unwritten end of a text written in part
  std::uint64_t dropped_ = 0;
  std::uint64_t reported_ = 0;
};

// The process's standard output and standard error (descriptors 1 and 2).
const std::shared_ptr<ConsoleOutput>& standard_output();
const std::shared_ptr<ConsoleOutput>& standard_error();

// A log sink in spdlog's default form on standard_output(): the loggers' sink
// before the program sets up its own, and after.
std::shared_ptr<spdlog::sinks::sink> stdout_sink();

// `text` as given, line end included, on standard output.
void write_stdout(std::string_view text);
// `line` and a line end, on standard error.
void write_stderr_line(std::string_view line);

}  // namespace rt
