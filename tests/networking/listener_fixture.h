#pragma once
// Shared pieces of the listener and discovery tests: a socket that records
// what the QtnSender writes, a MessagePack reader for those datagrams, and a
// way to run one coroutine to its end.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <map>
#include <msgpack.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "qtn/sender.h"

namespace listener_test {

using Bytes = std::vector<std::uint8_t>;

class RecordingSocket : public qtn::DatagramSocket {
 public:
  std::error_code send_to(std::span<const std::uint8_t> datagram, const qtn::SendTarget& target) override {
    std::lock_guard lock(mutex_);
    sent_.emplace_back(datagram.begin(), datagram.end());
    targets_.push_back(target.text());
    return {};
  }
  std::vector<Bytes> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    sent_.clear();
    targets_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Bytes> sent_;
  std::vector<std::string> targets_;
};

// One datagram the sender wrote: type byte and the map's fields by key.
struct Datagram {
  std::uint8_t type = 0;
  msgpack::object_handle handle;
  std::map<std::string, msgpack::object> fields;

  explicit Datagram(const Bytes& d) {
    type = d.at(0);
    handle = msgpack::unpack(reinterpret_cast<const char*>(d.data() + 1), d.size() - 1);
    fields = handle.get().as<std::map<std::string, msgpack::object>>();
  }
  double f64(const std::string& k) const { return fields.at(k).as<double>(); }
  std::uint64_t u(const std::string& k) const { return fields.at(k).as<std::uint64_t>(); }
  std::string str(const std::string& k) const { return fields.at(k).as<std::string>(); }
};

template <typename Awaitable>
void run(asio::io_context& ioc, Awaitable a) {
  bool failed = false;
  asio::co_spawn(ioc, std::move(a), [&](std::exception_ptr e) { failed = e != nullptr; });
  ioc.restart();
  ioc.run();
  EXPECT_FALSE(failed) << "the coroutine ended with an exception";
}

inline Bytes str_bytes(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace listener_test
