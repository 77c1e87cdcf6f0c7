#pragma once
// Where log lines go: the daily file (through a bounded, lossy writer queue),
// standard output, and the crash-report client.
//
// A line is formatted once, on the thread that logs, and the same bytes go to
// standard output and into the queue. The queue's writer thread is the only one
// that touches the file, so a slow disk never stalls a bridge loop: when the
// queue is full, new lines are dropped and counted, and the file later says how
// many were lost.

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/sink.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/crash_reporter.h"
#include "rt/console.h"

namespace logging {

using TimePoint = std::chrono::system_clock::time_point;

// The full line with its colour codes:
// <dim>2026-03-01T12:00:00.123456Z<reset> <colour> INFO<reset> <dim>target:<reset> message\n
std::string format_line(TimePoint time, spdlog::level::level_enum level, std::string_view target,
                        std::string_view message);

// Receives the lines of the writer thread.
class LineOutput {
 public:
  virtual ~LineOutput() = default;
  virtual void write(std::string_view line, TimePoint time) = 0;
  virtual void flush() {}
};

// How much of the log folder is kept: the daily files of the last `days` UTC
// days (today's included), and at most `max_bytes` of them in all.
struct LogRetention {
  int days = 14;
  std::uint64_t max_bytes = 100'000'000;
};

// velmaridon.log.YYYY-MM-DD in one folder, named by the UTC date of each line:
// the first line after UTC midnight starts the next file. Lines are appended
// to an existing file of the same day.
//
// The folder cannot fill the disk: daily files older than the retention's days,
// and then the oldest others while the folder would pass its bytes, are removed
// at start, when the day rolls over and when a line would not fit. A day that
// alone fills the folder ends its file with one line that says so, and its later
// lines reach standard output only. Other files in the folder are left alone.
// When the file stops taking lines (the disk is full, the folder went
// read-only), `console` gets one line that says so; once a line goes in again,
// the file says how many it missed. Runs on the log writer's thread (and at
// start on the caller's).
class DailyLogFile final : public LineOutput {
 public:
  static std::expected<std::unique_ptr<DailyLogFile>, std::string> open(
      std::filesystem::path dir, TimePoint now, std::string prefix = "velmaridon.log",
      LogRetention retention = {}, std::shared_ptr<rt::ConsoleOutput> console = rt::standard_output());
  ~DailyLogFile() override;
  void write(std::string_view line, TimePoint time) override;
  std::filesystem::path current_path() const { return dir_ / (prefix_ + "." + date_); }

 private:
  DailyLogFile(std::filesystem::path dir, std::string prefix, LogRetention retention,
               std::shared_ptr<rt::ConsoleOutput> console)
      : dir_(std::move(dir)),
        prefix_(std::move(prefix)),
        retention_(retention),
        console_(std::move(console)) {}
  std::expected<void, std::string> open_date(const std::string& date);
  // Removes what the retention no longer keeps, so that `room` more bytes fit.
  void prune(TimePoint now, std::uint64_t room);
  // Writes one line into the file; tells the console once when lines stop going in.
  void append(std::string_view line, TimePoint time);
  void tell_console(const std::string& line);

  std::filesystem::path dir_;
  std::string prefix_;
  LogRetention retention_;
  std::string date_;
  int fd_ = -1;
  std::uint64_t total_ = 0;  // bytes of the daily files, today's included
  bool full_ = false;        // today's file holds all the folder may
  std::shared_ptr<rt::ConsoleOutput> console_;
  std::uint64_t refused_ = 0;  // lines the file did not take since the last that went in
  bool torn_ = false;          // the last refused line went in part of the way
};

// The bounded queue in front of a LineOutput, emptied by one writer thread.
class LogWriter {
 public:
  static constexpr std::size_t kDefaultCapacity = 128'000;

  explicit LogWriter(std::unique_ptr<LineOutput> output, std::size_t capacity = kDefaultCapacity);
  // Writes out everything queued, then stops the thread.
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Never waits for the writer: false (and counted) when the queue is full.
  bool push(std::string line, TimePoint time);
  std::uint64_t dropped() const;
  // Waits until what was queued before the call is written, at most `limit`.
  void drain(std::chrono::milliseconds limit);

 private:
  struct Entry {
    std::string line;
    TimePoint time;
  };
  void run();

  std::unique_ptr<LineOutput> output_;
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable written_;
  std::deque<Entry> queue_;
  std::uint64_t pushed_ = 0;
  std::uint64_t done_ = 0;  // entries taken and written (or dropped) so far
  std::uint64_t dropped_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

// Formats each line and hands it to standard output (on the calling thread,
// never waiting: a line that does not fit there is left out and counted) and
// to the writer.
class LineSink final : public spdlog::sinks::sink {
 public:
  LineSink(std::shared_ptr<LogWriter> writer, std::shared_ptr<rt::ConsoleOutput> console);
  void log(const spdlog::details::log_msg& msg) override;
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  std::shared_ptr<LogWriter> writer_;
  std::shared_ptr<rt::ConsoleOutput> console_;
};

// Log events into the crash-report client: INFO and WARN become breadcrumbs,
// ERROR becomes a crash event, all three also log records; DEBUG and TRACE
// nothing. The target "qtn_discovery" never reaches the client.
class CrashSink final : public spdlog::sinks::sink {
 public:
  explicit CrashSink(std::shared_ptr<platform::CrashClient> client) : client_(std::move(client)) {}
  void log(const spdlog::details::log_msg& msg) override;
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  std::shared_ptr<platform::CrashClient> client_;
};

}  // namespace logging
