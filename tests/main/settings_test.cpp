/*
 * These tests drive the settings record through its whole life: parsing text, loading a file,
 * saving it, setting an unusable file aside and logging failed saves. Results come back as a value
 * or an error text, so the tests check both the outcome and the words a user would read. The file
 * tests each work in a temporary folder of their own, which goes when the test returns. Loads that
 * might block, and saves that must run without root's rights, happen in a forked child that sends
 * its result back as text. The last test forks a saving process itself, kills it and then reads
 * what it left.
 */
#include "main/settings.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "support/log_capture.h"

namespace {

namespace fs = std::filesystem;

// The defaults as the file holds them: eleven lines, no line break at the end.
constexpr std::string_view kDefaultFile =
    "{\n"
    "  \"qtn_port\": 3650,\n"
    "  \"qtn_ip\": \"127.0.0.1\",\n"
    "  \"prodjlink_ip\": \"127.0.0.1\",\n"
    "  \"use_nfs\": false,\n"
    "  \"deck_shift\": false,\n"
    "  \"protocol_mode\": \"pioneer\",\n"
    "  \"use_multicast\": false,\n"
    "  \"link_id_mode\": \"auto\",\n"
    "  \"link_id\": 1\n"
    "}";

// Owns a fresh folder for one test. An ASSERT that fails returns from the test function, so the
// destructor still runs and clears the folder.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so the template must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/vb-settings-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  // Removes whatever the test put in the folder as well, including files set aside and read-only
  // ones.
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The stream is a temporary that closes at the end of the statement, so the text can be read back
// as soon as this returns. An existing file is cut to nothing first.
void write_file(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

// Binary mode keeps the bytes as they are, which the exact comparisons need. A file that cannot be
// opened gives an empty string, not an error.
std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

struct LoadCase {
  // Also becomes the suffix of the generated test's name, so it must stay unique after its spaces
  // and hyphens have turned into underscores.
  const char* name;
  std::string text;
  // Empty: the text must load; otherwise the error must contain this.
  std::string error;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// LoadCase. Without it a failure would print the raw bytes of the struct.
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class LoadErrors : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadErrors, ErrorNamesTheFaultAndItsPlace) {
  const auto& c = GetParam();
  auto r = settings::parse(c.text);
  if (c.error.empty()) {
    // The streamed r.error() is evaluated only when the expectation fails, that is, when there is
    // an error to read. On a loaded value that call would be invalid.
    EXPECT_TRUE(r.has_value()) << r.error();
    return;
  }
  // Must be an ASSERT: the lines below read r.error(), which exists only when the parse failed.
  ASSERT_FALSE(r.has_value()) << c.name;
  EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
  // Holds each failing case to giving a position, including those whose expected text names none,
  // such as "syntax error".
  EXPECT_NE(r.error().find(" at line "), std::string::npos) << r.error();
}

// The three fields a text cannot do without, with no braces around them, so that a case can append
// members before it closes the object.
const std::string kRequired = R"("qtn_port": 1, "qtn_ip": "a", "prodjlink_ip": "b")";

INSTANTIATE_TEST_SUITE_P(
    Settings, LoadErrors,
    ::testing::Values(
        LoadCase{"empty", "", "unexpected end of input"},
        LoadCase{"blank", " \n\t", "literal at line 2 column 1"},
        LoadCase{"duplicate",
                 "{\"qtn_port\": 1,\n \"qtn_ip\": \"a\",\n \"qtn_ip\": \"b\", \"prodjlink_ip\": \"c\"}",
                 "duplicate field `qtn_ip` at line 3 column 9"},
        LoadCase{"missing ip", R"({"qtn_port": 1, "prodjlink_ip": "b"})",
                 "missing field `qtn_ip` at line 1 column 36"},
        LoadCase{"missing port and ip", R"({"prodjlink_ip": "b"})", "missing field `qtn_port`"},
        LoadCase{"missing prodjlink ip", R"({"qtn_port": 1, "qtn_ip": "a"})", "missing field `prodjlink_ip`"},
        LoadCase{"port as text", R"({"qtn_port": "3650", "qtn_ip": "a", "prodjlink_ip": "b"})",
                 "invalid type: string \"3650\", expected u16"},
        LoadCase{"port null", R"({"qtn_port": null, "qtn_ip": "a", "prodjlink_ip": "b"})",
                 "invalid type: null, expected u16"},
        LoadCase{"ip number", R"({"qtn_port": 1, "qtn_ip": 5, "prodjlink_ip": "b"})",
                 "invalid type: integer `5`, expected a string"},
        LoadCase{"bool as number", "{" + kRequired + R"(, "use_nfs": 1})",
                 "invalid type: integer `1`, expected a boolean"},
        LoadCase{"mode as object", "{" + kRequired + R"(, "protocol_mode": {}})",
                 "invalid type: map, expected a string"},
        LoadCase{"link id as list", "{" + kRequired + R"(, "link_id": [1]})",
                 "invalid type: sequence, expected u8"},
        LoadCase{"port too big", R"({"qtn_port": 70000, "qtn_ip": "a", "prodjlink_ip": "b"})",
                 "invalid value: integer `70000`, expected u16"},
        LoadCase{"port negative", R"({"qtn_port": -1, "qtn_ip": "a", "prodjlink_ip": "b"})",
                 "invalid value: integer `-1`, expected u16"},
        LoadCase{"port with fraction", R"({"qtn_port": 3650.0, "qtn_ip": "a", "prodjlink_ip": "b"})",
                 "invalid type: floating point `3650.0`, expected u16"},
        LoadCase{"link id too big", "{" + kRequired + R"(, "link_id": 300})",
                 "invalid value: integer `300`, expected u8"},
        LoadCase{"top-level number", "5", "invalid type: integer `5`, expected struct Settings"},
        LoadCase{"top-level text", "\"x\"", "invalid type: string \"x\", expected struct Settings"},
        LoadCase{"trailing text", "{" + kRequired + "} x", "syntax error"},
        LoadCase{"two values", "{" + kRequired + "} {}", "syntax error"},
        LoadCase{"comment", "{" + kRequired + "} // c", "syntax error"},
        LoadCase{"short array", R"([1, "a"])", "invalid length 2, expected struct Settings with 9 elements"},
        LoadCase{"long array", R"([1, "a", "b", false, false, "p", false, "auto", 1, 2])",
                 "invalid length 10, expected struct Settings with 9 elements"},
        LoadCase{"array wrong type", R"([1, "a", "b", "yes"])",
                 "invalid type: string \"yes\", expected a boolean"},
        LoadCase{"duplicate unknown key is fine",
                 "{" + kRequired + R"(, "theme": 1, "theme": {"a": [1, {}]}})", ""},
        LoadCase{"control character in error text",
                 R"({"qtn_port": "a)"
                 "\\u001b"
                 R"(", "qtn_ip": "a", "prodjlink_ip": "b"})",
                 "invalid type: string \"a\\u{1b}\", expected u16"}),
    [](const auto& info) {
      std::string n = info.param.name;
      // GoogleTest takes only letters, digits and underscores here: "top-level text" becomes
      // "top_level_text". The cast is needed because isalnum is undefined for a negative char.
      for (auto& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST(Settings, AcceptedFormsLoad) {
  // The six fields not set here keep their initial values, which is what a text that leaves them
  // out must give.
  settings::Settings only_required;
  only_required.qtn_port = 1;
  only_required.qtn_ip = "a";
  only_required.prodjlink_ip = "b";

  // Each of the nine fields differs from its default, so one that the parser drops shows up. A
  // link_id of 0 is accepted here: parsing checks that the number fits its type, not a narrower
  // range.
  settings::Settings all;
  all.qtn_port = 9000;
  all.qtn_ip = "10.0.0.1";
  all.prodjlink_ip = "169.254.1.2";
  all.use_nfs = true;
  all.deck_shift = true;
  all.protocol_mode = "denon";
  all.use_multicast = true;
  all.link_id_mode = "manual";
  all.link_id = 0;

  // The same record is reached by different routes: members in reverse order with white space
  // around the object, and a plain array in field order. An array may stop after the third
  // element, since the rest have defaults.
  const std::pair<std::string, settings::Settings> cases[] = {
      {std::string(kDefaultFile), settings::Settings{}},
      {"{" + kRequired + "}", only_required},
      {"{" + kRequired + R"(, "theme": "dark"})",
       [&] {
         auto s = only_required;
         // The value is kept as JSON text, so the string dark keeps its quotes.
         s.other_keys = {{"theme", "\"dark\""}};
         return s;
       }()},
      {R"([1, "a", "b"])", only_required},
      {" \r\n\t{\"link_id\":0,\"link_id_mode\":\"manual\",\"use_multicast\":true,\"protocol_mode\":\"denon\","
       "\"deck_shift\":true,\"use_nfs\":true,\"prodjlink_ip\":\"169.254.1.2\",\"qtn_ip\":\"10.0.0.1\","
       "\"qtn_port\":9000}\n ",
       all},
      {R"([9000, "10.0.0.1", "169.254.1.2", true, true, "denon", true, "manual", 0])", all},
  };
  for (const auto& [text, expected] : cases) {
    auto r = settings::parse(text);
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error();
    EXPECT_EQ(*r, expected) << text;
  }
  auto escaped = settings::parse(R"({"qtn_port": 1, "qtn_ip": "a\"\\\u00e9\n", "prodjlink_ip": "b"})");
  ASSERT_TRUE(escaped.has_value());
  EXPECT_EQ(escaped->qtn_ip, "a\"\\\xc3\xa9\n");
}

TEST(Settings, MissingFileGivesDefaultsAndCreatesNothing) {
  TempDir dir;
  const auto path = dir.path() / "settings.json";
  auto r = settings::Settings::load_from_file(path);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, settings::Settings{});
  EXPECT_FALSE(fs::exists(path));
  // A folder on the way that does not exist counts as no file.
  EXPECT_TRUE(settings::Settings::load_from_file(dir.path() / "none" / "settings.json").has_value());
}

