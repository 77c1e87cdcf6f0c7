/*
 * Spawns coroutines as named tasks, each on its own strand, and lets handles abort them or wait
 * for their end. The handle and the spawned coroutine's completion handler share one state, so
 * dropping the handle neither stops the task nor frees what it uses. An abort sets a flag and
 * emits the cancellation signal on the strand. When the coroutine ends, its handler logs an
 * unexpected error and then marks the state done, which wakes blocked threads and joined
 * coroutines.
 */
#include "rt/task.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <vector>

#include "rt/log.h"

namespace rt {

struct Task::State {
  std::string name;
  asio::any_io_executor strand;
  std::atomic<bool> abort_requested{false};
  asio::cancellation_signal signal;  // touched only on the strand

  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::vector<std::shared_ptr<asio::steady_timer>> joiners;

  // Setting done and taking the joiners under one lock leaves no gap for join: it either sees done
  // or has its timer in the list taken here. The cancels are posted, since a timer must be touched
  // on its own joiner's executor.
  void finish() {
    std::vector<std::shared_ptr<asio::steady_timer>> wake;
    {
      std::lock_guard lock(mutex);
      done = true;
      wake.swap(joiners);
    }
    cv.notify_all();
    for (auto& t : wake) asio::post(t->get_executor(), [t] { t->cancel(); });
  }
};

namespace {

asio::awaitable<void> guarded(std::shared_ptr<Task::State> st, asio::awaitable<void> body) {
  // An abort can arrive before the coroutine first runs, when no wait exists yet for the signal to
  // cancel. The flag catches that case and the body never starts.
  if (st->abort_requested.load()) co_return;
  co_await std::move(body);
}

// Only a std::system_error carrying operation_aborted counts as an abort; any other exception gets
// logged by the completion handler.
bool is_abort(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// The task's own strand over the innermost executor of `ex` (a task spawned
// from inside another gets a strand of its own, not one nested in the
// parent's). Over the runtime's io_context the strand fits any_io_executor's
// small buffer, so copying it, as every wait does, allocates nothing.
asio::any_io_executor make_task_strand(const asio::any_io_executor& ex) {
  using IoExecutor = asio::io_context::executor_type;
  if (const auto* io = ex.target<IoExecutor>()) return asio::make_strand(*io);
  if (const auto* s = ex.target<asio::strand<IoExecutor>>())
    return asio::make_strand(s->get_inner_executor());
  // A strand over a type-erased executor may hide another strand, so this unwraps repeatedly until
  // it reaches the io_context or an unknown executor type.
  if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) {
    return make_task_strand(s->get_inner_executor());
  }
  return asio::make_strand(ex);
}

}  // namespace

Task spawn(asio::any_io_executor ex, std::string name, asio::awaitable<void> body) {
  auto st = std::make_shared<Task::State>();
  st->name = std::move(name);
  st->strand = make_task_strand(ex);
  Task t;
  t.st_ = st;
  asio::co_spawn(st->strand, guarded(st, std::move(body)),
                 asio::bind_cancellation_slot(st->signal.slot(), [st](std::exception_ptr e) {
                   // A null exception pointer means the body returned normally.
                   if (e && !is_abort(e)) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       VB_ERROR(module_log("rt"), "Task {} ended with an error: {}", st->name, ex.what());
                     } catch (...) {
                       VB_ERROR(module_log("rt"), "Task {} ended with an unknown error", st->name);
                     }
                   }
                   // Runs on every outcome and after the logging, so a joiner resumes with the
                   // error already logged.
                   st->finish();
                 }));
  return t;
}

void Task::abort() const {
  if (!st_) return;
  // Only the first call gets past this exchange, so the signal is emitted at most once.
  if (st_->abort_requested.exchange(true)) return;
  // The posted handler needs its own reference, because the Task handle may be destroyed before it
  // runs.
  auto st = st_;
  asio::post(st->strand, [st] {
    bool done;
    {
      std::lock_guard lock(st->mutex);
      done = st->done;
    }
    if (!done) st->signal.emit(asio::cancellation_type::terminal);
  });
}

asio::awaitable<void> Task::join() const {
  if (!st_) co_return;
  auto st = st_;
  // The timer never expires by itself; finish() cancels it, so an aborted wait is the normal
  // wake-up and its error code is dropped.
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                    asio::steady_timer::time_point::max());
  {
    std::lock_guard lock(st->mutex);
    if (st->done) co_return;
    st->joiners.push_back(timer);
  }
  co_await timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

bool Task::wait_for(std::chrono::milliseconds timeout) const {
  if (!st_) return true;
  std::unique_lock lock(st_->mutex);
  // The predicate covers a task that ended before the call as well as spurious wake-ups. A timeout
  // of 0 just reports the current state.
  return st_->cv.wait_for(lock, timeout, [&] { return st_->done; });
}

bool Task::finished() const {
  if (!st_) return true;
  std::lock_guard lock(st_->mutex);
  return st_->done;
}

const std::string& Task::name() const {
  static const std::string empty;
  // The static string gives an empty handle something to refer to; for other handles the reference
  // lives only as long as the task's state.
  return st_ ? st_->name : empty;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  // Without as_tuple a cancelled wait throws, which unwinds the task's body up to the handler in
  // spawn, where is_abort recognises it.
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace rt
