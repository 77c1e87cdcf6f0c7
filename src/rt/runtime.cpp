#include "rt/runtime.h"

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <exception>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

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

// ---- periodic threads ----

struct PeriodicThreads::Job {
  // Read once a wake; a stop waits out the sleep it lands in (at most one
  // period), which spares every cycle a wait on anything but the clock.
  std::atomic<bool> stop{false};
  std::thread thread;
};

PeriodicThreads::PeriodicThreads(std::string name, ReleaseElsewhere::Post release,
                                 std::function<void()> on_start)
    : name_(std::move(name)), release_(std::move(release)), on_start_(std::move(on_start)) {}

PeriodicThreads::~PeriodicThreads() { shutdown(); }

void PeriodicThreads::shutdown() {
  std::vector<std::shared_ptr<Job>> jobs;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    jobs.swap(jobs_);
  }
  for (auto& job : jobs) job->stop = true;
  for (auto& job : jobs) {
    if (job->thread.joinable()) job->thread.join();
  }
}

asio::awaitable<void> PeriodicThreads::run(std::chrono::nanoseconds period, std::function<void()> step) {
  // Told on the awaiting task's executor when the thread has ended; `ended`
  // holds it for a wait that begins only after the telling.
  struct End {
    explicit End(const asio::any_io_executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    bool ended = false;
    std::exception_ptr error;
  };
  auto end = std::make_shared<End>(co_await asio::this_coro::executor);
  auto job = std::make_shared<Job>();
  {
    std::lock_guard lock(mutex_);
    if (closed_) co_return;
    job->thread = std::thread([job, end, period, name = name_, release = release_, on_start = on_start_,
                               step = std::move(step)]() mutable {
      name_this_thread(name);
      std::optional<ReleaseElsewhere> elsewhere;
      if (release) elsewhere.emplace(std::move(release));
      if (on_start) on_start();
      std::exception_ptr error;
      {
        auto body = std::move(step);  // dies here, within the release scope
        try {
          for (;;) {
            std::this_thread::sleep_for(period);
            if (job->stop.load()) break;
            body();
          }
        } catch (...) {
          error = std::current_exception();
        }
      }
      auto& timer = end->timer;
      asio::post(timer.get_executor(), [end = std::move(end), error] {
        end->error = error;
        end->ended = true;
        end->timer.cancel();
      });
    });
    jobs_.push_back(job);
  }
  while (!end->ended) {
    (void)co_await end->timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (end->ended) break;
    // Aborted: the thread stops at its next wake (or after the step it is in),
    // and the task ends once it has.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      job->stop = true;
      co_await asio::this_coro::reset_cancellation_state();
    }
  }
  // Past its last step: joined here, unless a shutdown has taken it to join.
  {
    std::lock_guard lock(mutex_);
    if (const auto it = std::find(jobs_.begin(), jobs_.end(), job); it != jobs_.end()) {
      job->thread.join();
      jobs_.erase(it);
    }
  }
  if (end->error) std::rethrow_exception(end->error);
}

// ---- the runtime ----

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
    name_this_thread("vb-push-tasks");
    const ReleaseElsewhere release(release_on_pool);
    push_.run();
  });
  push_threads_ = std::make_shared<PeriodicThreads>("vb-push", release_on_pool);
  name_workers(blocking_, blocking_workers ? blocking_workers : 1, "vb-blocking");
}

Runtime::~Runtime() { shutdown(); }

asio::any_io_executor Runtime::executor() { return io_.get_executor(); }
asio::any_io_executor Runtime::blocking_executor() { return blocking_.get_executor(); }
asio::any_io_executor Runtime::push_executor() { return push_.get_executor(); }

void Runtime::shutdown() {
  // The loops first: no cycle starts once shutdown has begun (one under way
  // finishes), and their threads tell their ends to a context that still runs.
  push_threads_->shutdown();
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
