#include "main/quit_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cerrno>
#include <cstring>
#include <utility>

#include "rt/log.h"

namespace shell {
namespace {

// Written by the handler, read on the event loop's thread; both ends never block.
int g_pipe[2] = {-1, -1};
std::function<void(int)> g_on_signal;
QSocketNotifier* g_notifier = nullptr;

// Runs on whatever thread the signal hits: only async-signal-safe calls.
extern "C" void on_quit_signal(int sig) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(sig);
  // A full pipe already holds a quit; dropping this one loses nothing.
  [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &byte, 1);
  errno = saved;
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGHUP:
      return "SIGHUP";
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    default:
      return "a signal";
  }
}

void drain() {
  unsigned char bytes[64];
  while (true) {
    const ssize_t n = ::read(g_pipe[0], bytes, sizeof bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (ssize_t i = 0; i < n; ++i) {
      VB_INFO(rt::target_log("VelmaridonBridge"), "Received {}: shutting down", signal_name(bytes[i]));
      if (g_on_signal) g_on_signal(bytes[i]);
    }
  }
}

}  // namespace

std::expected<void, std::string> quit_on_signals(std::function<void(int)> on_signal) {
  if (!QCoreApplication::instance()) return std::unexpected(std::string("no event loop to quit"));
  g_on_signal = on_signal ? std::move(on_signal) : [](int) { QCoreApplication::quit(); };
  if (g_pipe[0] < 0 && ::pipe2(g_pipe, O_NONBLOCK | O_CLOEXEC) != 0)
    return std::unexpected(std::string("cannot create the signal pipe: ") + std::strerror(errno));
  if (!g_notifier) {
    // Owned by the application object, so that it goes before the event loop's dispatcher.
    g_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(g_notifier, &QSocketNotifier::activated, [] { drain(); });
    QObject::connect(g_notifier, &QObject::destroyed, [] { g_notifier = nullptr; });
  }
  struct sigaction sa {};
  sa.sa_handler = on_quit_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : kQuitSignals) {
    // nohup (SIGHUP) and a script's background job (SIGINT) start the program
    // with these ignored on purpose: a dropped SSH session must not end it.
    if (sig == SIGHUP || sig == SIGINT) {
      struct sigaction now {};
      if (::sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) continue;
    }
    if (::sigaction(sig, &sa, nullptr) != 0)
      return std::unexpected(std::string("cannot handle ") + signal_name(sig) + ": " + std::strerror(errno));
  }
  return {};
}

}  // namespace shell
