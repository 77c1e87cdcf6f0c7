#include "platform/fatal_hook.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <nlohmann/json.hpp>

#include "platform/atomic_file.h"
#include "rt/escape.h"
#include "rt/json_nesting.h"
#include "rt/log.h"
#include "rt/thread_name.h"

namespace platform {

namespace {

using Json = nlohmann::json;

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr std::size_t kMaxEventFileBytes = 64 * 1024;
constexpr std::size_t kMaxEventNesting = 64;

// Set once by install_fatal_hook, read by the handlers: plain storage only.
char g_event_file[PATH_MAX] = {};
char g_event_tmp[PATH_MAX] = {};
bool (*g_in_decoder)() noexcept = nullptr;
void (*g_flush_logs)() = nullptr;
// Set by the first fatal path; a second one (the abort that ends the first,
// or a fault inside the handler) only ends the process.
std::atomic<bool> g_fatal_seen{false};

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "signal";
  }
}

// A fixed buffer with appenders that neither allocate nor lock.
struct SafeText {
  char data[4096];
  std::size_t len = 0;

  void put(const char* s, std::size_t n) {
    for (std::size_t i = 0; i < n && len + 1 < sizeof data; ++i) data[len++] = s[i];
  }
  void str(const char* s) { put(s, std::strlen(s)); }
  void hex(std::uintptr_t v) {
    char digits[2 * sizeof v];
    std::size_t n = 0;
    do {
      digits[n++] = "0123456789abcdef"[v & 0xf];
      v >>= 4;
    } while (v != 0);
    str("0x");
    while (n > 0) put(&digits[--n], 1);
  }
  // A JSON string; bytes outside printable ASCII become \u00XX.
  void json(const char* s) {
    put("\"", 1);
    for (; *s != '\0'; ++s) {
      const auto c = static_cast<unsigned char>(*s);
      if (c == '"' || c == '\\') {
        const char esc[2] = {'\\', static_cast<char>(c)};
        put(esc, 2);
      } else if (c < 0x20 || c >= 0x7f) {
        const char esc[6] = {'\\', 'u', '0', '0', "0123456789abcdef"[c >> 4], "0123456789abcdef"[c & 0xf]};
        put(esc, 6);
      } else {
        put(reinterpret_cast<const char*>(&c), 1);
      }
    }
    put("\"", 1);
  }
};

