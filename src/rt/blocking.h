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
// its result is then dropped.

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace rt {
namespace detail {

template <typename T>
using Outcome = std::optional<T>;

// Runs `work` where `launch` puts it and completes `handler` on `home`.
template <typename Work, typename Launch>
auto await_work(asio::any_io_executor home, Work work, Launch launch) {
  using T = std::invoke_result_t<Work&>;
  return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, Outcome<T>)>(
      [home, launch](auto handler, Work work) mutable {
        auto ex = asio::get_associated_executor(handler, home);
        // The awaiting side counts as busy until the result is back.
        auto busy = asio::make_work_guard(ex);
        launch([handler = std::move(handler), ex, busy = std::move(busy), work = std::move(work)]() mutable {
          std::exception_ptr error;
          Outcome<T> value;
          try {
            value.emplace(work());
          } catch (...) {
            error = std::current_exception();
          }
          asio::post(ex, [handler = std::move(handler), error, value = std::move(value)]() mutable {
            std::move(handler)(error, std::move(value));
          });
          busy.reset();
        });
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
// std::system_error when the system refuses the thread.
template <typename Work>
asio::awaitable<std::invoke_result_t<Work&>> run_on_new_thread(Work work) {
  auto home = co_await asio::this_coro::executor;
  auto out = co_await detail::await_work(home, std::move(work),
                                         [](auto job) { std::thread(std::move(job)).detach(); });
  co_return std::move(*out);
}

}  // namespace rt