TEST(Settings, FileErrorsAreReported) {
  TempDir dir;
  const auto path = dir.path() / "settings.json";
  write_file(path, "");
  // An empty file is an error, unlike a missing one, which gives the defaults. Column 0 below says
  // that no character had been read.
  auto empty = settings::Settings::load_from_file(path);
  ASSERT_FALSE(empty.has_value());
  EXPECT_NE(empty.error().find("line 1 column 0"), std::string::npos) << empty.error();
  // A folder in place of the file exists but cannot be read.
  fs::create_directory(dir.path() / "folder.json");
  EXPECT_FALSE(settings::Settings::load_from_file(dir.path() / "folder.json").has_value());
}

TEST(Settings, SaveWritesTheExactForm) {
  TempDir dir;
  const auto path = dir.path() / "settings.json";
  ASSERT_TRUE(settings::Settings{}.save_to_file(path).has_value());
  EXPECT_EQ(read_file(path), kDefaultFile);

  // 65535 and 255 are the largest values the two number fields hold. The address mixes a quote, a
  // backslash, a line break, a control character and a two-byte letter: the first four must be
  // escaped, while the letter is written as its plain UTF-8 bytes.
  settings::Settings s;
  s.qtn_port = 65535;
  s.qtn_ip = "q\"\\\n\x01\xc3\xa9";
  s.link_id = 255;
  s.use_multicast = true;
  ASSERT_TRUE(s.save_to_file(path).has_value());
  EXPECT_EQ(read_file(path),
            "{\n  \"qtn_port\": 65535,\n  \"qtn_ip\": \"q\\\"\\\\\\n\\u0001\xc3\xa9\",\n"
            "  \"prodjlink_ip\": \"127.0.0.1\",\n  \"use_nfs\": false,\n  \"deck_shift\": false,\n"
            "  \"protocol_mode\": \"pioneer\",\n  \"use_multicast\": true,\n  \"link_id_mode\": \"auto\",\n"
            "  \"link_id\": 255\n}");
  // Reading the file back checks that the escapes undo themselves, beyond matching the expected
  // text.
  auto back = settings::Settings::load_from_file(path);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, s);
}

