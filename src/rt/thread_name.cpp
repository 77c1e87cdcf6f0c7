/*
 * Keeps a copy of each thread's name in a fixed thread-local buffer and installs an alternate
 * signal stack for the thread. Naming a thread does both; the readers only copy from the buffer,
 * falling back to a placeholder while it is empty.
 */
#include "rt/thread_name.h"

#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>

namespace rt {

namespace {

constexpr std::string_view kUnnamed = "<unnamed>";
// Read from signal handlers, so a plain buffer, not a std::string.
thread_local char t_name[16] = {};

struct SignalStack {
  void* memory = nullptr;
  // The stack is disabled before its memory is freed, so the kernel never holds a pointer to freed
  // memory.
  ~SignalStack() {
    if (memory == nullptr) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
    std::free(memory);
  }
};
thread_local SignalStack t_stack;

}  // namespace

void ensure_signal_stack() {
  if (t_stack.memory != nullptr) return;
  stack_t current{};
  // A stack installed by someone else is kept. memory stays null then, so the destructor leaves
  // that stack alone.
  if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
  constexpr std::size_t kSize = 64 * 1024;
  void* mem = std::malloc(kSize);
  if (mem == nullptr) return;
  stack_t ss{};
  ss.ss_sp = mem;
  ss.ss_size = kSize;
  if (::sigaltstack(&ss, nullptr) != 0) {
    std::free(mem);
    return;
  }
  t_stack.memory = mem;
}

void name_this_thread(std::string_view name) {
  char buf[16] = {};
  // At most 15 bytes are copied and the zeroed buffer supplies the terminator: a 20-byte name
  // keeps its first 15.
  std::memcpy(buf, name.data(), std::min(name.size(), sizeof buf - 1));
  ::pthread_setname_np(::pthread_self(), buf);
  // Read back what the system kept, so logs show the same name as ps and gdb.
  if (::pthread_getname_np(::pthread_self(), t_name, sizeof t_name) != 0)
    std::memcpy(t_name, buf, sizeof buf);
  ensure_signal_stack();
}

std::size_t this_thread_name(char* out, std::size_t size) noexcept {
  if (size == 0) return 0;
  const std::string_view name = t_name[0] != '\0' ? std::string_view(t_name) : kUnnamed;
  // One byte is reserved for the terminator: with size 8, the 9-character placeholder is cut to 7.
  const std::size_t n = std::min(name.size(), size - 1);
  std::memcpy(out, name.data(), n);
  out[n] = '\0';
  return n;
}

std::string this_thread_name() {
  char buf[32];
  const auto n = this_thread_name(buf, sizeof buf);
  return std::string(buf, n);
}

}  // namespace rt
