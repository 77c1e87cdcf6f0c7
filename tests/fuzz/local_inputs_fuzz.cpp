// The inputs the bridge reads from its own machine rather than from a peer:
// the log filter of VELMARIDON_LOG, the crash-report endpoint setting, the
// user name from the environment and the previous run's fatal-event file.
// The first byte picks which one the rest of the input is. Broken invariants
// trap.

#include <spdlog/sinks/base_sink.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "main/crash_setup.h"
#include "main/log_filter.h"
#include "platform/crash_reporter.h"
#include "platform/fatal_hook.h"
#include "rt/log.h"
#include "rt/utf.h"

namespace {

// Each input runs one of four checks, which call the bridge's own parsers and hold the results to
// rules stated here, so that a wrong answer ends the process just as a crash would. The entry
// point installs the log sink before the first input, so lines logged during a check are inspected
// as well. Three checks pass the text on in memory; the fourth writes it to a file whose path
// stays the same for the whole process, and hands the reporter a client that counts events. The
// seeds use the same layout, selector byte first.
void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool no_breaks(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\n' || c == '\r' || c == '\x1b'; });
}

// Sanitizing must leave valid text unchanged, so equality with the input serves as the validity
// test.
bool valid_utf8(std::string_view s) {
  return rt::sanitize_utf8({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}) == s;
}

// Every logged line is one line, without terminal escapes: file contents reach
// the log through the one escape.
class LineCheck final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  // The payload is the message before a formatter adds its pattern and line end, so a break found
  // here came from the message itself.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    check(no_breaks(std::string_view(msg.payload.data(), msg.payload.size())));
  }
  void flush_() override {}
};

class RecordingCrash final : public platform::CrashClient {
 public:
  bool active() const override { return true; }
  void add_breadcrumb(const platform::CrashRecord&) override {}
  void add_log_record(const platform::CrashRecord&) override {}
  void capture_event(const platform::CrashRecord& record, const platform::CrashTags& tags) override {
    ++events;
    // The tag count is tested first, so the indexing after it stays in range.
    check(record.level == platform::CrashLevel::kFatal && record.target == "panic");
    check(tags.size() == 3 && tags[0].first == "panic.location" && tags[1].first == "panic.thread");
  }
  int events = 0;
};

const std::filesystem::path& event_file() {
  static const std::filesystem::path path = [] {
    std::string dir = (std::filesystem::temp_directory_path() / "local-inputs-fuzz-XXXXXX").string();
    // mkdtemp replaces the six X's in place, so it needs a writable buffer, and the name has to
    // end with them.
    check(::mkdtemp(dir.data()) != nullptr);
    // The exit handler can't capture, so it needs a static. This one is built before the handler
    // is registered and so outlives it; the outer path is finished later and is destroyed before
    // the handler runs.
    static const std::string keep = dir;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(keep, ec);
    });
    return std::filesystem::path(dir) / "fatal-event.json";
  }();
  return path;
}

void log_filter(std::string_view text) {
  const auto parsed = logging::parse_log_filter(text);
  // The variable as the process sees it ends at its first NUL.
  const std::string env(text.substr(0, text.find('\0')));
  std::string rejected;
  // The whole text and its part before the first NUL are parsed separately, since one may be
  // accepted where the other is refused.
  const auto from_env = logging::filter_from_env(env.c_str(), &rejected);
  const auto env_parsed = logging::parse_log_filter(env);
  if (env_parsed) {
    check(rejected.empty() && from_env.directives == env_parsed->directives &&
          from_env.default_level == env_parsed->default_level);
  } else {
    check(!rejected.empty() && from_env.directives == logging::default_log_filter().directives);
  }
  if (!parsed) {
    check(!parsed.error().empty());
    return;
  }
  for (std::size_t i = 0; i < parsed->directives.size(); ++i) {
    // Targets have to be unique for the level check below to hold: with two entries for one
    // target, at least one with a different level would fail it.
    const auto& [target, level] = parsed->directives[i];
    check(!target.empty() && target.front() != ':' && target.back() != ':');
    for (std::size_t j = i + 1; j < parsed->directives.size(); ++j)
      check(parsed->directives[j].first != target);
    // A directive decides its own target, and the targets below it unless they have their own.
    check(parsed->level_for(target) == level);
    // With "a=info,a::x=off", the lookup of "a::x" gives off instead of info. That is allowed only
    // because a longer target, "a::x", is in the list.
    if (parsed->level_for(target + "::x") != level) {
      check(std::any_of(parsed->directives.begin(), parsed->directives.end(),
                        [&](const auto& d) { return d.first.size() > target.size(); }));
    }
  }
  (void)parsed->level_for("VelmaridonBridge::prolink");
}

