#include "main/logging.h"

#include <signal.h>

#include <atomic>
#include <mutex>

#include "rt/log.h"

namespace logging {

namespace {

std::mutex g_mu;
std::shared_ptr<LogWriter> g_writer;  // the active writer, for flush_logs
std::atomic<bool> g_installed{false};

}  // namespace

std::expected<std::unique_ptr<LoggingGuard>, std::string> setup_logging(const LoggingOptions& options) {
  if (g_installed.exchange(true)) return std::unexpected(std::string("logging is already set up"));
  std::shared_ptr<rt::ConsoleOutput> console;
  if (options.stdout_fd == 1)
    console = rt::standard_output();
  else if (options.stdout_fd >= 0)
    console = std::make_shared<rt::ConsoleOutput>(options.stdout_fd, "standard output");
  auto file =
      DailyLogFile::open(options.log_dir, std::chrono::system_clock::now(), "velmaridon.log", {}, console);
  if (!file) {
    g_installed = false;
    return std::unexpected(file.error());
  }
  // Standard output may be a pipe whose reader has gone (a closed terminal, a
  // log viewer that quit); writing to it must fail, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  auto writer = std::make_shared<LogWriter>(std::move(*file), options.queue_capacity);
  std::string rejected;
  const LogFilter filter = filter_from_env(options.filter_env, &rejected);
  rt::set_level_policy([filter](std::string_view target) { return filter.level_for(target); });
  std::vector<spdlog::sink_ptr> sinks{std::make_shared<LineSink>(writer, console)};
  if (options.crash) sinks.push_back(std::make_shared<CrashSink>(options.crash));
  rt::set_sinks(std::move(sinks));
  {
    std::lock_guard lock(g_mu);
    g_writer = writer;
  }
  if (!rejected.empty())
    VB_WARN(rt::module_log("main"), "VELMARIDON_LOG is not a valid filter ({}); using the default filter",
            rejected);
  return std::unique_ptr<LoggingGuard>(new LoggingGuard(std::move(writer)));
}

LoggingGuard::~LoggingGuard() {
  rt::set_sinks({rt::stdout_sink()});
  {
    std::lock_guard lock(g_mu);
    g_writer.reset();
  }
  writer_.reset();  // the last owner: writes out the queue and joins
  g_installed = false;
}

void flush_logs() {
  std::shared_ptr<LogWriter> writer;
  {
    std::lock_guard lock(g_mu);
    writer = g_writer;
  }
  if (writer) writer->drain(std::chrono::milliseconds(1000));
}

}  // namespace logging
