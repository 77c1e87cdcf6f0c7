/*
 * Tests the logging from its parts up to the whole: the filter that gives each target its level,
 * the line format, the daily files with their limits in days and bytes, the writer's bounded
 * queue, and then the complete set-up. The DailyLogFile tests pass the time in with each line, so
 * a day can roll over without waiting. The LoggingSetup tests put a pipe in place of standard
 * output and a recording client in place of the crash reporter, log through rt, and compare what
 * reached the file, the pipe and the client.
 */
#include "main/logging.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QLoggingCategory>
#include <QtGlobal>
#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <thread>

extern "C" {
#include <libavutil/log.h>
}

#include "main/ffmpeg_log.h"
#include "main/log_filter.h"
#include "main/log_output.h"
#include "main/qt_log.h"
#include "rt/log.h"
#include "rt/utc_time.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using logging::Level;

// The calendar fields count years from 1900 and months from 0. timegm reads them as UTC, so the
// result does not depend on the time zone of the machine that runs the tests.
std::chrono::system_clock::time_point utc(int y, int mo, int d, int h, int mi, int s, int us) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return std::chrono::system_clock::from_time_t(::timegm(&tm)) + std::chrono::microseconds(us);
}

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  // A file that cannot be opened reads as empty text, so a missing file shows up as a failed
  // comparison and not as an error of its own.
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/vb-logs-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(LogFilter, ParsesDirectivesStrictly) {
  struct Case {
    const char* text;
    bool valid;
  };
  // A part between commas is a level, a target, or target=level; case does not matter in a level,
  // nor do spaces around the parts. One bad or empty part makes the whole filter invalid, so
  // "info," fails although "info" alone would pass.
  const Case cases[] = {
      {"debug", true},
      {"WARN", true},
      {"info,VelmaridonBridge::prolink=debug", true},
      {" ffmpeg = off , qt=error ", true},
      {"qtn_discovery", true},
      {"", false},
      {"  ", false},
      {",", false},
      {"info,", false},
      {"info,,warn", false},
      {"debug!", false},
      {"prolink=verbose", false},
      {"=info", false},
      {"a b=info", false},
      {"[span]=info", false},
      {"prolink=debug=x", false},
      {"::x=info", false},
  };
  for (const auto& c : cases) EXPECT_EQ(logging::parse_log_filter(c.text).has_value(), c.valid) << c.text;
}

TEST(LogFilter, MostSpecificDirectiveWinsAtModuleBoundaries) {
  auto f =
      logging::parse_log_filter("warn,VelmaridonBridge=info,VelmaridonBridge::prolink=debug,qtn_discovery");
  ASSERT_TRUE(f.has_value());
  // A directive covers its target and what follows it after "::". So prolinkx is not under prolink
  // and gets info from VelmaridonBridge, while VelmaridonBridgeX gets only the general warn. A
  // target named without a level, like qtn_discovery, lets everything through from trace up, and
  // it does not reach the shorter name qt.
  const std::pair<const char*, Level> cases[] = {
      {"VelmaridonBridge", Level::info},
      {"VelmaridonBridge::networking", Level::info},
      {"VelmaridonBridge::prolink", Level::debug},
      {"VelmaridonBridge::prolink::status", Level::debug},
      {"VelmaridonBridge::prolinkx", Level::info},
      {"VelmaridonBridgeX", Level::warn},
      {"qtn_discovery", Level::trace},
      {"qt", Level::warn},
  };
  for (const auto& [target, level] : cases) EXPECT_EQ(f->level_for(target), level) << target;
}

TEST(LogFilter, DefaultAndInvalidEnvironment) {
  const auto d = logging::default_log_filter();
  EXPECT_EQ(d.level_for("VelmaridonBridge::networking"), Level::info);
  EXPECT_EQ(d.level_for("qt::qml"), Level::info);
  for (auto t : {"ffmpeg::format", "ffmpeg::core", "ffmpeg::mp3", "ffmpeg::aac"})
    EXPECT_EQ(d.level_for(t), Level::warn);
  EXPECT_EQ(d.level_for("ffmpeg::codec"), Level::info);

  std::string why;
  // The bad second part also discards the good "debug" before it: the result is the default filter
  // with info, and the reason names the part that failed.
  const auto bad = logging::filter_from_env("debug,nonsense=loud", &why);
  EXPECT_EQ(bad.level_for("VelmaridonBridge"), Level::info);
  EXPECT_NE(why.find("nonsense=loud"), std::string::npos);
  EXPECT_EQ(logging::filter_from_env("debug").level_for("VelmaridonBridge"), Level::debug);
  // A null text means that the variable is not set, which gives the default filter with its
  // quieter ffmpeg targets.
  EXPECT_EQ(logging::filter_from_env(nullptr).level_for("ffmpeg::mp3"), Level::warn);
}

