// A QTN address that is a group or the limited broadcast, with the multicast
// switch off and the default route on another adapter (a laptop's Wi-Fi): the
// sender leaves by the bridge's adapter as root and as an ordinary user (no
// capabilities), since it needs no right for that.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "../udp_receiver.h"
#include "support/netns.h"
#include "support/wait.h"

extern char** environ;

namespace {

using test_support::NetnsPeer;

void must(const std::vector<std::string>& argv) { ASSERT_EQ(test_support::run_command(argv), 0); }

// qtn-show as a child with its output discarded; ended at the end of the scope.
struct ShowProcess {
  pid_t pid = -1;
  explicit ShowProcess(std::vector<std::string> args) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ShowProcess() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

TEST(QtnGroupAddress, LeavesByTheBridgesAdapterAsRootAndAsAnOrdinaryUser) {
  if (!test_support::can_use_netns()) GTEST_SKIP() << "needs root in a private namespace";
  NetnsPeer wifi("169.254.77.3", {"169.254.77.4"});
  must({"ip", "route", "add", "default", "via", "169.254.77.4", "dev", wifi.local_if()});
  NetnsPeer players("169.254.0.1", {"169.254.0.2"});
  for (bool as_user : {false, true}) {
    for (const std::string qtn_ip : {"239.0.0.1", "255.255.255.255"}) {
      SCOPED_TRACE(qtn_ip + (as_user ? " as an ordinary user" : " as root"));
      qtn_test::UdpReceiver rx("0.0.0.0", 0, players.socket_in_peer(AF_INET, SOCK_DGRAM));
      if (qtn_ip != "255.255.255.255") rx.join(qtn_ip, "169.254.0.2");
      rx.set_timeout_ms(static_cast<int>(test_support::patient(std::chrono::milliseconds(3000)).count()));
      std::vector<std::string> command = {QTN_SHOW_PROGRAM, qtn_ip, std::to_string(rx.port()), "169.254.0.1",
                                          "100000"};
      if (as_user) command = test_support::as_ordinary_user(std::move(command));
      ShowProcess show(command);
      ASSERT_GT(show.pid, 0);
      const auto got = rx.receive();
      ASSERT_TRUE(got.has_value()) << "no datagram reached the players' network";
      EXPECT_EQ(got->from, "169.254.0.1");
      EXPECT_EQ(got->to, qtn_ip);
    }
  }
}

}  // namespace
