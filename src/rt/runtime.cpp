#include "rt/runtime.h"

#include <thread>

namespace rt {

static std::size_t worker_count(std::size_t requested) {
  if (requested) return requested;
  const auto n = std::thread::hardware_concurrency();
  return n ? n : 2;
}

Runtime::Runtime(std::size_t workers, std::size_t blocking_workers)
    : pool_(worker_count(workers)), blocking_(blocking_workers ? blocking_workers : 1) {}

Runtime::~Runtime() { shutdown(); }

asio::any_io_executor Runtime::executor() { return pool_.get_executor(); }
asio::any_io_executor Runtime::blocking_executor() { return blocking_.get_executor(); }

void Runtime::shutdown() {
  pool_.stop();
  blocking_.stop();
  pool_.join();
  blocking_.join();
}

}  // namespace rt
