#pragma once
// WaveformManager::blocking, for the manager's sources that hand work to the
// blocking pool (analysis, database parses, cache writes). Kept out of
// manager.h so that its users do not all include the runtime's templates.

#include "rt/blocking.h"
#include "waveform/manager.h"

namespace waveform {

template <typename Work>
asio::awaitable<std::invoke_result_t<Work&>> WaveformManager::blocking(Work work) {
  if (options_.blocking) co_return co_await rt::run_blocking(options_.blocking, std::move(work));
  co_return co_await rt::run_on_new_thread(std::move(work));
}

}  // namespace waveform
