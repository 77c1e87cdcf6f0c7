/*
 * Passes requests from push to pop through a mutex-guarded deque, with one timer per waiting pop
 * as its wake-up. A pop that finds nothing lists a timer and sleeps on it; push takes the whole
 * list and cancels each timer, and the woken pops look at the deque again. The sender and receiver
 * handles share one queue by shared_ptr.
 */
#include "stagelinq/download_queue.h"

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

namespace stagelinq {

using Kind = rt::BroadcastError::Kind;

bool DownloadQueue::push(FileDownloadRequest req) {
  std::vector<std::shared_ptr<asio::steady_timer>> wake;
  {
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(waiting_.begin(), waiting_.end(),
                                 [&](const FileDownloadRequest& r) { return r.deck == req.deck; });
    if (it != waiting_.end()) {
      *it = std::move(req);
    } else if (waiting_.size() >= kMaxQueuedDecks) {
      // With eight decks waiting, a ninth is refused and no waiter is woken, while a new request
      // for one of the eight still replaces its old one.
      return false;
    } else {
      waiting_.push_back(std::move(req));
    }
    wake = std::exchange(waiters_, {});
  }
  // A timer is not thread-safe, so the cancel is posted to its own executor; on a strand it runs
  // only after pop has suspended in async_wait, so the wake-up is not lost.
  for (auto& t : wake) asio::post(t->get_executor(), [t] { t->cancel(); });
  return true;
}

DownloadQueue::Result DownloadQueue::try_pop() {
  std::lock_guard lock(mutex_);
  if (waiting_.empty()) return std::unexpected(rt::BroadcastError{Kind::Empty});
  auto r = std::move(waiting_.front());
  waiting_.pop_front();
  return r;
}

asio::awaitable<DownloadQueue::Result> DownloadQueue::pop(std::chrono::steady_clock::duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::shared_ptr<asio::steady_timer> timer;
    {
      std::lock_guard lock(mutex_);
      if (!waiting_.empty()) {
        auto r = std::move(waiting_.front());
        waiting_.pop_front();
        co_return r;
      }
      // Checked after the deque, so a request that arrives right at the deadline is still
      // returned.
      if (std::chrono::steady_clock::now() >= deadline)
        co_return std::unexpected(rt::BroadcastError{Kind::TimedOut});
      timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, deadline);
      waiters_.push_back(timer);
    }
    auto [ec] = co_await timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    (void)ec;
    // A timer that ended by its deadline stays listed until the next push: drop it here.
    std::lock_guard lock(mutex_);
    std::erase(waiters_, timer);
  }
}

std::size_t DownloadQueue::size() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

DownloadReceiver DownloadSender::subscribe() const { return DownloadReceiver(queue_); }

DownloadReceiver::Result DownloadReceiver::try_receive() {
  if (!queue_) return std::unexpected(rt::BroadcastError{Kind::Closed});
  return queue_->try_pop();
}

asio::awaitable<DownloadReceiver::Result> DownloadReceiver::receive(
    std::chrono::steady_clock::duration timeout) {
  if (!queue_) co_return std::unexpected(rt::BroadcastError{Kind::Closed});
  co_return co_await queue_->pop(timeout);
}

DownloadSender make_download_channel() { return DownloadSender(std::make_shared<DownloadQueue>()); }

}  // namespace stagelinq
