/*
 * Starts a program with its standard output on a pipe, reads that pipe until it ends or the
 * deadline passes, then collects the exit status. The parent has to close its own write end after
 * the spawn, or the pipe would never report its end. Reading and waiting share one deadline.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/socket_options.h"

extern char** environ;

namespace platform {

namespace {

struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

}  // namespace

std::expected<ProcessOutput, std::string> run_capture(const std::vector<std::string>& argv,
                                                      const RunOptions& options) {
  if (argv.empty() || argv.front().empty()) return std::unexpected(std::string("no program given"));
  int fds[2];
  if (::pipe(fds) != 0) return std::unexpected(error_text(errno));
  Fd read_end{fds[0]}, write_end{fds[1]};
  ::fcntl(read_end.fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(write_end.fd, F_SETFD, FD_CLOEXEC);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The copy on standard output survives the exec, while the two marked pipe ends close, so the
  // program holds no spare end.
  posix_spawn_file_actions_adddup2(&actions, write_end.fd, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself; errno is not used.
  if (rc != 0) return std::unexpected(error_text(rc));
  write_end.reset();

  ProcessOutput out;
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  bool killed = false;
  char buf[4096];
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd p{read_end.fd, POLLIN, 0};
    const int pr = ::poll(&p, 1, static_cast<int>(left.count()));
    if (pr < 0 && errno == EINTR) continue;
    // After a poll time-out the check at the top of the loop does the killing.
    if (pr <= 0) continue;
    const ssize_t n = ::read(read_end.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Output beyond the cap is read and dropped, so the program does not block on a full pipe.
    // With a cap of 10 and 8 bytes held, a read of 5 appends 2.
    const std::size_t room = options.max_output - std::min(options.max_output, out.stdout_text.size());
    out.stdout_text.append(buf, std::min(room, static_cast<std::size_t>(n)));
  }
  read_end.reset();
  // The program may have closed its output and still run on: wait until the deadline, then kill it.
  int status = 0;
  while (true) {
    // Once killed, the program is certain to end, so the wait may block; before that it is polled
    // about every millisecond.
    const pid_t w = ::waitpid(pid, &status, killed ? 0 : WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) break;
    if (w == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid, SIGKILL);
        killed = true;
      } else {
        ::usleep(1000);
      }
    }
  }
  out.exit_status = (!killed && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
  return out;
}

}  // namespace platform