TEST(LogLine, FullFormatWithColours) {
  // The 1234 microseconds must come out as .001234, padded to six digits. The level is padded to
  // five characters, so INFO has a space before it and ERROR has none.
  const auto t = utc(2026, 3, 1, 12, 0, 5, 1234);
  EXPECT_EQ(logging::format_line(t, Level::info, "VelmaridonBridge::networking", "hello"),
            "\x1b[2m2026-03-01T12:00:05.001234Z\x1b[0m \x1b[32m INFO\x1b[0m "
            "\x1b[2mVelmaridonBridge::networking:\x1b[0m hello\n");
  EXPECT_EQ(logging::format_line(t, Level::err, "panic", "x"),
            "\x1b[2m2026-03-01T12:00:05.001234Z\x1b[0m \x1b[31mERROR\x1b[0m \x1b[2mpanic:\x1b[0m x\n");
  // The dimmed timestamp takes 4 + 27 + 4 characters and the space after it one more, so the level
  // starts at 36. Its colour and the padded name take 5 characters each, hence 10.
  EXPECT_EQ(logging::format_line(t, Level::warn, "t", "").substr(36, 10), "\x1b[33m WARN");
}

TEST(DailyLogFile, NamesFilesByTheUtcDateOfEachLine) {
  TempDir dir;
  const auto before = utc(2026, 2, 28, 23, 59, 59, 900000);
  // The two times are 200 ms apart on either side of midnight UTC. The time passed with the line
  // picks the file, not the moment at which the file was opened.
  const auto after = utc(2026, 3, 1, 0, 0, 0, 100000);
  {
    auto file = logging::DailyLogFile::open(dir.path(), before);
    ASSERT_TRUE(file.has_value()) << file.error();
    (*file)->write("one\n", before);
    (*file)->write("two\n", after);
  }
  EXPECT_EQ(read_file(dir.path() / "velmaridon.log.2026-02-28"), "one\n");
  EXPECT_EQ(read_file(dir.path() / "velmaridon.log.2026-03-01"), "two\n");
  // A later start of the same day appends.
  auto again = logging::DailyLogFile::open(dir.path(), after);
  ASSERT_TRUE(again.has_value());
  (*again)->write("three\n", after);
  // Destroys the file object before reading, so the check sees what a finished run leaves behind.
  again->reset();
  EXPECT_EQ(read_file(dir.path() / "velmaridon.log.2026-03-01"), "two\nthree\n");

  // A missing folder is an error for the caller to handle; open() does not create it.
  EXPECT_FALSE(logging::DailyLogFile::open(dir.path() / "missing", after).has_value());
}

// The folder with daily files of these dates, `size` bytes each, and files that are not ours.
void fill_folder(const fs::path& dir, const std::vector<std::string>& dates, std::size_t size) {
  for (const auto& d : dates) std::ofstream(dir / ("velmaridon.log." + d)) << std::string(size, 'x');
}
std::vector<std::string> daily_files(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    const auto name = e.path().filename().string();
    // The prefix "velmaridon.log." is 15 characters long. Whatever follows it is returned, date or
    // not, so a test that adds names such as "velmaridon.log.old" has to filter them out itself.
    if (name.starts_with("velmaridon.log.")) names.push_back(name.substr(15));
  }
  // A directory is listed in no particular order. Dates written as year, month and day with
  // leading zeros sort by text as they do by time, so front() is the oldest.
  std::sort(names.begin(), names.end());
  return names;
}
std::uintmax_t folder_bytes(const fs::path& dir) {
  std::uintmax_t n = 0;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file()) n += e.file_size();
  return n;
}
// Both ends are included. Days get two digits, because a name like 2026-02-1 would not be taken
// for a daily file.
std::vector<std::string> dates_from(int first_day, int last_day) {  // days of February 2026
  std::vector<std::string> out;
  for (int d = first_day; d <= last_day; ++d) out.push_back(fmt::format("2026-02-{:02}", d));
  return out;
}

