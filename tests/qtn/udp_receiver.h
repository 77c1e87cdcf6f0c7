#pragma once
// A blocking UDP receiver for the sender tests: reports each datagram with its
// source and the destination address it was sent to (unicast or the group).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qtn_test {

struct Received {
  std::vector<std::uint8_t> bytes;
  std::string from;  // source address
  std::string to;    // destination address
};

class UdpReceiver {
 public:
  // Takes a socket the caller made (e.g. in another network namespace), or makes one.
  explicit UdpReceiver(const std::string& bind_addr, std::uint16_t port = 0, int fd = -1)
      : fd_(fd >= 0 ? fd : ::socket(AF_INET, SOCK_DGRAM, 0)) {
    if (fd_ < 0) throw std::runtime_error("socket");
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    timeval tv{2, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, bind_addr.c_str(), &a.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~UdpReceiver() { ::close(fd_); }
  UdpReceiver(const UdpReceiver&) = delete;
  UdpReceiver& operator=(const UdpReceiver&) = delete;

  std::uint16_t port() const { return port_; }
  int fd() const { return fd_; }

  void join(const std::string& group, const std::string& iface) {
    ip_mreq m{};
    ::inet_pton(AF_INET, group.c_str(), &m.imr_multiaddr);
    ::inet_pton(AF_INET, iface.c_str(), &m.imr_interface);
    if (::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0)
      throw std::runtime_error("IP_ADD_MEMBERSHIP");
  }

  // The next datagram, or none after the time-out (2 s, or as set).
  std::optional<Received> receive() {
    std::vector<std::uint8_t> buf(65536);
    sockaddr_in src{};
    iovec iov{buf.data(), buf.size()};
    alignas(cmsghdr) char control[256];
    msghdr msg{};
    msg.msg_name = &src;
    msg.msg_namelen = sizeof src;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd_, &msg, 0);
    if (n < 0) return std::nullopt;
    Received r;
    r.bytes.assign(buf.begin(), buf.begin() + n);
    char text[INET_ADDRSTRLEN];
    r.from = ::inet_ntop(AF_INET, &src.sin_addr, text, sizeof text);
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        r.to = ::inet_ntop(AF_INET, &info.ipi_addr, text, sizeof text);
      }
    }
    return r;
  }

  void set_timeout_ms(int ms) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

}  // namespace qtn_test
