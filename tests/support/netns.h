#pragma once
// A peer network namespace joined to the test's own namespace by a veth pair.
//
// Tests that bind the protocols' fixed ports run inside a private namespace
// (CTest wraps them in `unshare -n`). NetnsPeer adds a second namespace for the
// simulated devices, so that broadcasts really travel between two hosts:
//
//   test namespace:  <local_if>  local_addr/16   (the bridge)
//   peer namespace:  <peer_if>   peer_addrs/16   (players, mixers, other bridges)
//
// Sockets belong to the namespace they were created in, so run_in_peer() lets a
// test create sockets in the peer namespace from its own process.

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

class NetnsPeer {
 public:
  // Addresses are IPv4 texts in 169.254.0.0/16; the first peer address is the
  // primary one, the rest are added as secondary addresses of the peer veth.
  NetnsPeer(std::string local_addr = "169.254.0.1", std::vector<std::string> peer_addrs = {"169.254.0.2"});
  ~NetnsPeer();
  NetnsPeer(const NetnsPeer&) = delete;
  NetnsPeer& operator=(const NetnsPeer&) = delete;

  const std::string& local_addr() const { return local_addr_; }
  const std::string& local_if() const { return local_if_; }
  const std::string& peer_if() const { return peer_if_; }
  const std::string& name() const { return name_; }

  // Runs fn on a thread that has entered the peer namespace, and waits for it.
  void run_in_peer(const std::function<void()>& fn) const;
  // Creates a socket inside the peer namespace.
  int socket_in_peer(int domain, int type, int protocol = 0) const;
  // Adds another address to the peer veth.
  void add_peer_addr(const std::string& addr) const;
  // Sets the test namespace's veth up or down.
  void set_local_link(bool up) const;
  // Deletes the veth pair and makes it again with the same names and
  // addresses, as an adapter unplugged and plugged back: the test
  // namespace's interface comes back with a new index.
  void recreate_link() const;
  // The same in two steps, for an adapter that stays away a while.
  void unplug_link() const;
  void plug_link() const { make_link(); }

 private:
  void make_link() const;

  std::string local_addr_;
  mutable std::vector<std::string> peer_addrs_;
  std::string name_;
  std::string local_if_;
  std::string peer_if_;
};

// True when this process may create network namespaces (root inside CTest's namespace).
bool can_use_netns();

// Runs a command (argument vector, no shell); returns its exit status.
int run_command(const std::vector<std::string>& argv);

// A copy of a program that any user may run: the build's own directory may lie where only
// root can reach it (a clone under /root). Removed when the process ends.
std::string runnable_by_anyone(const std::string& program);

// `command` run as an ordinary user (uid 65534, no groups, no capabilities), as
// the desktop program runs: its program copied where that user may run it.
std::vector<std::string> as_ordinary_user(std::vector<std::string> command);

// Runs a command (argument vector, no shell); returns its exit status (-1 when
// it did not exit normally) and its standard output.
std::pair<int, std::string> run_capture(const std::vector<std::string>& argv);

}  // namespace test_support
