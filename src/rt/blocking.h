#pragma once
// Awaiting work that blocks (analysis, file reads) without blocking a runtime
// worker. The awaiting coroutine is resumed on its own executor with the
// work's result, or with the exception the work threw.
//
//   auto job = [bytes = std::move(bytes)] { return analyse(bytes); };
//   auto r = co_await rt::run_blocking(pool, std::move(job));
//   auto r = co_await rt::run_on_new_thread(std::move(job));
//
// Name the work before the co_await: g++ 12 destroys a lambda temporary with
// captures inside a co_await expression twice.
//
// The work runs to its end even when the awaiting task is aborted meanwhile;
// its result is then dropped. When the awaiting side's execution context ends
// first, its end drops the awaiting side (as it drops every other pending
// handler) and the work, when it ends, touches nothing of that context: a job
// never posts into, or holds a strand of, a context that is gone.

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <unordered_set>
#include <utility>

namespace rt {
namespace detail {

template <typename T>
using Outcome = std::optional<T>;

// What a job still owes its awaiting side: the handler and the home it is
// resumed on (which counts as work of the home's context until then).
class Owed {
 public:
  virtual ~Owed() = default;
  // Moves the handler and the home out (empty when already handed back).
  virtual std::shared_ptr<void> take() = 0;
};

// The jobs of one execution context that still owe their result. Shared by
// the context (through a service) and by its jobs, so a job that ends after
// the context still finds it. Everything a job does with the context (the
// post of its result, the release of the home) happens under `mutex`, and the
// context's end takes every handler out under it first.
struct OwedResults {
  std::mutex mutex;
  bool ended = false;
  std::unordered_set<Owed*> owing;

  static std::shared_ptr<OwedResults> of(asio::execution_context& context);
  // The context's end: drops every handler still owed, while it lives.
  void end();
};

template <typename Handler, typename T>
class OwedHandler final : public Owed {
 public:
  OwedHandler(Handler handler, asio::any_io_executor home)
      : handler_(std::move(handler)), home_(std::move(home)) {}

  std::shared_ptr<void> take() override {
    if (!handler_) return nullptr;
    auto taken = std::make_shared<Taken>(Taken{std::move(*handler_), std::move(home_)});
    handler_.reset();
    home_ = asio::any_io_executor();
    return taken;
  }

  // With the owner's mutex held: posts the outcome home, then lets go of the
  // home; the last copy of its strand goes before the work it counted.
  void hand_back(std::exception_ptr error, Outcome<T> value) {
    if (!handler_) return;
    asio::post(home_, [handler = std::move(*handler_), error, value = std::move(value)]() mutable {
      std::move(handler)(error, std::move(value));
    });
    handler_.reset();
    home_ = asio::any_io_executor();
  }

 private:
  struct Taken {
    Handler handler;
    asio::any_io_executor home;
  };
  std::optional<Handler> handler_;
  asio::any_io_executor home_;
};

// The job that `launch` runs: the work, then the hand-back. Dropped unrun (its
// pool stopped), it hands back operation_aborted.
template <typename Work, typename Handler>
class Job {
 public:
  using T = std::invoke_result_t<Work&>;

  Job(Work work, Handler handler, asio::any_io_executor home, std::shared_ptr<OwedResults> owner)
      : owner_(std::move(owner)),
        owed_(std::make_shared<OwedHandler<Handler, T>>(std::move(handler), std::move(home))),
        work_(std::move(work)) {
    const std::lock_guard lock(owner_->mutex);
    if (!owner_->ended) owner_->owing.insert(owed_.get());
  }
  Job(Job&&) noexcept = default;
  Job& operator=(Job&&) = delete;
  ~Job() {
    if (owed_) finish(std::make_exception_ptr(std::system_error(asio::error::operation_aborted)), {});
  }

  void operator()() {
    std::exception_ptr error;
    Outcome<T> value;
    try {
      value.emplace((*work_)());
    } catch (...) {
      error = std::current_exception();
    }
    // The work's captures end here, off the awaiting side.
    work_.reset();
    finish(error, std::move(value));
  }

 private:
  void finish(std::exception_ptr error, Outcome<T> value) {
    {
      const std::lock_guard lock(owner_->mutex);
      owner_->owing.erase(owed_.get());
      owed_->hand_back(error, std::move(value));
    }
    owed_.reset();
  }

  std::shared_ptr<OwedResults> owner_;
  std::shared_ptr<OwedHandler<Handler, T>> owed_;
  std::optional<Work> work_;
};

// Runs `work` where `launch` puts it and completes `handler` on `home`.
template <typename Work, typename Launch>
auto await_work(asio::any_io_executor home, Work work, Launch launch) {
  using T = std::invoke_result_t<Work&>;
  return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, Outcome<T>)>(
      [home, launch](auto handler, Work work) mutable {
        auto ex = asio::get_associated_executor(handler, home);
        auto owner = OwedResults::of(asio::query(ex, asio::execution::context));
        // The awaiting side counts as busy until the result is back.
        asio::any_io_executor busy = asio::prefer(ex, asio::execution::outstanding_work.tracked);
        launch(Job<Work, decltype(handler)>(std::move(work), std::move(handler), std::move(busy),
                                            std::move(owner)));
      },
      asio::use_awaitable, std::move(work));
}

}  // namespace detail

// `work` on `pool` (the runtime's pool for blocking work).
template <typename Work>
asio::awaitable<std::invoke_result_t<Work&>> run_blocking(asio::any_io_executor pool, Work work) {
  auto home = co_await asio::this_coro::executor;
  auto out = co_await detail::await_work(home, std::move(work),
                                         [pool](auto job) mutable { asio::post(pool, std::move(job)); });
  co_return std::move(*out);
}

// `work` on a new thread of its own, which ends with it. Throws
// std::system_error (operation_aborted) when the system refuses the thread.
template <typename Work>
asio::awaitable<std::invoke_result_t<Work&>> run_on_new_thread(Work work) {
  auto home = co_await asio::this_coro::executor;
  auto out = co_await detail::await_work(home, std::move(work), [](auto job) {
    // Refused, the job is dropped unrun and hands back operation_aborted: an
    // exception here would leave the awaiting side's suspension, which must not throw.
    try {
      std::thread(std::move(job)).detach();
    } catch (const std::system_error&) {
    }
  });
  co_return std::move(*out);
}

}  // namespace rt
