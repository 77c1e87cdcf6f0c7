#pragma once
// bridge-harness as a child process: its standard output and error are read
// line by line on a thread of their own. The child inherits the test's
// network namespace. Destruction sends SIGTERM and waits.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/wait.h"

extern char** environ;

namespace bridge_netns {

class HarnessProcess {
 public:
  static std::string program() {
    const char* dir = std::getenv("VELMARIDON_BUILD_DIR");
    return std::string(dir ? dir : ".") + "/tools/bridge-harness/bridge-harness";
  }

  // `full_stdout`: standard output starts as a full pipe that nobody reads until read_stdout().
  // `command`: what runs in place of program() (another program, or it under setpriv).
  explicit HarnessProcess(std::vector<std::string> args, bool full_stdout = false,
                          std::vector<std::string> command = {})
      : read_out_(!full_stdout) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (full_stdout) fill(out[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (command.empty()) command = {program()};
    args.insert(args.begin(), command.begin(), command.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
      ::close(out[0]);
      ::close(err[0]);
      throw std::runtime_error("cannot start " + program());
    }
    reader_ = std::thread([this, o = out[0], e = err[0]] { read(o, e); });
  }
  ~HarnessProcess() {
    if (!exited_) stop();
    reader_.join();
  }

  // SIGTERM, then the exit status (SIGKILL after 5 s).
  int stop() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 500; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    exited_ = true;
    return -1;
  }

  pid_t pid() const { return pid_; }

  // The process stopped (SIGSTOP) as a suspended terminal or a sleeping
  // laptop stops it, until resume() or the guard's end. The signal takes its
  // threads some time: the guard is made once every one of them has stopped,
  // so that what is sent from then on waits for the wake.
  class Stopped {
   public:
    explicit Stopped(pid_t pid) : pid_(pid), stopped_(::kill(pid, SIGSTOP) == 0 && stopped(pid)) {}
    Stopped(const Stopped&) = delete;
    Stopped& operator=(const Stopped&) = delete;
    ~Stopped() { resume(); }
    explicit operator bool() const { return stopped_; }
    bool resume() { return std::exchange(stopped_, false) && ::kill(pid_, SIGCONT) == 0; }

   private:
    static bool stopped(pid_t pid) {
      int status = 0;
      return ::waitpid(pid, &status, WUNTRACED) == pid && WIFSTOPPED(status);
    }
    pid_t pid_;
    bool stopped_;
  };
  [[nodiscard]] Stopped stop_process() const { return Stopped(pid_); }

  // A reader for standard output from now on.
  void read_stdout() { read_out_ = true; }

  std::vector<std::string> out_lines() const {
    std::lock_guard lock(mutex_);
    return out_;
  }
  std::vector<std::string> err_lines() const {
    std::lock_guard lock(mutex_);
    return err_;
  }
  // The GuiCommand lines.
  std::vector<nlohmann::json> gui() const {
    std::vector<nlohmann::json> out;
    for (const auto& l : out_lines())
      if (l.starts_with("{")) out.push_back(nlohmann::json::parse(l));
    return out;
  }
  std::size_t err_count(const std::string& part) const {
    std::size_t n = 0;
    for (const auto& l : err_lines()) n += l.find(part) != std::string::npos;
    return n;
  }
  bool wait(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, test_support::patient(timeout), [&] {
      lock.unlock();
      const bool ok = pred();
      lock.lock();
      return ok;
    });
  }
  bool wait_gui(const nlohmann::json& expected, std::chrono::milliseconds timeout) const {
    return wait(
        [&] {
          for (const auto& j : gui())
            if (j == expected) return true;
          return false;
        },
        timeout);
  }
  bool wait_err(const std::string& part, std::size_t n, std::chrono::milliseconds timeout) const {
    return wait([&] { return err_count(part) >= n; }, timeout);
  }

 private:
  // Fills the pipe through a non-blocking description of its own; the child's stays blocking.
  static void fill(int fd) {
    const int own =
        ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (own < 0) throw std::runtime_error("cannot fill the pipe");
    const std::string block(4096, '.');
    while (::write(own, block.data(), block.size()) > 0) {
    }
    ::close(own);
  }

  void read(int out, int err) {
    std::string pending[2];
    int fd[2] = {out, err};
    pollfd fds[2] = {{-1, POLLIN, 0}, {err, POLLIN, 0}};
    int open = 2;
    char buf[4096];
    while (open > 0) {
      // A negative descriptor is left out of the poll: standard output waits for read_stdout().
      fds[0].fd = read_out_ ? fd[0] : -1;
      if (::poll(fds, 2, 200) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          ::close(fds[i].fd);
          fds[i].fd = fd[i] = -1;
          --open;
          continue;
        }
        pending[i].append(buf, static_cast<std::size_t>(n));
        std::size_t at;
        while ((at = pending[i].find('\n')) != std::string::npos) {
          {
            std::lock_guard lock(mutex_);
            (i == 0 ? out_ : err_).push_back(pending[i].substr(0, at));
          }
          pending[i].erase(0, at + 1);
          cv_.notify_all();
        }
      }
    }
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  std::atomic<bool> read_out_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<std::string> out_, err_;
  std::thread reader_;
};

}  // namespace bridge_netns
