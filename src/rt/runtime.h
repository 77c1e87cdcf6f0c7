#pragma once
// The bridge runtime: a pool with one worker per core for network tasks, and
// a separate pool for blocking work (analysis, blocking connects) that tasks
// await instead of blocking a worker.

#include <cstddef>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/thread_pool.hpp>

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

  // Stops accepting work, abandons queued handlers and joins the workers.
  void shutdown();

 private:
  asio::thread_pool pool_;
  asio::thread_pool blocking_;
};

}  // namespace rt
