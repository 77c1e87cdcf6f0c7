#pragma once
// The bridge runtime: one I/O context run by its workers for network tasks,
// threads of their own for the loops that must keep a period (the deck push
// loops), with a context of their own on one thread for those loops' tasks,
// and a separate pool for blocking work (analysis, blocking connects) that
// tasks await instead of blocking a worker.
//
// A push loop on the shared context would wait behind whatever the workers
// run, and with more than one worker every timer wake-up there also wakes a
// second thread to take over the reactor. On a context of its own a cycle
// would still pay the reactor's wait, its timer queue and a coroutine resume. A
// loop's cycles therefore run on a thread that only sleeps and works; the
// loop's task waits on the push context for that thread to end and stops it
// when aborted, so an abort reaches the loop while every worker is busy.
//
// The network workers share an io_context rather than an asio::thread_pool:
// its executor is one word, so a strand over it fits inside any_io_executor's
// small buffer and a task's waits copy their executor without a heap
// allocation (the push loops allocate nothing per cycle).

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rt/grow.h"

namespace rt {

// Threads that each run one periodic job: sleep one period, run the step,
// again, with nothing between the wake and the step (no reactor, no timer
// queue, no dispatch). The period is the sleep plus the step's work.
class PeriodicThreads {
 public:
  // `name`: every thread's name. `release`: where the threads' large buffers
  // go to be freed (none: where they die). `on_start`: run on each thread as
  // it starts, before its first sleep.
  explicit PeriodicThreads(std::string name, ReleaseElsewhere::Post release = {},
                           std::function<void()> on_start = {});
  ~PeriodicThreads();
  PeriodicThreads(const PeriodicThreads&) = delete;
  PeriodicThreads& operator=(const PeriodicThreads&) = delete;

  // Runs `step` every `period` on a new thread until the awaiting task is
  // aborted (the thread ends at its next wake); completes once the thread has
  // ended. An exception of the step ends the thread and is rethrown here. The
  // awaiting task's executor must outlive the thread: shutdown() before the
  // context goes. After shutdown(), completes at once and starts nothing.
  asio::awaitable<void> run(std::chrono::nanoseconds period, std::function<void()> step);

  // Stops every thread at its next wake (at most one period away) or after its
  // running step, and joins them.
  void shutdown();

  struct Job;

 private:
  std::string name_;
  ReleaseElsewhere::Post release_;
  std::function<void()> on_start_;
  std::mutex mutex_;
  bool closed_ = false;
  std::vector<std::shared_ptr<Job>> jobs_;
};

class Runtime {
 public:
  // workers 0 = one per core.
  explicit Runtime(std::size_t workers = 0, std::size_t blocking_workers = 2);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor();
  asio::any_io_executor blocking_executor();
  // The context of the push loops' tasks (idle but for their starts and ends)
  // and the threads their cycles run on.
  asio::any_io_executor push_executor();
  std::shared_ptr<PeriodicThreads> push_threads() { return push_threads_; }

  // Stops accepting work, abandons queued handlers and joins the workers.
  void shutdown();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> workers_;
  asio::io_context push_{1};
  asio::executor_work_guard<asio::io_context::executor_type> push_work_;
  std::thread push_thread_;
  asio::thread_pool blocking_;
  std::shared_ptr<PeriodicThreads> push_threads_;
};

}  // namespace rt
