#pragma once
// Sets up the program's logging: the daily file in the log folder behind the
// non-blocking writer, standard output, the per-target filter of
// VELMARIDON_LOG (or the default), and the crash-report layer.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "main/log_filter.h"
#include "main/log_output.h"
#include "platform/crash_reporter.h"

namespace logging {

struct LoggingOptions {
  std::filesystem::path log_dir;
  std::shared_ptr<platform::CrashClient> crash;  // may be null
  // The value of VELMARIDON_LOG; nullptr when unset.
  const char* filter_env = nullptr;
  int stdout_fd = 1;
  std::size_t queue_capacity = LogWriter::kDefaultCapacity;
};

// Held by main; releasing it writes out the queued lines and puts logging back
// to standard output only.
class LoggingGuard {
 public:
  ~LoggingGuard();
  LoggingGuard(const LoggingGuard&) = delete;
  LoggingGuard& operator=(const LoggingGuard&) = delete;
  const LogWriter& writer() const { return *writer_; }

 private:
  friend std::expected<std::unique_ptr<LoggingGuard>, std::string> setup_logging(const LoggingOptions&);
  explicit LoggingGuard(std::shared_ptr<LogWriter> writer) : writer_(std::move(writer)) {}
  std::shared_ptr<LogWriter> writer_;
};

// Fails when the log file cannot be opened or logging is already set up.
std::expected<std::unique_ptr<LoggingGuard>, std::string> setup_logging(const LoggingOptions& options);

// Writes out what is queued (bounded wait); for the fatal-error hook.
void flush_logs();

}  // namespace logging
