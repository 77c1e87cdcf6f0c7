/*
 * Checks what a crash leaves behind and what the next start makes of it. The death tests fork a
 * child that installs the fatal hook and dies by an exception, a signal or fatal_error; the parent
 * then reads the event file the child left in the fixture's temporary folder. Later tests hand
 * such a file to report_previous_fatal_event, two of them with a local HTTP sink as the endpoint,
 * and look at what was sent, logged and removed.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "main/crash_setup.h"
#include "platform/crash_reporter.h"
#include "platform/fatal_hook.h"
#include "rt/thread_name.h"
#include "support/http_sink.h"
#include "support/log_capture.h"
#include "waveform/decoder_flag.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// 32 hex digits in both cases. The key goes in as the user part of the endpoint's address and is
// looked for unchanged in the X-Velmaridon-Key header, so a change of case on the way would show.
constexpr const char* kKey = "0123456789abcdef0123456789ABCDEF";

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/vb-crash-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

json read_json(const fs::path& p) {
  std::ifstream f(p);
  // With exceptions turned off, a missing or broken file gives a discarded value. Tests that
  // assert is_object() first stop there, before they look up a field.
  return json::parse(f, nullptr, false);
}

TEST(CrashUser, ComesFromUserThenUsername) {
  EXPECT_EQ(shell::crash_user_name("dj", "other"), "dj");
  EXPECT_EQ(shell::crash_user_name(nullptr, "other"), "other");
  // The bytes 0xff and 0xfe occur in no UTF-8 text, so this name is passed over like a null one.
  // An empty name, by the last case, counts as given and stays empty.
  EXPECT_EQ(shell::crash_user_name("\xff\xfe", "other"), "other");
  EXPECT_EQ(shell::crash_user_name(nullptr, nullptr), "unknown");
  EXPECT_EQ(shell::crash_user_name("", nullptr), "");
}

TEST(CrashEndpoint, BuildDefaultIsOff) {
  EXPECT_TRUE(shell::crash_endpoint().empty());
  // Having no endpoint is not an error: a reporter still comes back, only an inactive one, so a
  // caller needs no special case.
  auto reporter = shell::start_crash_reporter();
  ASSERT_TRUE(reporter.has_value());
  EXPECT_FALSE((*reporter)->active());
}

class FatalHook : public ::testing::Test {
 protected:
  // The "fast" style forks without re-running the program, so the child writes
  // into this fixture's folder.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
  fs::path event_file() const { return shell::fatal_event_path(dir_.path()); }
  void install() const {
    // The unary plus turns the captureless lambda into a plain function pointer. The tests call
    // install() inside the forked child, so the parent's own signal and terminate handling stays
    // as it was.
    platform::install_fatal_hook({event_file(), +[]() noexcept { return waveform::IN_DECODER; }, nullptr});
  }
  TempDir dir_;
};

TEST_F(FatalHook, UncaughtExceptionLeavesTheEventFile) {
  EXPECT_EXIT(
      {
        install();
        // Uncaught on a thread of its own, as a task that escapes everything would be.
        std::thread([] {
          rt::name_this_thread("deck-loop");
          throw std::runtime_error("boom \x1b[2J");
        }).join();
      },
      ::testing::KilledBySignal(SIGABRT), "panic at <unknown> on thread deck-loop: boom \\\\u\\{1b\\}\\[2J");
  const auto ev = read_json(event_file());
  ASSERT_TRUE(ev.is_object());
  EXPECT_EQ(ev["kind"], "exception");
  EXPECT_EQ(ev["thread"], "deck-loop");
  EXPECT_EQ(ev["message"], "boom \x1b[2J");
  EXPECT_EQ(ev["in_decoder"], false);
}

// An int has no what() to read, so a fixed placeholder takes the message's place. The thread never
// called name_this_thread, hence <unnamed>.
TEST_F(FatalHook, NonTextPayloadOnAnUnnamedThread) {
  EXPECT_EXIT(
      {
        install();
        std::thread([] { throw 42; }).join();
      },
      ::testing::KilledBySignal(SIGABRT), "panic at <unknown> on thread <unnamed>: <non-string payload>");
  const auto ev = read_json(event_file());
  ASSERT_TRUE(ev.is_object());
  EXPECT_EQ(ev["thread"], "<unnamed>");
  EXPECT_EQ(ev["message"], "<non-string payload>");
}

TEST_F(FatalHook, SegmentationFaultLeavesTheEventFile) {
  EXPECT_EXIT(
      {
        install();
        raise(SIGSEGV);
      },
      ::testing::KilledBySignal(SIGSEGV), "panic on thread <unnamed>: received SIGSEGV");
  const auto ev = read_json(event_file());
  ASSERT_TRUE(ev.is_object());
  EXPECT_EQ(ev["kind"], "signal");
  EXPECT_EQ(ev["thread"], "<unnamed>");
  EXPECT_EQ(ev["in_decoder"], false);
  EXPECT_FALSE(fs::exists(event_file().string() + ".tmp"));
}

// A handler needs stack to run on, and here the thread's own is used up. Without an alternate
// stack the child would still die by SIGSEGV, so the printed text and the event file are what
// prove that the handler ran.
TEST_F(FatalHook, StackOverflowRunsTheHandlerOnTheAlternateStack) {
  EXPECT_EXIT(
      {
        install();
        // Unbounded recursion that the optimiser cannot turn into a loop.
        struct R {
          static int deep(int n) {
            // The array is volatile and read after the inner call returns, so each frame keeps its
            // 1 KiB and the call cannot become a jump. A stack of 8 MiB is gone in fewer than 8200
            // calls.
            volatile char pad[1024];
            pad[0] = static_cast<char>(n);
            // Always true, which the compiler cannot know: the recursion is unbounded on purpose.
            static volatile bool deeper = true;
            if (deeper) return deep(n + 1) + pad[0];
            return 0;
          }
        };
        R::deep(0);
      },
      ::testing::KilledBySignal(SIGSEGV), "received SIGSEGV");
  EXPECT_EQ(read_json(event_file())["kind"], "signal");
}

TEST_F(FatalHook, FaultInTheDecoderIsADecoderFault) {
  EXPECT_EXIT(
      {
        install();
        rt::name_this_thread("vb-blocking");
        waveform::DecoderFlagGuard decoding;
        raise(SIGSEGV);
      },
      ::testing::KilledBySignal(SIGSEGV), "audio decoder fault on thread vb-blocking");
  EXPECT_EQ(read_json(event_file())["in_decoder"], true);

  // At the next start it is logged, and never sent.
  test_support::HttpSink sink;
  auto reporter = platform::CrashReporter::create(
      fmt::format("http://{}@127.0.0.1:{}/api/store", kKey, sink.port()), "VelmaridonBridge@0.1.0");
  ASSERT_TRUE(reporter.has_value()) << reporter.error();
  test_support::LogCapture log;
  // True means that an event was found, not that it was sent.
  EXPECT_TRUE(platform::report_previous_fatal_event(event_file(), reporter->get()));
  EXPECT_EQ(log.count_containing("the previous run ended with an audio decoder fault"), 1u);
  // The reset comes before the look at the sink: it delivers what is pending, so an empty sink
  // afterwards shows that nothing had been queued.
  reporter->reset();
  EXPECT_TRUE(sink.wait_for(0).empty());
  EXPECT_FALSE(fs::exists(event_file()));
}

TEST_F(FatalHook, NextStartSendsTheEventToTheEndpoint) {
  EXPECT_EXIT(
      {
        install();
        rt::name_this_thread("vb-worker");
        platform::fatal_error("state lost");
      },
      ::testing::KilledBySignal(SIGABRT),
      "panic at .*crash_test.cpp:[0-9]+:[0-9]+ on thread vb-worker: state lost");

  test_support::HttpSink sink;
  auto reporter = platform::CrashReporter::create(
      fmt::format("http://{}@127.0.0.1:{}/api/store", kKey, sink.port()), "VelmaridonBridge@0.1.0");
  ASSERT_TRUE(reporter.has_value()) << reporter.error();
  (*reporter)->set_user("dj");
  test_support::LogCapture log;
  EXPECT_TRUE(platform::report_previous_fatal_event(event_file(), reporter->get()));
  // The first call took the file away, so the second finds nothing. One crash is therefore not
  // reported again at every start.
  EXPECT_FALSE(platform::report_previous_fatal_event(event_file(), reporter->get()));
  reporter->reset();  // delivers what is pending

  const auto requests = sink.wait_for(1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].head.find("POST /api/store HTTP/1.1"), std::string::npos);
  EXPECT_NE(requests[0].head.find(std::string("X-Velmaridon-Key: ") + kKey), std::string::npos);
  const auto body = json::parse(requests[0].body, nullptr, false);
  ASSERT_TRUE(body.is_object()) << requests[0].body;
  EXPECT_EQ(body["level"], "fatal");
  EXPECT_EQ(body["release"], "VelmaridonBridge@0.1.0");
  EXPECT_EQ(body["user"]["username"], "dj");
  EXPECT_EQ(body["tags"]["panic.thread"], "vb-worker");
  EXPECT_NE(body["tags"]["panic.location"].get<std::string>().find("crash_test.cpp:"), std::string::npos);
  EXPECT_NE(body["message"].get<std::string>().find("state lost"), std::string::npos);
  EXPECT_EQ(log.count_containing("the previous run ended with a panic at"), 1u);
}

// What stands at the event file's path and is not a regular file is neither
// waited on (a FIFO would hold the start for ever) nor followed (a link).
// The event file is this program's own, one level deep: a deeper one is
// taken as unreadable before a reader builds its levels.
TEST_F(FatalHook, ADeeplyNestedEventFileIsUnreadable) {
  for (const std::size_t depth : {64, 65}) {
    SCOPED_TRACE(depth);
    // The object itself is the first level, so depth - 1 brackets follow: 63 of them make 64
    // levels, which are still read, and 64 make 65, which are not.
    std::ofstream(event_file()) << R"({"kind":"panic","location":"x","thread":"t","message":"m","x":)"
                                << std::string(depth - 1, '[') << std::string(depth - 1, ']') << "}";
    const auto ev = platform::take_fatal_event(event_file());
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(ev->kind, depth == 64 ? "panic" : "unreadable");
    // The unreadable file is removed too, or each later start would meet it again.
    EXPECT_FALSE(fs::exists(event_file()));
  }
}

TEST_F(FatalHook, OnlyARegularEventFileIsRead) {
  const fs::path real = dir_.path() / "elsewhere.json";
  // The link's target holds a valid event, so a reader that followed the link would report it and
  // the child would exit with 1.
  std::ofstream(real) << R"({"kind":"panic","location":"x","thread":"t","message":"m"})";
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(event_file().c_str(), 0600), 0); }},
      {"link", [&] { fs::create_symlink(real, event_file()); }},
  };
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    // Clears away the FIFO of the round before, because create_symlink fails on a name that is
    // taken.
    fs::remove(event_file());
    make();
    // The alarm only ends a start that blocks; the answer must be "no event".
    EXPECT_EXIT(
        {
          ::alarm(20);
          ::_exit(platform::report_previous_fatal_event(event_file(), nullptr) ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
    // symlink_status looks at the entry itself and not at what it points to, so this checks the
    // link and the next line its target.
    EXPECT_TRUE(fs::exists(fs::symlink_status(event_file())));
    EXPECT_TRUE(fs::exists(real));
  }
}

}  // namespace
