#include "rt/console.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace rt {

ConsoleOutput::ConsoleOutput(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

// Follows the descriptor to what it is now: a redirection (dup2 over it) makes
// the description of our own stale.
void ConsoleOutput::prepare() {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return;
  if (prepared_ && st.st_dev == dev_ && st.st_ino == ino_) return;
  prepared_ = true;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  if (own_fd_ >= 0) ::close(own_fd_);
  own_fd_ = -1;
  socket_ = S_ISSOCK(st.st_mode);
  poll_first_ = false;
  if (!S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode)) return;
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK)) return;
  // A description of our own: O_NONBLOCK on the inherited one would reach
  // every process that shares it (the shell of the terminal among them).
  const std::string self = fmt::format("/proc/self/fd/{}", fd_);
  own_fd_ = ::open(self.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (own_fd_ < 0) poll_first_ = true;
}

ConsoleOutput::~ConsoleOutput() {
  if (own_fd_ >= 0) ::close(own_fd_);
}

long ConsoleOutput::write_some(std::string_view data) {
  while (true) {
    ssize_t n = 0;
    if (socket_) {
      n = ::send(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    } else if (poll_first_) {
      // A pipe that has room takes PIPE_BUF bytes without waiting.
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, 0) != 1 || !(p.revents & POLLOUT)) {
        errno = EAGAIN;
        return -1;
      }
      n = ::write(fd_, data.data(), std::min<std::size_t>(data.size(), PIPE_BUF));
    } else {
      n = ::write(own_fd_ >= 0 ? own_fd_ : fd_, data.data(), data.size());
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = EAGAIN;
    return n > 0 ? static_cast<long>(n) : -1;
  }
}

// Writes what is left of a text written in part; true when nothing is left.
bool ConsoleOutput::finish_rest() {
  while (!rest_.empty()) {
    const long n = write_some(rest_);
    if (n < 0) return false;
    rest_.erase(0, static_cast<std::size_t>(n));
  }
  return true;
}

bool ConsoleOutput::write(std::string_view text) {
  if (fd_ < 0) return false;
  std::lock_guard lock(mu_);
  prepare();
  const auto put = [&](std::string_view data) {
    std::size_t done = 0;
    while (done < data.size()) {
      const long n = write_some(data.substr(done));
      if (n < 0) {
        if (done == 0) return false;
        rest_.assign(data.substr(done));
        return true;
      }
      done += static_cast<std::size_t>(n);
    }
    return true;
  };
  if (!finish_rest()) {
    ++dropped_;
    return false;
  }
  if (dropped_ != reported_) {
    const std::uint64_t n = dropped_ - reported_;
    const std::string notice = fmt::format("[WARN] {} {} could not be written to {} and {} left out\n", n,
                                           n == 1 ? "line" : "lines", name_, n == 1 ? "was" : "were");
    if (!put(notice) || !rest_.empty()) {
      ++dropped_;
      if (!rest_.empty()) reported_ = dropped_ - 1;
      return false;
    }
    reported_ = dropped_;
  }
  if (!put(text)) {
    ++dropped_;
    return false;
  }
  return true;
}

std::uint64_t ConsoleOutput::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

const std::shared_ptr<ConsoleOutput>& standard_output() {
  // Never destroyed: tasks may write while the process exits.
  static auto* out =
      new std::shared_ptr<ConsoleOutput>(std::make_shared<ConsoleOutput>(1, "standard output"));
  return *out;
}

const std::shared_ptr<ConsoleOutput>& standard_error() {
  static auto* err = new std::shared_ptr<ConsoleOutput>(std::make_shared<ConsoleOutput>(2, "standard error"));
  return *err;
}

void write_stdout(std::string_view text) { standard_output()->write(text); }

void write_stderr_line(std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text += line;
  text += '\n';
  standard_error()->write(text);
}

}  // namespace rt
