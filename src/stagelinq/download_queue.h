#pragma once
// The download requests of one device connection: its StateMap client puts
// them in, its FileTransfer client takes them out.
//
// Only the newest request of a deck is kept: an older one names a track the
// deck no longer holds. The queue therefore holds at most one request a
// deck, served in the order the decks asked, and since every device has a
// queue of its own, no other device's traffic can push a request out. A
// deck already waiting keeps its place when its request is replaced, so a
// deck whose path changes without end cannot hold the other one back.

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rt/broadcast.h"

namespace stagelinq {

struct FileDownloadRequest {
  std::string path;
  std::string title;
  std::uint8_t deck = 0;
};

// A device owns two decks; a few more cover decks it held before a new
// player number. Requests for further decks are refused.
inline constexpr std::size_t kMaxQueuedDecks = 8;

class DownloadQueue {
 public:
  using Result = std::expected<FileDownloadRequest, rt::BroadcastError>;

  // Thread-safe. False when the request was refused (no room for another deck).
  bool push(FileDownloadRequest req);
  // The oldest waiting deck's request, or Empty; never waits.
  Result try_pop();
  // Waits at most `timeout` (then TimedOut). Runs on a runtime task; holds no
  // lock across the wait.
  asio::awaitable<Result> pop(std::chrono::steady_clock::duration timeout);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::deque<FileDownloadRequest> waiting_;  // one a deck
  std::vector<std::shared_ptr<asio::steady_timer>> waiters_;
};

class DownloadReceiver;

// The StateMap side's handle; copies share one queue.
class DownloadSender {
 public:
  DownloadSender() = default;
  explicit DownloadSender(std::shared_ptr<DownloadQueue> q) : queue_(std::move(q)) {}
  // False when there is no queue or it refused the request.
  bool send(FileDownloadRequest req) const { return queue_ && queue_->push(std::move(req)); }
  DownloadReceiver subscribe() const;
  explicit operator bool() const { return queue_ != nullptr; }

 private:
  std::shared_ptr<DownloadQueue> queue_;
};

// The FileTransfer side's handle.
class DownloadReceiver {
 public:
  using Result = DownloadQueue::Result;
  DownloadReceiver() = default;
  explicit DownloadReceiver(std::shared_ptr<DownloadQueue> q) : queue_(std::move(q)) {}

  Result try_receive();
  // Closed without a queue.
  asio::awaitable<Result> receive(std::chrono::steady_clock::duration timeout);

 private:
  std::shared_ptr<DownloadQueue> queue_;
};

// A new queue, for one device connection.
DownloadSender make_download_channel();

}  // namespace stagelinq