// A newer version's keys survive this version's saves, after the nine, as they were.
TEST(Settings, KeysOfANewerVersionAreSavedAsTheyWere) {
  TempDir dir;
  const auto path = dir.path() / "settings.json";
  // The key theme comes twice: the later value, light, wins, but it keeps the place of the first,
  // ahead of layout. The unknown keys stand among the known ones here and must all follow them
  // after the save.
  write_file(path,
             R"({"theme": "dark", "qtn_port": 3650, "qtn_ip": "127.0.0.1", "prodjlink_ip": "127.0.0.1",)"
             R"( "layout": {"cards": [1, 2.5, null], "size": {}}, "theme": "light", "gain": -3})");
  auto s = settings::Settings::load_from_file(path);
  ASSERT_TRUE(s.has_value()) << s.error();
  s->deck_shift = true;
  ASSERT_TRUE(s->save_to_file(path).has_value());
  std::string expected(kDefaultFile);
  // 19 is the length of the text being replaced: 12 for the quoted name, 2 for the colon and
  // space, 5 for false.
  expected.replace(expected.find("\"deck_shift\": false"), 19, "\"deck_shift\": true");
  expected.resize(expected.size() - 2);  // the closing line
  EXPECT_EQ(read_file(path),
            expected +
                ",\n  \"theme\": \"light\",\n  \"layout\": {\n    \"cards\": [\n      1,\n      2.5,\n"
                "      null\n    ],\n    \"size\": {}\n  },\n  \"gain\": -3\n}");
  // The first text was compact and this one is indented, yet both reads must give equal settings.
  auto back = settings::Settings::load_from_file(path);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, *s);
}

