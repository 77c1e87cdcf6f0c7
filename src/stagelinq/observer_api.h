#pragma once
// What the bridge needs of a StageLinQ observer: its callback slots, its deck
// model, start and stop. stagelinq::StageLinqObserver implements it; the
// bridge's tests give it doubles.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "prolink/deck_model.h"
#include "rt/task.h"
#include "waveform/manager_api.h"

namespace stagelinq {

// The callback slots; any may be empty. Called from the observer's tasks
// on any runtime thread, the device and deck slots only after the observer
// released its write lock on the deck model.
struct StageLinqCallbacks {
  std::function<void(const std::string& text)> on_log;
  std::function<void(std::uint8_t deck)> on_deck_changed;
  std::function<void(const std::string& ip, std::uint8_t deck, const std::string& name)> on_device_connected;
  std::function<void(const std::string& ip, std::uint8_t deck, const std::string& name)>
      on_device_disconnected;
  // A downloaded track file with the title and path it was requested for.
  std::function<void(waveform::TrackAudio audio)> on_audio;
  // A lease on the bridge's budget for the track files being fetched, taken
  // for each file before its first chunk; empty: the bytes are not counted.
  std::function<rt::ByteBudget::Lease()> download_lease;
  std::function<void(const std::string& text)> on_warning;
};

class StageLinqObserverApi {
 public:
  virtual ~StageLinqObserverApi() = default;

  // Filled by the bridge before start(); start hands copies to the tasks.
  StageLinqCallbacks callbacks;

  // The observer's own deck model (every deck has track type 0xff).
  virtual prolink::SharedObserverState state() const = 0;
  // Spawns the observer's tasks on `executor` and returns their handles (the
  // discovery task, which starts every other task of the observer).
  virtual std::vector<rt::Task> start(asio::any_io_executor executor) = 0;
  // Body of the stop task (spawned, never awaited): lowers the running flag;
  // every loop of the observer ends at its next check.
  virtual asio::awaitable<void> stop() = 0;
};

using SharedStageLinqObserver = std::shared_ptr<StageLinqObserverApi>;

// Creates an observer on an interface IPv4 text; the error is "invalid IP: {}".
using StageLinqObserverFactory =
    std::function<std::expected<SharedStageLinqObserver, std::string>(std::string_view ipv4)>;

}  // namespace stagelinq
