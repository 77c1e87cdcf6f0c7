#include "rt/runtime.h"

#include <asio/post.hpp>
#include <latch>
#include <memory>
#include <string>
#include <thread>

#include "rt/grow.h"
#include "rt/thread_name.h"

namespace rt {

static std::size_t worker_count(std::size_t requested) {
  if (requested) return requested;
  const auto n = std::thread::hardware_concurrency();
  return n ? n : 2;
}

// Names every worker of a pool: each naming job holds its worker until all have
// started one, so every worker takes exactly one.
static void name_workers(asio::thread_pool& pool, std::size_t count, const std::string& name) {
  auto started = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(count));
  for (std::size_t i = 0; i < count; ++i) {
    asio::post(pool, [started, name] {
      name_this_thread(name);
      started->arrive_and_wait();
    });
  }
  // Returning only when every worker holds one keeps a quick shutdown() from
  // abandoning a naming job that others wait for.
  started->wait();
}

Runtime::Runtime(std::size_t workers, std::size_t blocking_workers)
    : io_(static_cast<int>(worker_count(workers))),
      work_(io_.get_executor()),
      push_work_(push_.get_executor()),
      blocking_(blocking_workers ? blocking_workers : 1) {
  const std::size_t n = worker_count(workers);
  workers_.reserve(n);
  // A large buffer that dies on a worker is freed on the blocking pool: giving
  // its pages back takes milliseconds that no handler may hold a worker for.
  auto release_on_pool = [ex = blocking_.get_executor()](std::function<void()> job) {
    asio::post(ex, std::move(job));
  };
  for (std::size_t i = 0; i < n; ++i) {
    workers_.emplace_back([this, release_on_pool] {
      name_this_thread("vb-worker");
      const ReleaseElsewhere release(release_on_pool);
      io_.run();
    });
  }
  push_thread_ = std::thread([this, release_on_pool] {
    name_this_thread("vb-push");
    const ReleaseElsewhere release(release_on_pool);
    push_.run();
  });
  name_workers(blocking_, blocking_workers ? blocking_workers : 1, "vb-blocking");
}

Runtime::~Runtime() { shutdown(); }

asio::any_io_executor Runtime::executor() { return io_.get_executor(); }
asio::any_io_executor Runtime::blocking_executor() { return blocking_.get_executor(); }
asio::any_io_executor Runtime::push_executor() { return push_.get_executor(); }

void Runtime::shutdown() {
  work_.reset();
  io_.stop();
  blocking_.stop();
  push_work_.reset();
  push_.stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  if (push_thread_.joinable()) push_thread_.join();
  blocking_.join();
}

}  // namespace rt
