#pragma once
// What a simulated service saw on each of its connections, for tests to wait
// on and assert. Thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include "support/wait.h"

namespace slsim {

template <class Connection>
class ConnectionLog {
 public:
  // A new record; its index for update().
  std::size_t open() {
    std::size_t index = 0;
    {
      std::lock_guard lock(mutex_);
      index = all_.size();
      all_.emplace_back();
    }
    cv_.notify_all();
    return index;
  }
  void update(std::size_t index, const std::function<void(Connection&)>& f) {
    {
      std::lock_guard lock(mutex_);
      f(all_.at(index));
    }
    cv_.notify_all();
  }
  // Every connection so far, in the order they came.
  std::vector<Connection> all() const {
    std::lock_guard lock(mutex_);
    return all_;
  }
  bool wait_until(const std::function<bool(const std::vector<Connection>&)>& pred,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, test_support::patient(timeout), [&] { return pred(all_); });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<Connection> all_;
};

}  // namespace slsim
