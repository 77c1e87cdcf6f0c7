/*
 * Carries log lines from spdlog to the console, to daily files and to the crash client. LineSink
 * formats a message once, writes it to the console in the logging thread and queues it;
 * LogWriter's own thread takes the queue in batches and hands the lines to its output.
 * DailyLogFile picks the file by the line's date and prunes old files to hold a size and age
 * limit; it takes no lock, so its callers must write one at a time. CrashSink works apart from
 * these.
 */
#include "main/log_output.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "rt/thread_name.h"
#include "rt/utc_time.h"

namespace logging {

namespace {

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

// Names are padded to five columns so that targets line up; critical takes the default case and
// shows as ERROR.
std::pair<std::string_view, std::string_view> level_look(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return {"\x1b[35m", "TRACE"};
    case spdlog::level::debug:
      return {"\x1b[34m", "DEBUG"};
    case spdlog::level::info:
      return {"\x1b[32m", " INFO"};
    case spdlog::level::warn:
      return {"\x1b[33m", " WARN"};
    default:
      return {"\x1b[31m", "ERROR"};
  }
}

// Room kept for the one line that says the folder is full.
constexpr std::uint64_t kNoticeRoom = 256;

// The date of a daily file's name, "<prefix>.YYYY-MM-DD", or "" for any other name.
std::string_view date_of(std::string_view name, std::string_view prefix) {
  // The 11 are the dot and the ten date characters. Only the shape is checked, so 2024-99-99
  // passes.
  if (name.size() != prefix.size() + 11 || !name.starts_with(prefix) || name[prefix.size()] != '.') return {};
  const std::string_view date = name.substr(prefix.size() + 1);
  for (std::size_t i = 0; i < date.size(); ++i) {
    const bool dash = i == 4 || i == 7;
    if (dash ? date[i] != '-' : (date[i] < '0' || date[i] > '9')) return {};
  }
  return date;
}

// 0, or the error that stopped the write; `written` counts what went in.
int write_fd(int fd, std::string_view data, std::size_t& written) {
  written = 0;
  while (written < data.size()) {
    const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // A write that takes nothing would otherwise keep this loop going forever.
    if (n == 0) return EIO;
    written += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace

std::string format_line(TimePoint time, spdlog::level::level_enum level, std::string_view target,
                        std::string_view message) {
  const auto [colour, name] = level_look(level);
  std::string line;
  line.reserve(64 + target.size() + message.size());
  line += kDim;
  line += rt::utc_timestamp(time);
  line += kReset;
  line += ' ';
  line += colour;
  line += name;
  line += kReset;
  line += ' ';
  line += kDim;
  line += target;
  line += ':';
  line += kReset;
  line += ' ';
  line += message;
  line += '\n';
  return line;
}

std::expected<std::unique_ptr<DailyLogFile>, std::string> DailyLogFile::open(
    std::filesystem::path dir, TimePoint now, std::string prefix, LogRetention retention,
    std::shared_ptr<rt::ConsoleOutput> console) {
  retention.days = std::max(retention.days, 1);
  std::unique_ptr<DailyLogFile> file(
      new DailyLogFile(std::move(dir), std::move(prefix), retention, std::move(console)));
  // Today's file is opened before pruning because prune spares the file whose date is in date_.
  if (auto ok = file->open_date(rt::utc_date(now)); !ok) return std::unexpected(ok.error());
  file->prune(now, kNoticeRoom);
  return file;
}

// Recounts total_ from the folder, then removes files, oldest first, that are too old or while the
// sum leaves no room. With a limit of 1000, room of 256 and files of 400, 300 and 200 (the last
// one current), 900 + 256 is too much, so the 400 goes and 500 + 256 fits. The current file is
// spared, so the total can still be over the limit afterwards.
void DailyLogFile::prune(TimePoint now, std::uint64_t room) {
  struct Daily {
    std::string date;
    std::filesystem::path path;
    std::uint64_t size;
  };
  std::vector<Daily> files;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::string_view date = date_of(name, prefix_);
    if (date.empty()) continue;
    // Only regular files of our own: a link or a folder of that name is not ours to remove.
    std::error_code st;
    if (!it->is_regular_file(st) || it->is_symlink(st)) continue;
    const std::uintmax_t size = it->file_size(st);
    files.push_back({std::string(date), it->path(), st ? 0 : static_cast<std::uint64_t>(size)});
  }
  std::sort(files.begin(), files.end(), [](const Daily& a, const Daily& b) { return a.date < b.date; });
  total_ = 0;
  for (const Daily& f : files) total_ += f.size;
  // Today counts as one of the kept days: with 3 days on 2024-05-10, the oldest kept date is
  // 2024-05-08.
  const std::string oldest_kept =
      rt::utc_date(now - std::chrono::hours(24) * static_cast<std::int64_t>(retention_.days - 1));
  for (const Daily& f : files) {
    if (f.date == date_) continue;
    if (f.date >= oldest_kept && total_ + room <= retention_.max_bytes) continue;
    std::error_code rm;
    if (std::filesystem::remove(f.path, rm)) total_ -= f.size;
  }
}

DailyLogFile::~DailyLogFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> DailyLogFile::open_date(const std::string& date) {
  const auto path = dir_ / (prefix_ + "." + date);
  // The new file is opened before the old one is closed, so on failure fd_ and date_ stay as they
  // were and the next line tries again. O_APPEND continues the same day's file after a restart.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0)
    return std::unexpected(
        fmt::format("cannot open the log file {}: {}", path.string(), std::strerror(errno)));
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  date_ = date;
  return {};
}

void DailyLogFile::write(std::string_view line, TimePoint time) {
  const auto date = rt::utc_date(time);
  // A failed rotation keeps writing to the old file rather than losing lines.
  if (date != date_ && open_date(date)) {
    // full_ holds for one date only, so a new day's file gets a fresh try.
    full_ = false;
    prune(time, line.size() + kNoticeRoom);
  }
  if (fd_ < 0 || full_) return;
  // Room for the notice is counted with the line: at a limit of 10000, a total of 9700 and a line
  // of 100 come to 10056, so pruning is tried before the line is given up.
  if (total_ + line.size() + kNoticeRoom > retention_.max_bytes) {
    prune(time, line.size() + kNoticeRoom);
    if (total_ + line.size() + kNoticeRoom > retention_.max_bytes) {
      full_ = true;
      const std::string notice =
          format_line(time, spdlog::level::warn, "VelmaridonBridge",
                      fmt::format("The log folder is at its limit of {} bytes: the rest of {} is left out of "
                                  "the log files",
                                  retention_.max_bytes, date_));
      if (total_ + notice.size() <= retention_.max_bytes) append(notice, time);
      tell_console(notice);
      return;
    }
  }
  append(line, time);
}

// refused_ counts the lines lost since the last good write, and torn_ tells that a write stopped
// partway. After two losses the next call first writes that 2 lines were missed, led by a newline
// if a fragment ends the file.
void DailyLogFile::append(std::string_view line, TimePoint time) {
  std::size_t written = 0;
  if (refused_ > 0) {
    // What went missing is said in the file first, on a line of its own.
    std::string missed = format_line(time, spdlog::level::warn, "VelmaridonBridge",
                                     fmt::format("The log file missed {} lines", refused_));
    if (torn_) missed.insert(0, "\n");
    const int err = write_fd(fd_, missed, written);
    total_ += written;
    if (err != 0) {
      // The current line is lost as well, since it may not go in ahead of the notice.
      ++refused_;
      torn_ = torn_ || written > 0;
      return;
    }
    refused_ = 0;
    torn_ = false;
  }
  const int err = write_fd(fd_, line, written);
  total_ += written;
  if (err == 0) return;
  torn_ = written > 0;
  // Only the first loss of a run reaches the console, so a lasting disk error does not flood it.
  if (refused_++ == 0)
    tell_console(format_line(time, spdlog::level::warn, "VelmaridonBridge",
                             fmt::format("The log file {} stopped taking lines: {}. Until it takes them "
                                         "again, lines reach standard output only",
                                         current_path().string(), std::strerror(err))));
}

void DailyLogFile::tell_console(const std::string& line) {
  if (console_) console_->write(line);
}

LogWriter::LogWriter(std::unique_ptr<LineOutput> output, std::size_t capacity)
    : output_(std::move(output)), capacity_(capacity) {
  thread_ = std::thread([this] { run(); });
}

// run leaves its loop only once the queue is empty, so lines queued before this point are still
// handed to the output.
LogWriter::~LogWriter() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

// Does not wait for the disk: with a full queue the line is dropped and counted, and run later
// reports the number.
bool LogWriter::push(std::string line, TimePoint time) {
  {
    std::lock_guard lock(mu_);
    if (queue_.size() >= capacity_ || stopping_) {
      ++dropped_;
      return false;
    }
    queue_.push_back({std::move(line), time});
    ++pushed_;
  }
  wake_.notify_one();
  return true;
}

std::uint64_t LogWriter::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

// Waits for the lines pushed before the call, not for later ones: with 10 pushed and 7 done, until
// done_ reaches 10 or the limit passes. The caller is not told which.
void LogWriter::drain(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  const auto target = pushed_;
  written_.wait_for(lock, limit, [&] { return done_ >= target; });
}

void LogWriter::run() {
  rt::name_this_thread("vb-log-writer");
  std::uint64_t reported_drops = 0;
  std::unique_lock lock(mu_);
  while (true) {
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty() && stopping_) break;
    std::deque<Entry> batch;
    batch.swap(queue_);
    const auto drops = dropped_;
    // Output runs without the lock so that a slow write does not hold up push.
    lock.unlock();
    for (const auto& e : batch) output_->write(e.line, e.time);
    if (drops != reported_drops) {
      const auto now = std::chrono::system_clock::now();
      output_->write(
          format_line(now, spdlog::level::warn, "VelmaridonBridge",
                      fmt::format("the log queue was full: {} lines were dropped", drops - reported_drops)),
          now);
      reported_drops = drops;
    }
    output_->flush();
    lock.lock();
    // Counted only after the flush, so drain does not take unflushed lines for done.
    done_ += batch.size();
    written_.notify_all();
  }
}

LineSink::LineSink(std::shared_ptr<LogWriter> writer, std::shared_ptr<rt::ConsoleOutput> console)
    : writer_(std::move(writer)), console_(std::move(console)) {}

void LineSink::log(const spdlog::details::log_msg& msg) {
  std::string line =
      format_line(msg.time, msg.level, std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                  std::string_view(msg.payload.data(), msg.payload.size()));
  // The console comes first because the push below moves the line away.
  if (console_) console_->write(line);
  if (writer_) writer_->push(std::move(line), msg.time);
}

void CrashSink::log(const spdlog::details::log_msg& msg) {
  if (!client_) return;
  const std::string_view target(msg.logger_name.data(), msg.logger_name.size());
  if (target == "qtn_discovery") return;
  platform::CrashRecord record;
  switch (msg.level) {
    case spdlog::level::info:
      record.level = platform::CrashLevel::kInfo;
      break;
    case spdlog::level::warn:
      record.level = platform::CrashLevel::kWarning;
      break;
    case spdlog::level::err:
    case spdlog::level::critical:
      record.level = platform::CrashLevel::kError;
      break;
    default:
      return;
  }
  record.target = std::string(target);
  record.message = std::string(msg.payload.data(), msg.payload.size());
  record.time = msg.time;
  // Info and above become log records; errors are also captured as events, while info and warnings
  // are left as breadcrumbs.
  client_->add_log_record(record);
  if (record.level == platform::CrashLevel::kError)
    client_->capture_event(record);
  else
    client_->add_breadcrumb(record);
}

}  // namespace logging