// At start the files of the last 14 days stay (today's included) and older ones go; files that
// are not daily log files are left alone.
TEST(DailyLogFile, KeepsTheLast14DaysAtStart) {
  TempDir dir;
  fill_folder(dir.path(), dates_from(1, 28), 10);
  for (const char* other : {"notes.txt", "velmaridon.log.old", "velmaridon.log.2026-01-01.tmp",
                            "other.log.2026-01-01", "velmaridon.log.2026-1-01"})
    std::ofstream(dir.path() / other) << "keep";
  // This folder and the link below carry valid old dates but are not regular files, so they must
  // survive although their dates are long past the limit.
  fs::create_directory(dir.path() / "velmaridon.log.2026-01-02");
  fs::create_symlink(dir.path() / "notes.txt", dir.path() / "velmaridon.log.2026-01-03");
  auto file = logging::DailyLogFile::open(dir.path(), utc(2026, 3, 1, 8, 0, 0, 0));
  ASSERT_TRUE(file.has_value()) << file.error();
  // Fourteen days that end on 1 March are that day and the 13 from 16 to 28 February, so 1 to 15
  // February are gone.
  std::vector<std::string> expected = dates_from(16, 28);
  expected.insert(expected.begin(), {"2026-01-02", "2026-01-03"});
  expected.insert(expected.end(), {"2026-03-01"});
  auto kept = daily_files(dir.path());
  // Drops the names that daily_files picked up by prefix alone; the loop below checks that those
  // files are still there.
  std::erase_if(kept,
                [](const std::string& n) { return n == "old" || n == "2026-01-01.tmp" || n == "2026-1-01"; });
  EXPECT_EQ(kept, expected);
  for (const char* other : {"notes.txt", "velmaridon.log.old", "velmaridon.log.2026-01-01.tmp",
                            "other.log.2026-01-01", "velmaridon.log.2026-1-01"})
    EXPECT_TRUE(fs::exists(dir.path() / other)) << other;
}

// The limit in bytes: at start, then while lines are written, the oldest files go first until
// the folder fits.
TEST(DailyLogFile, HoldsTheFolderToItsLimitOldestFirst) {
  TempDir dir;
  fill_folder(dir.path(), dates_from(24, 28), 400);
  const auto now = utc(2026, 3, 1, 8, 0, 0, 0);
  const logging::LogRetention limit{.days = 14, .max_bytes = 2000};
  auto file = logging::DailyLogFile::open(dir.path(), now, "velmaridon.log", limit);
  ASSERT_TRUE(file.has_value()) << file.error();
  // Five files of 400 bytes come to exactly 2000, yet the oldest is already gone after open(). The
  // four left hold 1600 bytes, which leaves room for new lines.
  EXPECT_EQ(daily_files(dir.path()),
            (std::vector<std::string>{"2026-02-25", "2026-02-26", "2026-02-27", "2026-02-28", "2026-03-01"}));
  // With its newline a line is 101 bytes, so 30 of them make 3030, more than the whole limit. That
  // forces out the older files one after another and then stops today's lines as well.
  const std::string line(100, 'l');
  for (int i = 0; i < 30; ++i) {
    (*file)->write(line + "\n", now);
    // Checked after each line, since room has to be made before a write: a clean-up that came
    // afterwards would let the folder go over the limit for a while.
    ASSERT_LE(folder_bytes(dir.path()), limit.max_bytes) << "after line " << i;
  }
  // Today's lines alone fill the folder: every older file had to go, oldest first.
  EXPECT_EQ(daily_files(dir.path()), (std::vector<std::string>{"2026-03-01"}));
}

// Lines are written while the folder fits; first the older days make room, oldest first.
TEST(DailyLogFile, OlderDaysMakeRoomOneAtATime) {
  TempDir dir;
  fill_folder(dir.path(), dates_from(26, 28), 500);
  const auto now = utc(2026, 3, 1, 8, 0, 0, 0);
  auto file = logging::DailyLogFile::open(dir.path(), now, "velmaridon.log", {.days = 14, .max_bytes = 2000});
  ASSERT_TRUE(file.has_value());
  for (int i = 0; i < 5; ++i) (*file)->write(std::string(99, 'a') + "\n", now);
  EXPECT_EQ(daily_files(dir.path()), (std::vector<std::string>{"2026-02-27", "2026-02-28", "2026-03-01"}));
  EXPECT_EQ(read_file(dir.path() / "velmaridon.log.2026-03-01").size(), 500u);
}

