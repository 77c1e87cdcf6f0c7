#pragma once
// The bridge runtime: one I/O context run by its workers for network tasks,
// a context of its own on one thread for the loops that must keep a period
// (the deck push loops), and a separate pool for blocking work (analysis,
// blocking connects) that tasks await instead of blocking a worker.
//
// A push loop on the shared context would wait behind whatever the workers
// run, and with more than one worker every timer wake-up there also wakes a
// second thread to take over the reactor. On its own thread a cycle costs one
// wake-up.
//
// The network workers share an io_context rather than an asio::thread_pool:
// its executor is one word, so a strand over it fits inside any_io_executor's
// small buffer and a task's waits copy their executor without a heap
// allocation (the push loops allocate nothing per cycle).

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace rt {

class Runtime {
 public:
  // workers 0 = one per core.
  explicit Runtime(std::size_t workers = 0, std::size_t blocking_workers = 2);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor();
  asio::any_io_executor blocking_executor();
  asio::any_io_executor push_executor();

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
};

}  // namespace rt
