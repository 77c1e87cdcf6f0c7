/*
 * Runs a small blocking HTTP server on its own thread, for tests that need to see what a client
 * posted. The constructor opens the socket and starts run(), which handles one connection at a
 * time and appends each request to requests_ under mu_. Tests point the client at port() and
 * collect the results with wait_for().
 */
#pragma once
// A local HTTP endpoint for crash-report tests: accepts POSTs on 127.0.0.1
// (an ephemeral port), answers 200 and keeps each request.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/wait.h"

namespace test_support {

struct HttpRequest {
  std::string head;  // request line and headers
  std::string body;
};

class HttpSink {
 public:
  HttpSink() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    // The port was left zero for bind, so the kernel chose one; getsockname writes it into a.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, when the socket already listens and every member is constructed.
    thread_ = std::thread([this] { run(); });
  }
  // Shutting down the listening socket makes a blocked accept4 fail, which ends run() and lets
  // join return.
  ~HttpSink() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

  // Waits (at most `limit`) until `n` requests arrived; returns what arrived.
  std::vector<HttpRequest> wait_for(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    // On time-out fewer than n requests may come back, so callers must check the size.
    cv_.wait_for(lock, test_support::patient(limit), [&] { return requests_.size() >= n; });
    return requests_;
  }

 private:
  void run() {
    while (true) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      HttpRequest req;
      std::string data;
      char buf[4096];
      // npos means the headers are not complete yet.
      std::size_t need = std::string::npos;
      while (true) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
        const auto end = data.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        if (need == std::string::npos) {
          req.head = data.substr(0, end);
          std::string lower = req.head;
          std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
          const auto cl = lower.find("content-length:");
          // With a 50-byte head and "Content-Length: 10", need is 50 + 4 + 10 = 64. Without that
          // header the body counts as empty.
          need = end + 4 + (cl == std::string::npos ? 0 : std::stoul(lower.substr(cl + 15)));
        }
        if (data.size() >= need) break;
      }
      if (need != std::string::npos && data.size() >= need) req.body = data.substr(req.head.size() + 4);
      const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)::write(c, reply, sizeof reply - 1);
      ::close(c);
      {
        // The reply has already gone out, so a client may finish before its request is listed
        // here.
        std::lock_guard lock(mu_);
        requests_.push_back(std::move(req));
      }
      cv_.notify_all();
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<HttpRequest> requests_;
};

}  // namespace test_support
