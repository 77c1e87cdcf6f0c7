/*
 * Joins a second network namespace to the current one by a veth pair, driving the ip tool as child
 * processes, and offers helpers that start programs and read their output. Setup goes through
 * must(), which throws at the first failed command, while the destructor uses run_command() and
 * ignores the results. Code for the peer side runs on a short-lived thread that switches
 * namespace, so the calling thread never leaves its own.
 */
#include "support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>

extern char** environ;

namespace test_support {

std::string runnable_by_anyone(const std::string& program) {
  static const std::string dir = [] {
    char made[] = "/tmp/vbshow-XXXXXX";
    // mkdtemp() creates the directory for its owner alone; without the chmod another user could
    // not reach the copies inside.
    if (!::mkdtemp(made) || ::chmod(made, 0755) != 0) throw std::runtime_error("no directory for the copy");
    static const std::string remove_dir = made;
    std::atexit([] { test_support::run_command({"rm", "-rf", remove_dir}); });
    return std::string(made);
  }();
  static std::map<std::string, std::string> copies;
  if (auto it = copies.find(program); it != copies.end()) return it->second;
  // The count of earlier copies goes in front, so two programs that share a base name stay apart,
  // as in 0-tool and 1-tool.
  const std::string to =
      dir + "/" + std::to_string(copies.size()) + "-" + program.substr(program.rfind('/') + 1);
  // Written through a descriptor no child inherits: a program started meanwhile that held it
  // open would make the copy's own start fail ("text file busy").
  std::ifstream in(program, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  const bool written =
      fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  if (fd >= 0) ::close(fd);
  // The umask can cut the mode given to open(), so it is set again here. A source that cannot be
  // read shows up as empty bytes.
  if (bytes.empty() || !written || ::chmod(to.c_str(), 0755) != 0)
    throw std::runtime_error("cannot copy " + program);
  return copies[program] = to;
}

// Only the program itself is copied; files named in the arguments must already be reachable for
// that user. The first element is opened as a file, so it has to be a path and not a name to look
// up in PATH.
std::vector<std::string> as_ordinary_user(std::vector<std::string> command) {
  std::vector<std::string> out = {"/usr/bin/setpriv",
                                  "--reuid=65534",
                                  "--regid=65534",
                                  "--clear-groups",
                                  "--inh-caps=-all",
                                  "--bounding-set=-all",
                                  "--"};
  if (!command.empty()) command[0] = runnable_by_anyone(command[0]);
  out.insert(out.end(), command.begin(), command.end());
  return out;
}

// Needs at least the program name, which is looked up in PATH. Gives -1 when the start or the wait
// fails, or when a signal ended the child.
int run_command(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::pair<int, std::string> run_capture(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {-1, ""};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both pipe ends close on exec, but the duplicate made as descriptor 1 does not, so the child
  // keeps just its standard output.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must go before reading: while it is open, read() would never report the
  // end of the output.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return {-1, ""};
  }
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  // Waiting comes after the output is drained, because a child blocked on a full pipe would not
  // exit.
  if (waitpid(pid, &status, 0) < 0) return {-1, out};
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

static void must(const std::vector<std::string>& argv) {
  if (run_command(argv) != 0) {
    std::string cmd;
    for (auto& a : argv) cmd += a + " ";
    throw std::runtime_error("command failed: " + cmd);
  }
}

bool can_use_netns() {
  return geteuid() == 0 && run_command({"sh", "-c", "ip link show lo > /dev/null 2>&1"}) == 0;
}

NetnsPeer::NetnsPeer(std::string local_addr, std::vector<std::string> peer_addrs)
    : local_addr_(std::move(local_addr)), peer_addrs_(std::move(peer_addrs)) {
  static std::atomic<int> counter{0};
  const int n = counter++;
  // Namespace names are shared by the processes of the machine, hence the pid. The first peer of
  // process 4321 is vbpeer-4321-0, with interfaces vbl0 and vbp0.
  const std::string tag = std::to_string(getpid()) + "-" + std::to_string(n);
  name_ = "vbpeer-" + tag;
  local_if_ = "vbl" + std::to_string(n);
  peer_if_ = "vbp" + std::to_string(n);
  // Names are per namespace, so short interface names cannot clash between tests.
  must({"ip", "netns", "add", name_});
  must({"ip", "-n", name_, "link", "set", "lo", "up"});
  make_link();
}

// The peer end gets its addresses after the move, since an interface loses them when it changes
// namespace.
void NetnsPeer::make_link() const {
  must({"ip", "link", "add", local_if_, "type", "veth", "peer", "name", peer_if_});
  must({"ip", "link", "set", peer_if_, "netns", name_});
  must({"ip", "addr", "add", local_addr_ + "/16", "dev", local_if_});
  must({"ip", "link", "set", local_if_, "up"});
  for (auto& a : peer_addrs_) must({"ip", "-n", name_, "addr", "add", a + "/16", "dev", peer_if_});
  must({"ip", "-n", name_, "link", "set", peer_if_, "up"});
  // Let the veth carrier settle before the first datagram.
  for (int i = 0; i < 100; ++i) {
    // Tries up to 100 times with 10 ms pauses, then carries on without an error even if no carrier
    // was seen.
    if (run_command({"sh", "-c", "ip link show " + local_if_ + " | grep -q LOWER_UP"}) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

NetnsPeer::~NetnsPeer() {
  // Deleting this end removes the other too. After unplug_link() the command merely fails.
  run_command({"ip", "link", "del", local_if_});
  run_command({"ip", "netns", "del", name_});
}

// The thread ends after fn, so its namespace need not be restored. An exception leaving a thread
// would terminate the process, so it is carried over and thrown again in the caller after the
// join.
void NetnsPeer::run_in_peer(const std::function<void()>& fn) const {
  std::exception_ptr err;
  std::thread t([&] {
    try {
      const std::string path = "/run/netns/" + name_;
      int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) throw std::runtime_error("cannot open " + path);
      // unshare(CLONE_FS) is not needed: setns(CLONE_NEWNET) is per thread.
      if (setns(fd, CLONE_NEWNET) != 0) {
        close(fd);
        throw std::runtime_error("setns failed");
      }
      close(fd);
      fn();
    } catch (...) {
      err = std::current_exception();
    }
  });
  t.join();
  if (err) std::rethrow_exception(err);
}

// The caller owns the descriptor and may use it from any thread. When socket() fails the result is
// -1, but errno stays behind on the finished thread.
int NetnsPeer::socket_in_peer(int domain, int type, int protocol) const {
  int fd = -1;
  run_in_peer([&] { fd = ::socket(domain, type, protocol); });
  return fd;
}

void NetnsPeer::add_peer_addr(const std::string& addr) const {
  must({"ip", "-n", name_, "addr", "add", addr + "/16", "dev", peer_if_});
  // Remembered only once the command has succeeded, so that make_link() also gives this address to
  // a recreated link.
  peer_addrs_.push_back(addr);
}

// The link must exist: unplug_link() throws when there is nothing to delete.
void NetnsPeer::recreate_link() const {
  unplug_link();
  make_link();
}

void NetnsPeer::unplug_link() const {
  must({"ip", "link", "del", local_if_});  // takes the peer end with it
}

void NetnsPeer::set_local_link(bool up) const { must({"ip", "link", "set", local_if_, up ? "up" : "down"}); }

}  // namespace test_support