// A day that alone fills the folder ends its file with one line that says so; the next day
// starts a new file, and the full one goes to make room.
TEST(DailyLogFile, ADayThatFillsTheFolderSaysSoAndTheNextDayStartsAfresh) {
  TempDir dir;
  const auto day1 = utc(2026, 3, 1, 8, 0, 0, 0);
  const auto day2 = utc(2026, 3, 2, 0, 0, 1, 0);
  auto file =
      logging::DailyLogFile::open(dir.path(), day1, "velmaridon.log", {.days = 14, .max_bytes = 2000});
  ASSERT_TRUE(file.has_value());
  // Each line is its number padded with zeros to 99 digits plus a newline, so 40 lines would take
  // 4000 bytes, twice the limit, and each can be found by its number.
  for (int i = 0; i < 40; ++i) (*file)->write(fmt::format("{:099}\n", i), day1);
  const std::string full = read_file(dir.path() / "velmaridon.log.2026-03-01");
  EXPECT_LE(full.size(), 2000u);
  EXPECT_NE(full.find(fmt::format("{:099}\n", 16)), std::string::npos);
  EXPECT_EQ(full.find(fmt::format("{:099}\n", 39)), std::string::npos);
  const auto notice = full.find("The log folder is at its limit of 2000 bytes");
  ASSERT_NE(notice, std::string::npos) << full;
  // The first newline after the notice is the file's last character, so nothing was written behind
  // it.
  EXPECT_EQ(full.find('\n', notice), full.size() - 1) << "the notice is the file's last line";
  EXPECT_EQ(full.find("The log folder", notice + 1), std::string::npos) << "said once";

  (*file)->write("next day\n", day2);
  EXPECT_EQ(daily_files(dir.path()), (std::vector<std::string>{"2026-03-02"}));
  EXPECT_EQ(read_file(dir.path() / "velmaridon.log.2026-03-02"), "next day\n");
}

// While it runs, the day that rolls over retires the day that is now 15 days old.
TEST(DailyLogFile, TheDayThatRollsOverRetiresTheOldest) {
  TempDir dir;
  fill_folder(dir.path(), dates_from(14, 27), 10);
  auto file = logging::DailyLogFile::open(dir.path(), utc(2026, 2, 28, 23, 0, 0, 0));
  ASSERT_TRUE(file.has_value());
  // On 28 February the last 14 days begin with the 15th, so open() has already removed the 14th. A
  // further line on the same day must not remove more.
  EXPECT_EQ(daily_files(dir.path()).front(), "2026-02-15");
  (*file)->write("late\n", utc(2026, 2, 28, 23, 59, 0, 0));
  EXPECT_EQ(daily_files(dir.path()).front(), "2026-02-15");
  (*file)->write("early\n", utc(2026, 3, 1, 0, 0, 1, 0));
  auto kept = daily_files(dir.path());
  EXPECT_EQ(kept.front(), "2026-02-16");
  // Thirteen days of February, from the 16th to the 28th, and 1 March itself.
  EXPECT_EQ(kept.size(), 14u);
}