// A file cut short or unreadable does not stop the start: it is kept beside,
// under a dated name that never replaces an earlier one, and the defaults hold.
TEST(Settings, AnUnusableFileIsSetAsideAndTheDefaultsHold) {
  TempDir dir;
  const auto path = dir.path() / "settings.json";
  const std::string cut = "{\n  \"qtn_port\": 3650,\n  \"qtn_ip\": \"127.0.0.1\",\n  \"prodjlink_ip\": \"127";
  // 2026-03-04 05:06:07 in local time.
  std::tm when{};
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 2 mean March 2026.
  when.tm_year = 126;
  when.tm_mon = 2;
  when.tm_mday = 4;
  when.tm_hour = 5;
  when.tm_min = 6;
  when.tm_sec = 7;
  // Lets mktime work out whether summer time applies. A fixed value could move the hour in some
  // time zones, and the expected file names would no longer match.
  when.tm_isdst = -1;
  const auto now = std::chrono::system_clock::from_time_t(std::mktime(&when));
  // Both rounds use the same moment, so the second finds the dated name taken and must add -2
  // instead of replacing the first file.
  for (const char* kept :
       {"settings.json.unreadable-2026-03-04-050607", "settings.json.unreadable-2026-03-04-050607-2"}) {
    SCOPED_TRACE(kept);
    // Written anew each round, because setting the file aside moves it away from this path.
    write_file(path, cut);
    const auto start = settings::load_or_set_aside(path, now);
    EXPECT_EQ(start.settings, settings::Settings{});
    EXPECT_NE(start.problem.find("line 4 column"), std::string::npos) << start.problem;
    EXPECT_EQ(start.kept_as, dir.path() / kept);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(read_file(dir.path() / kept), cut);
    const auto notice = start.notice(path);
    EXPECT_NE(notice.find(kept), std::string::npos) << notice;
    EXPECT_NE(notice.find("default settings"), std::string::npos) << notice;
  }
  // A good file and no file are simply read.
  EXPECT_EQ(settings::load_or_set_aside(path, now).problem, "");
  // The rounds above left nothing at the path, so a good file has to be saved before the last
  // case.
  ASSERT_TRUE(settings::Settings{}.save_to_file(path).has_value());
  const auto good = settings::load_or_set_aside(path, now);
  EXPECT_EQ(good.problem, "");
  EXPECT_EQ(good.notice(path), "");
  EXPECT_TRUE(fs::exists(path));
}

TEST(Settings, SaveModeFollowsTheMaskOrTheExistingFile) {
  TempDir dir;
  const auto path = dir.path() / "settings.json";
  // With mask 027 a new file should get 0666 without the masked bits, which is 0640. The mask
  // belongs to the whole process, so it is put back straight after the save.
  const mode_t old_mask = ::umask(027);
  ASSERT_TRUE(settings::Settings{}.save_to_file(path).has_value());
  ::umask(old_mask);
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0640));

  // This mode is stricter than the one the first save produced. The second save must carry it over
  // from the existing file and not work it out from the mask again.
  fs::permissions(path, fs::perms(0600));
  ASSERT_TRUE(settings::Settings{}.save_to_file(path).has_value());
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0600));
}

