#pragma once
// The process-wide fatal-error hook.
//
// It catches what ends the process unexpectedly: an exception nobody caught
// (std::set_terminate), a call of fatal_error(), and the signals SIGSEGV,
// SIGBUS, SIGFPE, SIGILL and SIGABRT (sigaction on an alternate stack). Each
// leaves one event file in the application directory; the next start reads it
// back, logs it and sends it as a crash event (report_previous_fatal_event),
// because a dying process cannot be trusted to finish an HTTP request. A
// signal handler only uses async-signal-safe calls: the event is formatted
// into a static buffer and written with open/write/close.
//
// A fault while the failing thread decodes audio (the decoder flag is set) is
// a decoder fault: logged as such, never reported as a crash. The process
// still ends: returning from SIGSEGV would run the faulting instruction again.

#include <filesystem>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "platform/crash_reporter.h"

namespace platform {

struct FatalHookOptions {
  // Where the event waits for the next start.
  std::filesystem::path event_file;
  // The failing thread's decoder flag; async-signal-safe.
  bool (*in_decoder)() noexcept = nullptr;
  // Writes out queued log lines before the process ends (never called from a
  // signal handler).
  void (*flush_logs)() = nullptr;
};

// Installs the hook for the whole process and gives the calling thread an
// alternate signal stack. Other threads get theirs from rt::name_this_thread.
void install_fatal_hook(const FatalHookOptions& options);

// Ends the process through the hook: logged at WARN, written to the event file,
// reported at the next start.
[[noreturn]] void fatal_error(std::string_view message,
                              std::source_location where = std::source_location::current());

// "file:line:column"
std::string location_text(const std::source_location& where);

struct FatalEvent {
  std::string kind;  // "signal", "exception" or "fatal"
  std::string location;
  std::string thread;
  std::string message;
  bool in_decoder = false;
};

// Reads and removes the event file; nullopt when there is none, or when what
// stands at the path is not a regular file (a link, a FIFO: left alone). A
// file that does not parse is removed too, and yields an event that says so.
std::optional<FatalEvent> take_fatal_event(const std::filesystem::path& event_file);

// At start-up, after logging is set up: logs the previous run's fatal event and
// sends it to `crash` as a crash event tagged "panic.location" and
// "panic.thread" (a decoder fault is logged only). Returns whether there was one.
bool report_previous_fatal_event(const std::filesystem::path& event_file, CrashClient* crash);

}  // namespace platform