// A day whose file takes no lines (a full disk) says so once on the console; the next file
// that takes lines begins with how many went missing.
TEST(DailyLogFile, LinesThatCouldNotGoInAreToldOnceAndCountedInTheNextFile) {
  TempDir dir;
  const auto day1 = utc(2026, 3, 1, 8, 0, 0, 0);
  const auto day2 = utc(2026, 3, 2, 0, 0, 1, 0);
  // Each write to /dev/full fails with "No space left on device", which gives a full disk without
  // filling one. The link has the name of day1's file, so the lines of that day end up there.
  fs::create_symlink("/dev/full", dir.path() / "velmaridon.log.2026-03-01");
  int p[2];
  // Not blocking, so that the read below returns at once with -1 if nothing was shown, and the
  // test fails instead of hanging.
  ASSERT_EQ(::pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
  {
    auto console = std::make_shared<rt::ConsoleOutput>(p[1], "standard output");
    auto file = logging::DailyLogFile::open(dir.path(), day1, "velmaridon.log", {}, console);
    ASSERT_TRUE(file.has_value()) << file.error();
    for (int i = 0; i < 3; ++i) (*file)->write(fmt::format("lost {}\n", i), day1);
    (*file)->write("kept\n", day2);
  }
  char buf[4096];
  const ssize_t n = ::read(p[0], buf, sizeof buf);
  // A failed read gives -1, which as a size would be enormous; it becomes an empty text here.
  const std::string shown(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
  ::close(p[0]);
  ::close(p[1]);
  EXPECT_NE(shown.find("velmaridon.log.2026-03-01 stopped taking lines: No space left on device"),
            std::string::npos)
      << shown;
  // One newline means one message, although three lines were lost.
  EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 1) << shown;
  const std::string next = read_file(dir.path() / "velmaridon.log.2026-03-02");
  EXPECT_NE(next.find("The log file missed 3 lines"), std::string::npos) << next;
  // The count comes before the day's first line, so a reader meets the gap at the place where
  // lines are missing.
  EXPECT_TRUE(next.ends_with("\nkept\n")) << next;
}

// Holds the writer thread inside its first write until released.
class StalledOutput final : public logging::LineOutput {
 public:
  // The latches and the list belong to the test and must outlive the writer that owns this object.
  // That is also how the lines can be read after the writer is gone.
  StalledOutput(std::latch& entered, std::latch& release, std::vector<std::string>& lines)
      : entered_(entered), release_(release), lines_(lines) {}
  void write(std::string_view line, logging::TimePoint) override {
    // Only the first write waits. Later ones go straight through, so the queue can drain once the
    // test lets go.
    if (first_) {
      first_ = false;
      entered_.count_down();
      release_.wait();
    }
    lines_.emplace_back(line);
  }

 private:
  std::latch& entered_;
  std::latch& release_;
  std::vector<std::string>& lines_;
  bool first_ = true;
};

TEST(LogWriter, DropsNewLinesWhenFullAndCountsThem) {
  std::latch entered(1), release(1);
  std::vector<std::string> lines;
  {
    // The queue holds two lines. The line the writer has already taken does not count, which is
    // why "b" and "c" still fit while "a" is held.
    logging::LogWriter writer(std::make_unique<StalledOutput>(entered, release, lines), 2);
    const auto now = std::chrono::system_clock::now();
    ASSERT_TRUE(writer.push("a\n", now));
    entered.wait();  // the writer holds "a"; the queue is empty
    EXPECT_TRUE(writer.push("b\n", now));
    EXPECT_TRUE(writer.push("c\n", now));
    // A full queue refuses the new line at once and keeps the old ones; push() neither waits nor
    // pushes out "b" or "c".
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(writer.push("lost\n", now));
    EXPECT_EQ(writer.dropped(), 3u);
    release.count_down();
  }
  // The end of the scope destroys the writer, which first writes out what is queued and then the
  // count of dropped lines. Before that point the list could still be changing on the writer's
  // thread.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "a\n");
  EXPECT_EQ(lines[1], "b\n");
  EXPECT_EQ(lines[2], "c\n");
  EXPECT_NE(lines[3].find("the log queue was full: 3 lines were dropped"), std::string::npos);
}

// Holds its own copies of the texts, so that a record can be checked long after the call that
// delivered it has returned.
struct Recorded {
  platform::CrashLevel level;
  std::string target;
  std::string message;
};

class RecordingClient final : public platform::CrashClient {
 public:
  // Says that the client is in use, so that records are passed on to it and the lists below can be
  // checked.
  bool active() const override { return true; }
  void add_breadcrumb(const platform::CrashRecord& r) override { add(breadcrumbs, r); }
  void add_log_record(const platform::CrashRecord& r) override { add(records, r); }
  void capture_event(const platform::CrashRecord& r, const platform::CrashTags&) override { add(events, r); }
  std::vector<Recorded> breadcrumbs, records, events;

 private:
  void add(std::vector<Recorded>& to, const platform::CrashRecord& r) {
    // Log calls may come from several threads at once, and the three lists share this one lock.
    // The tests read the lists without it, so they do so only after finish() has ended the
    // logging.
    std::lock_guard lock(mu_);
    to.push_back({r.level, r.target, r.message});
  }
  std::mutex mu_;
};

bool has(const std::vector<Recorded>& v, const std::string& message) {
  return std::any_of(v.begin(), v.end(), [&](const Recorded& r) { return r.message == message; });
}

// Logging as the program sets it up, with standard output on a pipe.
class LoggingSetup : public ::testing::Test {
 protected:
  void start(const char* filter_env) {
    // The flag applies to both ends. The read end needs it so that stdout_text() stops when the
    // pipe is empty; with it on the write end, a full pipe cannot block a logging thread either.
    ASSERT_EQ(::pipe2(pipe_, O_NONBLOCK | O_CLOEXEC), 0);
    auto guard = logging::setup_logging({dir_.path(), client_, filter_env, pipe_[1]});
    ASSERT_TRUE(guard.has_value()) << guard.error();
    guard_ = std::move(*guard);
  }
  // Ends logging (the queue is written out) and gives the file's text.
  std::string finish() {
    // The guard goes first, because lines may still be waiting in the queue until it is destroyed.
    guard_.reset();
    std::string all;
    // Joins all files of the folder, so a run that crosses midnight UTC and leaves two files is
    // still searched in full.
    for (const auto& e : fs::directory_iterator(dir_.path())) all += read_file(e.path());
    return all;
  }
  std::string stdout_text() {
    std::string out;
    // A test that has closed the read end sets it to -1, and there is nothing to read then.
    if (pipe_[0] < 0) return out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipe_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
  void TearDown() override {
    // Logging ends before the pipe is closed, since it may still write to it. The lines after this
    // put back the level and the ffmpeg and Qt handlers, which belong to the process and would
    // otherwise carry over into the next test.
    guard_.reset();
    rt::set_level(spdlog::level::info);
    av_log_set_callback(av_log_default_callback);
    qInstallMessageHandler(nullptr);
    for (int fd : pipe_)
      if (fd >= 0) ::close(fd);
  }

  TempDir dir_;
  std::shared_ptr<RecordingClient> client_ = std::make_shared<RecordingClient>();
  std::unique_ptr<logging::LoggingGuard> guard_;
  // -1 marks an end that is not open, so TearDown leaves it alone even when start() was never
  // called.
  int pipe_[2] = {-1, -1};
};

TEST_F(LoggingSetup, RoutesByLevelAndTarget) {
  start(nullptr);
  struct Case {
    const char* target;
    spdlog::level::level_enum level;
    const char* text;
    bool written, breadcrumb, event;
  };
  // Info and warnings become breadcrumbs and errors become events, not both. Lines of
  // qtn_discovery are written but not handed to the crash client at any level here, and the
  // decoder's info line falls below the default filter, so it goes nowhere.
  const Case cases[] = {
      {"VelmaridonBridge::prolink", spdlog::level::debug, "debug line", false, false, false},
      {"VelmaridonBridge::prolink", spdlog::level::info, "info line", true, true, false},
      {"VelmaridonBridge::networking", spdlog::level::warn, "warn line", true, true, false},
      {"VelmaridonBridge::networking", spdlog::level::err, "error line", true, false, true},
      {"qtn_discovery", spdlog::level::err, "discovery error", true, false, false},
      {"qtn_discovery", spdlog::level::info, "discovery info", true, false, false},
      {"ffmpeg::mp3", spdlog::level::info, "decoder chatter", false, false, false},
      {"ffmpeg::mp3", spdlog::level::warn, "decoder warning", true, true, false},
  };
  for (const auto& c : cases) rt::target_log(c.target).log(c.level, c.text);
  const auto out = finish();
  const auto shown = stdout_text();
  for (const auto& c : cases) {
    // The target, its colon and the colour reset are part of what is searched for, so a line that
    // was written under a wrong target does not pass.
    const std::string tail = std::string(c.target) + ":\x1b[0m " + c.text + "\n";
    EXPECT_EQ(out.find(tail) != std::string::npos, c.written) << c.text;
    EXPECT_EQ(shown.find(tail) != std::string::npos, c.written) << c.text;
    EXPECT_EQ(has(client_->breadcrumbs, c.text), c.breadcrumb) << c.text;
    EXPECT_EQ(has(client_->events, c.text), c.event) << c.text;
    // A log record goes with each breadcrumb and each event, so this list must hold exactly what
    // either of the other two holds.
    EXPECT_EQ(has(client_->records, c.text), c.breadcrumb || c.event) << c.text;
  }
  EXPECT_EQ(out, shown);  // the same bytes in the file and on standard output
}

TEST_F(LoggingSetup, EnvironmentFilterSetsLevelsPerTarget) {
  start("warn,VelmaridonBridge::prolink=debug");
  rt::target_log("VelmaridonBridge::prolink").debug("prolink debug");
  // Falls under the general warn, since the debug level was given to prolink alone.
  rt::target_log("VelmaridonBridge::networking").info("networking info");
  const auto out = finish();
  EXPECT_NE(out.find("prolink debug"), std::string::npos);
  EXPECT_EQ(out.find("networking info"), std::string::npos);
}

TEST_F(LoggingSetup, InvalidEnvironmentFilterFallsBackToTheDefault) {
  // "debug" alone would have let the line below through. It must stay out, because the bad second
  // part makes the whole filter fall back to the default, and the log itself says so.
  start("debug,prolink=chatty");
  rt::target_log("VelmaridonBridge::prolink").debug("prolink debug");
  const auto out = finish();
  EXPECT_EQ(out.find("prolink debug"), std::string::npos);
  EXPECT_NE(out.find("VELMARIDON_LOG is not a valid filter"), std::string::npos);
}

// A write to a pipe without a reader raises SIGPIPE, which by default ends the process. The line
// must still reach the file.
TEST_F(LoggingSetup, StandardOutputWithoutAReaderDoesNotEndTheProcess) {
  start(nullptr);
  ::close(pipe_[0]);
  // Keeps TearDown from closing a descriptor number that may by then belong to something else.
  pipe_[0] = -1;
  rt::module_log("main").info("nobody reads this");
  EXPECT_NE(finish().find("nobody reads this"), std::string::npos);
}

// Standard output on a pipe that is full and that nobody reads (a terminal paused with Ctrl+S,
// a launcher that never reads): the threads that log never wait for it, the file gets every
// line, and what was left out there is counted once the pipe takes lines again.
TEST_F(LoggingSetup, AFullStandardOutputNobodyReadsHoldsNoThreadThatLogs) {
  // Does its own set-up instead of calling start(), whose pipe does not block. Only a write end
  // that blocks can show whether a logging thread waits.
  ASSERT_EQ(::pipe2(pipe_, O_CLOEXEC), 0);
  // Filled through a description of its own, so that the one the logging gets still blocks.
  const int filler = ::open(fmt::format("/proc/self/fd/{}", pipe_[1]).c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(filler, 0);
  const std::string block(4096, 'x');
  // Writes until the pipe takes no more and the call fails, so that from the first line on nothing
  // the logging sends can go in.
  while (::write(filler, block.data(), block.size()) > 0) {
  }
  ::close(filler);
  auto guard = logging::setup_logging({dir_.path(), client_, nullptr, pipe_[1]});
  ASSERT_TRUE(guard.has_value()) << guard.error();
  guard_ = std::move(*guard);

  std::atomic<bool> logged{false};
  std::thread logger([&] {
    for (int i = 0; i < 20; ++i) rt::module_log("main").info("while nobody reads {}", i);
    logged = true;
  });
  const auto limit = std::chrono::steady_clock::now() + test_support::patient(std::chrono::seconds(5));
  while (!logged && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Noted before the pipe is drained: afterwards the thread would finish even if it had been
  // waiting, and the test would pass wrongly.
  const bool never_waited = logged;
  // Whatever happened, the reader comes back, so that a thread that waits can end.
  ::fcntl(pipe_[0], F_SETFL, O_NONBLOCK);
  while (!logged) {
    stdout_text();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  logger.join();
  EXPECT_TRUE(never_waited) << "a thread that logs waited for standard output";
  // Empties the pipe, filler included, so that the next line finds room.
  stdout_text();
  rt::module_log("main").info("read again");
  // Read before finish(), so the line has to be in the pipe by the time info() returns. The count
  // of missed lines comes out with it, once the pipe takes data again.
  const auto shown = stdout_text();
  const auto out = finish();
  for (int i = 0; i < 20; ++i)
    EXPECT_NE(out.find(fmt::format("while nobody reads {}\n", i)), std::string::npos) << i;
  // All 20 were left out, as the pipe was full before the first of them.
  EXPECT_NE(shown.find("20 lines could not be written to standard output"), std::string::npos) << shown;
  EXPECT_NE(shown.find("read again\n"), std::string::npos) << shown;
}

// A log file on a full disk: standard output says once that the file stopped taking lines,
// with the reason, and goes on showing every line.
TEST_F(LoggingSetup, ALogFileThatStopsTakingLinesSaysSoOnceOnStandardOutput) {
  // setup_logging works with the real clock, so the link needs today's UTC date to stand where the
  // log file will be opened.
  const std::string date = rt::utc_date(std::chrono::system_clock::now());
  fs::create_symlink("/dev/full", dir_.path() / ("velmaridon.log." + date));
  start(nullptr);
  for (int i = 0; i < 5; ++i) rt::module_log("main").info("on a full disk {}", i);
  // Not finish(), which would read each file in the folder: /dev/full gives zero bytes without
  // end, so following the link would never return.
  guard_.reset();
  const auto shown = stdout_text();
  for (int i = 0; i < 5; ++i)
    EXPECT_NE(shown.find(fmt::format("on a full disk {}\n", i)), std::string::npos) << shown;
  const auto said = shown.find("stopped taking lines: No space left on device");
  ASSERT_NE(said, std::string::npos) << shown;
  EXPECT_EQ(shown.find("stopped taking lines", said + 1), std::string::npos) << "said once: " << shown;
}

TEST_F(LoggingSetup, SecondSetUpFails) {
  start(nullptr);
  // The first guard is still held, and only one set-up can be in force at a time. The second call
  // must fail without disturbing the first.
  EXPECT_FALSE(logging::setup_logging({dir_.path(), nullptr, nullptr, -1}).has_value());
}

TEST_F(LoggingSetup, ForwardedLibraryTextIsEscapedInsideTheColours) {
  start(nullptr);
  logging::install_ffmpeg_log_forwarding();
  logging::install_qt_log_forwarding();
  // The newline at the end only closes the message and is dropped. The one inside must come out as
  // the two characters \n, or forwarded text could start a line that looks like a log entry of its
  // own.
  av_log(nullptr, AV_LOG_ERROR, "bad tag %s\n", "\x1b[2Jx\ny");
  av_log(nullptr, AV_LOG_INFO, "core info is below the default\n");
  qWarning("qt says \x1b]0;title\x07");
  // A named category becomes part of the target, qt::qml.engine, so a filter can address it; plain
  // qWarning text goes under qt alone.
  QLoggingCategory category("qml.engine");
  qCWarning(category, "binding\nloop");
  const auto out = finish();
  EXPECT_NE(out.find("\x1b[2mffmpeg::core:\x1b[0m bad tag \\u{1b}[2Jx\\ny\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("core info"), std::string::npos);
  EXPECT_NE(out.find("\x1b[2mqt:\x1b[0m qt says \\u{1b}]0;title\\u{7}\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\x1b[2mqt::qml.engine:\x1b[0m binding\\nloop\n"), std::string::npos) << out;
  // The crash client gets the escaped text too, not the raw message.
  EXPECT_TRUE(has(client_->events, "bad tag \\u{1b}[2Jx\\ny"));
}

// The class name decides first, and the codec's name counts only for a codec context: "mp3" under
// AVFormatContext is still format, and "mp3float" is taken as mp3. Codecs without a target of
// their own, like flac, share ffmpeg::codec. The default filter relies on these names when it
// holds mp3 and aac to warnings.
TEST(FfmpegTarget, NamesThePartOfTheLibrary) {
  EXPECT_EQ(logging::ffmpeg_target("AVFormatContext", "mp3"), "ffmpeg::format");
  EXPECT_EQ(logging::ffmpeg_target("AVIOContext", ""), "ffmpeg::format");
  EXPECT_EQ(logging::ffmpeg_target("AVCodecContext", "mp3float"), "ffmpeg::mp3");
  EXPECT_EQ(logging::ffmpeg_target("AVCodecContext", "aac"), "ffmpeg::aac");
  EXPECT_EQ(logging::ffmpeg_target("AVCodecContext", "flac"), "ffmpeg::codec");
  EXPECT_EQ(logging::ffmpeg_target("SWResampler", ""), "ffmpeg::resample");
  EXPECT_EQ(logging::ffmpeg_target("", ""), "ffmpeg::core");
}

}  // namespace
