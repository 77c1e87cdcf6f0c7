#pragma once
// rt::Task: the handle on a coroutine spawned on the bridge runtime.
//
// Every task runs on a strand of its own, so abort() can deliver terminal
// cancellation on the task's executor without racing the coroutine. A task's
// body must therefore stay on that strand: awaiting work spawned on another
// executor would let the cancellation slot be touched from two threads. abort() is
// thread-safe, idempotent and harmless after the task ended; the coroutine sees
// the cancellation at its next co_await (as operation_aborted). join() is
// awaitable from any task; wait_for() blocks and is for threads outside the
// runtime only.
//
// An exception that escapes a task is logged at ERROR with the task's name;
// operation_aborted means shutdown and is not logged.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

namespace rt {

class Task {
 public:
  Task() = default;

  void abort() const;
  // Completes when the task has ended, however it ended. An empty handle completes at once.
  asio::awaitable<void> join() const;
  // Blocks the calling thread; true when the task ended within the time.
  bool wait_for(std::chrono::milliseconds timeout) const;
  bool finished() const;
  const std::string& name() const;
  explicit operator bool() const { return st_ != nullptr; }

  struct State;

 private:
  friend Task spawn(asio::any_io_executor, std::string, asio::awaitable<void>);
  std::shared_ptr<State> st_;
};

// Spawns `body` on a new strand of `ex`. Pass coroutine arguments by value.
Task spawn(asio::any_io_executor ex, std::string name, asio::awaitable<void> body);

// Waits `d` on the calling task's executor; an abort ends the wait with
// operation_aborted.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d);

}  // namespace rt