// Writes the event beside its final name, then renames it: the next start
// never reads a half-written file.
void write_event_file(const char* data, std::size_t len) {
  if (g_event_file[0] == '\0') return;
  const int fd = ::open(g_event_tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::size_t done = 0;
  while (done < len) {
    const ssize_t n = ::write(fd, data + done, len - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  if (done == len) ::rename(g_event_tmp, g_event_file);
}

void write_stderr(const char* data, std::size_t len) {
  while (len > 0) {
    const ssize_t n = ::write(STDERR_FILENO, data, len);
    if (n <= 0) return;
    data += n;
    len -= static_cast<std::size_t>(n);
  }
}

bool current_in_decoder() noexcept { return g_in_decoder != nullptr && g_in_decoder(); }

void fatal_signal(int sig, siginfo_t* info, void*) {
  const int saved_errno = errno;
  if (!g_fatal_seen.exchange(true)) {
    char thread[32];
    rt::this_thread_name(thread, sizeof thread);
    const bool decoder = current_in_decoder();

    SafeText message;
    message.str("received ");
    message.str(signal_name(sig));
    if (sig != SIGABRT && info != nullptr) {
      message.str(" (fault address ");
      message.hex(reinterpret_cast<std::uintptr_t>(info->si_addr));
      message.str(")");
    }
    message.data[message.len] = '\0';

    SafeText event;
    event.str("{\"kind\":\"signal\",\"location\":\"<unknown>\",\"thread\":");
    event.json(thread);
    event.str(",\"message\":");
    event.json(message.data);
    event.str(decoder ? ",\"in_decoder\":true}" : ",\"in_decoder\":false}");
    write_event_file(event.data, event.len);

    SafeText line;
    line.str(decoder ? "audio decoder fault on thread " : "panic on thread ");
    line.str(thread);
    line.str(": ");
    line.str(message.data);
    line.str(" (reported at the next start)\n");
    write_stderr(line.data, line.len);
  }
  // End the process with the same signal. For a real fault, returning runs the
  // instruction again, which now meets the default action.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
  errno = saved_errno;
}

// The shared path of fatal_error() and uncaught exceptions (never a signal
// handler, so allocation and logging are allowed).
[[noreturn]] void end_with_panic(std::string_view kind, std::string_view location, std::string_view message) {
  if (!g_fatal_seen.exchange(true)) {
    const std::string thread = rt::this_thread_name();
    const bool decoder = current_in_decoder();
    const std::string shown = rt::escape_text(message);
    if (decoder) {
      VB_WARN(rt::target_log("VelmaridonBridge"),
              "audio decoder fault at {} on thread {} (the process ends): {}", location, thread, shown);
    } else {
      VB_WARN(rt::target_log("panic"), "panic at {} on thread {}: {}", location, thread, shown);
    }
    const Json event{{"kind", kind},
                     {"location", location},
                     {"thread", thread},
                     {"message", message},
                     {"in_decoder", decoder}};
    const std::string text = event.dump(-1, ' ', false, Json::error_handler_t::replace);
    write_event_file(text.data(), text.size());
    if (g_flush_logs != nullptr) g_flush_logs();
    const std::string line = fmt::format("panic at {} on thread {}: {}\n", location, thread, shown);
    write_stderr(line.data(), line.size());
  }
  // The SIGABRT handler sees g_fatal_seen and only ends the process.
  std::abort();
}

[[noreturn]] void on_terminate() {
  std::string message = "terminate called without an active exception";
  if (auto ex = std::current_exception()) {
    try {
      std::rethrow_exception(ex);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (const std::string& s) {
      message = s;
    } catch (const char* s) {
      message = s != nullptr ? s : "<non-string payload>";
    } catch (...) {
      message = "<non-string payload>";
    }
  }
  end_with_panic("exception", "<unknown>", message);
}

void copy_path(char* dst, const std::string& src) {
  if (src.size() + 1 > PATH_MAX) {
    dst[0] = '\0';
    return;
  }
  std::memcpy(dst, src.c_str(), src.size() + 1);
}

}  // namespace

std::string location_text(const std::source_location& where) {
  return fmt::format("{}:{}:{}", where.file_name(), where.line(), where.column());
}

void install_fatal_hook(const FatalHookOptions& options) {
  copy_path(g_event_file, options.event_file.string());
  copy_path(g_event_tmp, options.event_file.string() + ".tmp");
  if (g_event_tmp[0] == '\0') g_event_file[0] = '\0';
  g_in_decoder = options.in_decoder;
  g_flush_logs = options.flush_logs;
  std::set_terminate(on_terminate);
  rt::ensure_signal_stack();
  struct sigaction sa {};
  sa.sa_sigaction = fatal_signal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int sig : kSignals) ::sigaction(sig, &sa, nullptr);
}

void fatal_error(std::string_view message, std::source_location where) {
  end_with_panic("fatal", location_text(where), message);
}

std::optional<FatalEvent> take_fatal_event(const std::filesystem::path& event_file) {
  // Only a regular file of ours: a link is not followed, and a FIFO in its place
  // neither blocks the start nor is taken for an event (both are left alone).
  auto bytes = read_own_file(event_file.string(), kMaxEventFileBytes);
  if (!bytes && (bytes.error().kind == ReadError::kOpen || bytes.error().kind == ReadError::kNotRegular))
    return std::nullopt;
  // A file too large or unreadable is taken, and reported as unreadable.
  const std::string text = bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
  ::unlink(event_file.c_str());

  FatalEvent ev;
  // The file is one level deep; a deeper one is refused before the reader
  // builds every level of it.
  const Json j = rt::json_nesting_within(text, kMaxEventNesting) ? Json::parse(text, nullptr, false) : Json();
  const auto field = [&](const char* name) -> std::string {
    if (!j.is_object()) return {};
    const auto it = j.find(name);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (!j.is_object()) {
    ev.kind = "unreadable";
    ev.location = "<unknown>";
    ev.thread = "<unnamed>";
    ev.message = "the fatal event file of the previous run could not be read";
    return ev;
  }
  ev.kind = field("kind");
  ev.location = field("location");
  ev.thread = field("thread");
  ev.message = field("message");
  const auto dec = j.find("in_decoder");
  ev.in_decoder = dec != j.end() && dec->is_boolean() && dec->get<bool>();
  return ev;
}

bool report_previous_fatal_event(const std::filesystem::path& event_file, CrashClient* crash) {
  auto ev = take_fatal_event(event_file);
  if (!ev) return false;
  const std::string message = rt::escape_text(ev->message);
  const std::string thread = rt::escape_text(ev->thread);
  const std::string location = rt::escape_text(ev->location);
  if (ev->in_decoder) {
    VB_WARN(rt::target_log("VelmaridonBridge"),
            "the previous run ended with an audio decoder fault at {} on thread {}: {}", location, thread,
            message);
    return true;
  }
  VB_WARN(rt::target_log("panic"), "the previous run ended with a panic at {} on thread {}: {}", location,
          thread, message);
  if (crash != nullptr && crash->active()) {
    CrashRecord record{CrashLevel::kFatal, "panic",
                       fmt::format("panic at {} on thread {}: {}", ev->location, ev->thread, ev->message)};
    crash->capture_event(
        record, {{"panic.location", ev->location}, {"panic.thread", ev->thread}, {"panic.kind", ev->kind}});
  }
  return true;
}

}  // namespace platform
