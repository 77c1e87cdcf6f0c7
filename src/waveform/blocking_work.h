#pragma once
// The manager's way to blocking work (file reads and writes, the analysis),
// for the manager's own sources only: it pulls in the runtime's blocking
// helpers, which the manager's header keeps out.

#include "rt/blocking.h"
#include "waveform/manager.h"

namespace waveform {

template <typename Work>
asio::awaitable<std::invoke_result_t<Work&>> WaveformManager::blocking(Work work) {
  if (options_.blocking) co_return co_await rt::run_blocking(options_.blocking, std::move(work));
  co_return co_await rt::run_on_new_thread(std::move(work));
}

}  // namespace waveform
