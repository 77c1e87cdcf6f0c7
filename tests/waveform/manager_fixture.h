#pragma once
// A waveform manager with recording callbacks and a temporary cache folder.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "qtn/messages.h"
#include "waveform/manager.h"

namespace waveform_test {

struct Handed {
  std::string kind;  // "waveform", "beatgrid", "cues"
  std::string key;
  std::vector<std::uint8_t> bytes;
  bool replace = false;
  std::vector<beatgrid::BeatGridMarker> markers;
  std::uint32_t total = 0;
  std::vector<prolink::CdjCue> cues;
  waveform::SendFailed failed;
  // A waveform send's end (held only by a fixture that holds its sends).
  waveform::SendDone done{};
  // The waveform's bytes as the manager shares them between sends.
  waveform::WaveformBytes shared{};
};

// Runs an awaitable to its end on a private io_context.
template <typename T>
T run(asio::awaitable<T> a) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, std::move(a), asio::use_future);
  io.run();
  return fut.get();
}

struct ManagerFixture {
  std::filesystem::path dir;
  std::mutex mu;
  std::vector<std::string> events;
  std::vector<Handed> handed;
  std::shared_ptr<waveform::WaveformManager> m;
  // Off: every waveform send ends at once, delivered. On: it stays in flight
  // until the test calls its `done`.
  bool hold_sends = false;
  // Called with every status line after it was recorded, on the calling
  // task's thread, with no lock held; set it before the manager is used.
  std::function<void(const std::string&)> on_event_hook;

  explicit ManagerFixture(bool nfs = false, waveform::ManagerOptions options = {}) {
    char tmpl[] = "/tmp/wf_manager_test.XXXXXX";
    dir = ::mkdtemp(tmpl);
    waveform::WaveformCallbacks cb;
    cb.on_event = [this](std::string t) {
      {
        std::lock_guard l(mu);
        events.push_back(t);
      }
      if (on_event_hook) on_event_hook(t);
    };
    cb.on_waveform_ready = [this](std::string key, waveform::WaveformBytes b, bool replace,
                                  waveform::SendDone done) {
      {
        std::lock_guard l(mu);
        handed.push_back(
            {"waveform", std::move(key), *b, replace, {}, 0, {}, {}, hold_sends ? done : nullptr, b});
      }
      if (!hold_sends) done(true);
    };
    cb.on_beat_grid_ready = [this](std::string key, std::vector<beatgrid::BeatGridMarker> mk,
                                   std::uint32_t total, waveform::SendFailed f) {
      std::lock_guard l(mu);
      handed.push_back({"beatgrid", std::move(key), {}, false, std::move(mk), total, {}, std::move(f)});
    };
    cb.on_cues_ready = [this](std::string key, std::vector<prolink::CdjCue> cues, waveform::SendFailed f) {
      std::lock_guard l(mu);
      handed.push_back({"cues", std::move(key), {}, false, {}, 0, std::move(cues), std::move(f)});
    };
    m = waveform::WaveformManager::create((dir / "cache").string(), std::move(cb), std::move(options));
    m->set_nfs_enabled(nfs);
    events.clear();
  }
  ~ManagerFixture() { std::filesystem::remove_all(dir); }

  std::size_t handed_count(const std::string& kind) {
    std::lock_guard l(mu);
    return static_cast<std::size_t>(
        std::count_if(handed.begin(), handed.end(), [&](const Handed& h) { return h.kind == kind; }));
  }
};

inline std::vector<std::uint8_t> grid(std::initializer_list<std::pair<std::uint16_t, std::uint32_t>> beats) {
  std::vector<std::uint8_t> out;
  std::uint16_t bar = 1;
  for (auto [bpm, ms] : beats) {
    out.insert(out.end(), {static_cast<std::uint8_t>(bar >> 8), static_cast<std::uint8_t>(bar),
                           static_cast<std::uint8_t>(bpm >> 8), static_cast<std::uint8_t>(bpm),
                           static_cast<std::uint8_t>(ms >> 24), static_cast<std::uint8_t>(ms >> 16),
                           static_cast<std::uint8_t>(ms >> 8), static_cast<std::uint8_t>(ms)});
    bar = static_cast<std::uint16_t>(bar % 4 + 1);
  }
  return out;
}

}  // namespace waveform_test
