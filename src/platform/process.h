#pragma once
// Runs a program with an argument vector (posix_spawnp, never a shell) and
// captures its standard output. Standard input and standard error go to
// /dev/null. The output is capped and the program is killed when it outlives
// the time-out, so a hung or chatty program cannot stall the caller.

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <vector>

namespace platform {

struct ProcessOutput {
  int exit_status = -1;  // -1 when the program did not exit normally
  std::string stdout_text;
};

struct RunOptions {
  std::chrono::milliseconds timeout{5000};
  std::size_t max_output = 1 << 20;
};

// argv[0] is looked up on PATH. An error text when it cannot be started.
std::expected<ProcessOutput, std::string> run_capture(const std::vector<std::string>& argv,
                                                      const RunOptions& options = {});

}  // namespace platform
