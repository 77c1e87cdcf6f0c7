#include "rt/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

// Reads what is waiting, without waiting for more.
std::string drain(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// Fills the writing end through a non-blocking description of its own (the end itself stays
// blocking); for a socket, through a non-blocking send.
void fill(int fd, bool socket) {
  const std::string block(1024, 'x');
  if (socket) {
    while (::send(fd, block.data(), block.size(), MSG_DONTWAIT) > 0) {
    }
    return;
  }
  const int own = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(own, 0);
  while (::write(own, block.data(), block.size()) > 0) {
  }
  ::close(own);
}

// A reader that stopped reading never holds a writer: what does not fit is left out, counted,
// and said before the next text once the reader is back; the writing end keeps its flags.
TEST(ConsoleOutput, AFullOutputLeavesTextsOutAndCountsThem) {
  struct Case {
    const char* name;
    bool socket;
  };
  for (const Case c : {Case{"pipe", false}, Case{"stream socket", true}}) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(c.socket ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) : ::pipe2(fds, O_CLOEXEC),
              0);
    const int reader = fds[0], writer = fds[1];
    rt::ConsoleOutput out(writer, "standard output");
    EXPECT_TRUE(out.write("first\n"));
    fill(writer, c.socket);
    EXPECT_FALSE(out.write("lost 1\n"));
    EXPECT_FALSE(out.write("lost 2\n"));
    EXPECT_EQ(out.dropped(), 2u);
    EXPECT_EQ(::fcntl(writer, F_GETFL) & O_NONBLOCK, 0) << "the shared description stays blocking";
    std::string seen = drain(reader);
    EXPECT_TRUE(out.write("back\n"));
    seen += drain(reader);
    EXPECT_TRUE(seen.starts_with("first\n")) << seen.substr(0, 20);
    EXPECT_TRUE(
        seen.ends_with("[WARN] 2 lines could not be written to standard output and were left out\nback\n"))
        << seen.substr(seen.size() - std::min<std::size_t>(seen.size(), 120));
    EXPECT_EQ(seen.find("lost"), std::string::npos);
    ::close(reader);
    ::close(writer);
  }
}

// A text that fits in part is finished before the next one starts, so lines never run together.
TEST(ConsoleOutput, ATextWrittenInPartIsFinishedFirst) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const int size = ::fcntl(fds[1], F_GETPIPE_SZ);
  ASSERT_GT(size, 0);
  rt::ConsoleOutput out(fds[1], "standard output");
  const std::string big(static_cast<std::size_t>(size) + 100, 'b');
  EXPECT_TRUE(out.write(big + "\n"));
  EXPECT_FALSE(out.write("next\n")) << "the rest of the first text does not fit yet";
  std::string seen = drain(fds[0]);
  EXPECT_TRUE(out.write("after\n"));
  seen += drain(fds[0]);
  EXPECT_EQ(seen, big + "\n[WARN] 1 line could not be written to standard output and was left out\nafter\n");
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