TEST(Settings, FailedSaveLeavesNoTemporaryFileAndLogsOncePerError) {
  TempDir dir;
  // A folder where the file should be: the rename fails (also for root).
  const auto blocked = dir.path() / "settings.json";
  fs::create_directory(blocked);
  auto r = settings::Settings{}.save_to_file(blocked);
  ASSERT_FALSE(r.has_value());
  // The one entry is the blocking folder itself; a second would be a temporary file left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::is_directory(blocked));

  const auto missing = dir.path() / "none" / "settings.json";
  auto r2 = settings::Settings{}.save_to_file(missing);
  ASSERT_FALSE(r2.has_value());

  test_support::LogCapture log;
  // Of the five reports three are logged: r the first time, r2 as a new failure, and r again once
  // another failure and a success lie between. The immediate repeat of r is silent, and so is the
  // success, passed as an empty result.
  settings::SaveFailureLog failures;
  failures.report(r, blocked);
  failures.report(r, blocked);
  failures.report(r2, missing);
  failures.report({}, blocked);
  failures.report(r, blocked);
  EXPECT_EQ(log.count_containing("Could not save the settings to"), 3u);
  for (const auto& l : log.lines()) EXPECT_EQ(l.level, spdlog::level::warn);
}

// Runs `body` in a child process and gives back what it wrote to `out`. The
// child is ended by an alarm when it blocks, so that a hang shows as a failure.
std::string in_child(const std::function<std::string()>& body, bool unprivileged = false) {
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  const pid_t pid = ::fork();
  // The child leaves through _exit, so it runs none of the exit handlers copied from the test
  // program. Code 3 is kept for a failed change of user, which the parent turns into its own
  // message. The group is changed before the user, because after giving up root the process could
  // no longer change it. An assertion failing inside body would not count in the parent, so body
  // must report through its text.
  if (pid == 0) {
    ::close(fds[0]);
    ::alarm(20);
    // A process of root writes through any mode; act as an ordinary user instead.
    if (unprivileged && ::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    const std::string text = body();
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent has closed its own write end, otherwise read would never see the end of the data.
  // It reads everything before waiting: a child with more text than the pipe holds would block on
  // its write while the parent waited for it.
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A hang shows up here, since the alarm's signal ends the child: on Linux the result is "child
  // ended by signal 14", which matches no expected text.
  if (WIFSIGNALED(status)) return "child ended by signal " + std::to_string(WTERMSIG(status));
  if (WEXITSTATUS(status) == 3) return "cannot drop privileges";
  return text;
}

// Folds both outcomes into one string, the only thing that can travel through the child's pipe.
std::string load_result(const fs::path& path) {
  auto r = settings::Settings::load_from_file(path);
  return r ? std::string("loaded") : r.error();
}

// Whatever stands at the path that is not a regular file of ours is refused
// at once, with the path and the reason, and without waiting for a writer.
TEST(Settings, OnlyARegularFileIsRead) {
  TempDir dir;
  // Valid content behind a link: when that case is refused, the link itself must be the reason and
  // not what it points to.
  const auto good = dir.path() / "good.json";
  write_file(good, kDefaultFile);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    // Null means that the file must load.
    const char* error;
  };
  const Case cases[] = {
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, "not a regular file"},
      {"link to a good file", [&](const fs::path& p) { fs::create_symlink(good, p); }, "not a regular file"},
      {"link to a device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       "not a regular file"},
      {"dangling link", [&](const fs::path& p) { fs::create_symlink(dir.path() / "none", p); },
       "not a regular file"},
      {"huge file",
       [](const fs::path& p) {
         write_file(p, "");
         // Sets the size to 64 MiB, 67,108,864 bytes, without writing that much text.
         fs::resize_file(p, 64u << 20);
       },
       "is larger than"},
      {"regular file", [](const fs::path& p) { write_file(p, kDefaultFile); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.path() / (std::string(c.name) + ".json");
    c.make(path);
    // Run in a child because a plain open of a fifo waits for a writer and /dev/zero has no end; a
    // loader that fell for either would otherwise stall the whole test program.
    const std::string result = in_child([&] { return load_result(path); });
    if (!c.error) {
      EXPECT_EQ(result, "loaded");
      continue;
    }
    EXPECT_NE(result.find(c.error), std::string::npos) << result;
    EXPECT_NE(result.find(path.string()), std::string::npos) << result;
  }
}

// A file its owner made read-only is not replaced behind the mode: the save
// fails as a write into the file would, and the file stays as it was.
TEST(Settings, AReadOnlyFileIsNotReplaced) {
  TempDir dir;
  const auto path = dir.path() / "settings.json";
  const std::string old_text = "{\"qtn_port\": 1, \"qtn_ip\": \"a\", \"prodjlink_ip\": \"b\"}";
  write_file(path, old_text);
  fs::permissions(path, fs::perms(0444));
  // As root the child gives up its rights and becomes user 65534, so that user must own both the
  // folder and the file. The folder is then writable to it, and the refusal can come only from the
  // mode of the file.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  }
  const std::string result = in_child(
      [&] {
        auto r = settings::Settings{}.save_to_file(path);
        return r ? std::string("saved") : r.error();
      },
      true);
  EXPECT_NE(result.find("cannot write " + path.string()), std::string::npos) << result;
  EXPECT_NE(result.find(std::strerror(EACCES)), std::string::npos) << result;
  EXPECT_EQ(read_file(path), old_text);
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0444));
  // Only the settings file may be there: the refused save must leave no temporary file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  // Writable again: the save goes through.
  fs::permissions(path, fs::perms(0644));
  // Same child and same owner as before, with only the mode changed, which shows that the mode
  // alone caused the refusal.
  EXPECT_EQ(in_child(
                [&] {
                  auto r = settings::Settings{}.save_to_file(path);
                  return r ? std::string("saved") : r.error();
                },
                true),
            "saved");
  EXPECT_EQ(read_file(path), kDefaultFile);
}

// Each save of a broken path fails on its own; the log still tells one
// failure once, and names the settings file rather than a temporary one.
TEST(Settings, RepeatedFailuresOfOneSaveAreLoggedOnce) {
  TempDir dir;
  const auto missing = dir.path() / "none" / "settings.json";
  const auto other = dir.path() / "gone" / "settings.json";
  test_support::LogCapture log;
  settings::SaveFailureLog failures;
  for (int i = 0; i < 3; ++i) {
    auto r = settings::Settings{}.save_to_file(missing);
    ASSERT_FALSE(r.has_value());
    // The text has to be the same on each try for the log to recognise a repeat. A temporary name
    // that changed from save to save would make one lasting failure look like a new one each time.
    EXPECT_NE(r.error().find(missing.string()), std::string::npos) << r.error();
    EXPECT_EQ(r.error().find(".tmp"), std::string::npos) << r.error();
    failures.report(r, missing);
  }
  EXPECT_EQ(log.count_containing("Could not save the settings to " + missing.string()), 1u);
  // The same error at another path is another failure.
  failures.report(settings::Settings{}.save_to_file(other), other);
  failures.report(settings::Settings{}.save_to_file(missing), missing);
  // One line for the three tries, one for the other path, and one more for the first path again:
  // after a different failure in between, an earlier one is told anew.
  EXPECT_EQ(log.count_containing("Could not save the settings to"), 3u);
}

// A process that saves in a loop is killed at random moments; whatever is left
// under the file's name must load, and be one of the two records saved.
TEST(Settings, KillDuringSaveNeverLeavesATornFile) {
  TempDir dir;
  const auto path = dir.path() / "settings.json";
  // The first record is the defaults and the second is longer by its 300-character address, so a
  // mix of the two or a cut-off text would equal neither.
  settings::Settings a;
  settings::Settings b;
  b.qtn_ip = std::string(300, 'x');
  b.protocol_mode = "denon";
  b.link_id = 7;
  // The fixed seed gives the same sequence of waits in each run, though the exact point of the
  // kill still depends on scheduling.
  std::mt19937 rng(7);
  for (int round = 0; round < 40; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The loop has no end, so the child never returns into the test framework; the kill is its
      // only way out.
      for (unsigned i = 0;; ++i) (void)(i % 2 ? a : b).save_to_file(path);
    }
    // Waits between 200 and 3199 microseconds, so that the kill can land at different stages of a
    // save.
    std::this_thread::sleep_for(std::chrono::microseconds(200 + rng() % 3000));
    ::kill(pid, SIGKILL);
    // Waiting for the child makes sure it is gone before the file is read and before the next
    // round starts another writer.
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed before its first save may leave no file at all. The load then gives the
    // defaults, which equal the first record, so that round passes too.
    auto loaded = settings::Settings::load_from_file(path);
    ASSERT_TRUE(loaded.has_value()) << "round " << round << ": " << loaded.error();
    EXPECT_TRUE(*loaded == a || *loaded == b) << "round " << round;
  }
}

}  // namespace
