#pragma once
// Thread names for logs and crash reports, and the per-thread alternate
// signal stack that the fatal-error hook needs (a stack overflow leaves no
// room on the thread's own stack for the handler).

#include <string>
#include <string_view>

namespace rt {

// Names the calling thread (the system keeps 15 bytes) and gives it an
// alternate signal stack if it has none. Call first thing on every thread the
// program starts.
void name_this_thread(std::string_view name);

// The name given by name_this_thread, or "<unnamed>".
std::string this_thread_name();

// The same into a caller's buffer, without allocating (for signal handlers):
// writes at most size-1 bytes and a terminating zero, returns the length.
std::size_t this_thread_name(char* out, std::size_t size) noexcept;

// An alternate signal stack for the calling thread, kept until it ends.
void ensure_signal_stack();

}  // namespace rt