void crash_endpoint(std::string_view text) {
  const auto parsed = platform::parse_crash_endpoint(text);
  if (!parsed) {
    check(parsed.error().starts_with("the crash-report endpoint is not valid: "));
    return;
  }
  // The result has three states: an error, success without an endpoint for empty text, and success
  // with one.
  check(parsed->has_value() == !text.empty());
  if (!*parsed) return;
  const auto& [url, key] = **parsed;
  check(key.size() == 32 && std::all_of(key.begin(), key.end(), [](char c) {
          return std::isxdigit(static_cast<unsigned char>(c)) != 0;
        }));
  check(url.starts_with("http://") || url.starts_with("https://"));
  // The key travels in a header, never in the address: no user part is left.
  const std::size_t host = url.find("://") + 3;
  const std::string_view authority =
      std::string_view(url).substr(host, url.find_first_of("/?#", host) - host);
  check(authority.find('@') == std::string_view::npos);
  // The cast keeps bytes from 0x80 up from comparing as negative where char is signed.
  check(std::none_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20; }));
}

void user_name(std::string_view text) {
  const auto nul = text.find('\0');
  const std::string user(text.substr(0, nul));
  const std::string username(nul == std::string_view::npos ? std::string_view{} : text.substr(nul + 1));
  // An empty first part stands for an unset variable, passed as null.
  const char* u = user.empty() ? nullptr : user.c_str();
  const std::string name = shell::crash_user_name(u, username.c_str());
  check(valid_utf8(name));
  if (u != nullptr && valid_utf8(user)) check(name == user);
}

void fatal_event(std::string_view text) {
  const auto& path = event_file();
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    check(std::fwrite(text.data(), 1, text.size(), f) == text.size() || text.empty());
    // Closing flushes the buffered bytes, so its result is checked before the file is read back.
    check(std::fclose(f) == 0);
  } else {
    __builtin_trap();
  }
  RecordingCrash crash;
  // Whatever the file holds, even nothing, the first call has to return true.
  check(platform::report_previous_fatal_event(path, &crash));
  // The event is taken once: the file is gone, and a second start finds none.
  std::error_code ec;
  check(!std::filesystem::exists(path, ec));
  check(!platform::report_previous_fatal_event(path, &crash));
  check(crash.events <= 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool sinks = [] {
    rt::set_sinks({std::make_shared<LineCheck>()});
    return true;
  }();
  (void)sinks;
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  // The remainder gives every first byte a check: 7 leaves 3, the fatal-event file.
  switch (data[0] % 4) {
    case 0:
      log_filter(text);
      break;
    case 1:
      crash_endpoint(text);
      break;
    case 2:
      user_name(text);
      break;
    default:
      fatal_event(text);
      break;
  }
  return 0;
}

namespace {

std::vector<std::uint8_t> input(std::uint8_t kind, std::string_view text) {
  std::vector<std::uint8_t> out = {kind};
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

}  // namespace

// The user-name seeds give their length because a view made from the bare literal would stop at
// the NUL after "dj". In the exception seed, the JSON escapes stand for a line break and an ESC,
// the characters the log sink traps on.
std::vector<std::vector<std::uint8_t>> fuzz_seeds() {
  return {
      input(0, "info"),
      input(0, "warn,VelmaridonBridge::prolink=debug, ffmpeg = ERROR ,qtn_discovery"),
      input(0, "off,VelmaridonBridge=trace,VelmaridonBridge::nfs=off"),
      input(1, "https://0123456789abcdef0123456789ABCDEF@reports.example.org/api/42/store"),
      input(1, "http://0123456789abcdef0123456789abcdef@127.0.0.1:9000/"),
      input(2, std::string_view("dj\0backup", 9)),
      input(2, std::string_view("\xff\xfe\0ren\xc3\xa9", 9)),
      input(3, R"({"kind":"signal","location":"0x55d0c0ffee","thread":"tokio-runtime-worker",)"
               R"("message":"SIGSEGV at 0x0","in_decoder":false})"),
      input(
          3,
          R"({"kind":"exception","location":"<unknown>","thread":"main","message":"a\nb\u001b[2J","in_decoder":true})"),
      input(3, "{\"kind\":"),
  };
}
