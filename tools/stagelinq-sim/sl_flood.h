#pragma once
// A player whose deck changes its track path without end: a new path (and
// title) for one deck every `every`, as a faulty or hostile device floods.
// Runs on its own thread from construction until destruction.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>

#include "stagelinq-sim/sl_statemap.h"

namespace slsim {

class PathFlood {
 public:
  PathFlood(std::shared_ptr<PlayerState> state, int deck, std::chrono::milliseconds every);
  ~PathFlood();
  PathFlood(const PathFlood&) = delete;
  PathFlood& operator=(const PathFlood&) = delete;

  std::size_t sent() const { return sent_.load(); }

  // The n-th path: "net://<id>/SD/Engine Library/Music/flood-<n>.mp3", a file no device holds.
  static std::string path(std::size_t n);

 private:
  std::shared_ptr<PlayerState> state_;
  int deck_;
  std::chrono::milliseconds every_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> sent_{0};
  std::thread thread_;
};

}  // namespace slsim
