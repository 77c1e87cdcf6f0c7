#pragma once
// Ending the program on a termination signal the way closing the window does.
//
// SIGTERM (a logout, a service manager), SIGINT (Ctrl+C) and SIGHUP (the
// terminal going away) would otherwise end the process at once, before the
// bridge is stopped and the settings are saved. The handler only writes the
// signal's number into a pipe; the event loop reads it and quits, and the
// program's normal shut-down follows.
#include <csignal>
#include <expected>
#include <functional>
#include <string>

namespace shell {

// The signals that quit the program.
inline constexpr int kQuitSignals[] = {SIGHUP, SIGINT, SIGTERM};

// Installs the handlers and the pipe's reader on the calling thread's event
// loop (a Qt application must exist). SIGHUP and SIGINT stay ignored when they
// are ignored already (nohup, a background job of a script). `on_signal` runs there, once per
// signal received; the default quits the event loop. Installing again
// replaces the callback.
std::expected<void, std::string> quit_on_signals(std::function<void(int signal)> on_signal = {});

}  // namespace shell
