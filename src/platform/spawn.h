#pragma once
// Starts a program and lets it run on its own (the companion applications).

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace platform {

// posix_spawn of `program` (an exact path, never looked up through a shell)
// with `args` after argv[0]. The child gets /dev/null as standard input, output
// and error, no other descriptor of ours (everything from 3 up is closed), the
// default signal dispositions, an empty signal mask and its own session. It is
// not waited for: a detached thread reaps it, so no zombie stays behind. The
// error is the system's text when the program cannot be started.
std::expected<void, std::string> spawn_detached(const std::filesystem::path& program,
                                                const std::vector<std::string>& args = {});

}  // namespace platform
