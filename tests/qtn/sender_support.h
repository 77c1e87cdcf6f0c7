#pragma once
// Test doubles for the QTN sender: a socket that records every send attempt
// and answers from a script, and a helper that runs one coroutine to its end.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "qtn/sender.h"

namespace qtn_test {

class FakeSocket final : public qtn::DatagramSocket {
 public:
  struct Attempt {
    std::string target;
    std::vector<std::uint8_t> bytes;
    std::error_code result;
  };
  // Answer for the n-th attempt (counted from 0 over all targets); success when unset.
  using Script = std::function<std::error_code(const std::string& target, std::size_t n)>;

  explicit FakeSocket(Script script = {}) : script_(std::move(script)) {}

  std::error_code send_to(std::span<const std::uint8_t> datagram, const qtn::SendTarget& target) override {
    std::lock_guard lock(mutex_);
    const std::size_t n = attempts_.size();
    std::error_code ec = script_ ? script_(target.text(), n) : std::error_code();
    attempts_.push_back({target.text(), {datagram.begin(), datagram.end()}, ec});
    return ec;
  }

  std::vector<Attempt> attempts() const {
    std::lock_guard lock(mutex_);
    return attempts_;
  }
  void set_script(Script s) {
    std::lock_guard lock(mutex_);
    script_ = std::move(s);
  }

 private:
  mutable std::mutex mutex_;
  Script script_;
  std::vector<Attempt> attempts_;
};

inline std::error_code sys_error(int e) { return {e, std::system_category()}; }

// Runs `aw` on a private io_context until it completes; rethrows its exception.
template <typename T>
T run(asio::awaitable<T> aw) {
  asio::io_context ctx;
  auto fut = asio::co_spawn(ctx, std::move(aw), asio::use_future);
  ctx.run();
  return fut.get();
}

// The value of the "Deck" field of an encoded deck, metadata or event datagram.
inline int deck_field(const std::vector<std::uint8_t>& d) {
  static const std::uint8_t key[] = {0xa4, 'D', 'e', 'c', 'k'};
  for (std::size_t i = 0; i + sizeof key < d.size(); ++i) {
    if (std::equal(key, key + sizeof key, d.begin() + static_cast<std::ptrdiff_t>(i))) {
      const std::size_t v = i + sizeof key;
      if (d[v] < 0x80) return d[v];
      if (d[v] == 0xcc && v + 1 < d.size()) return d[v + 1];
      return -1;
    }
  }
  return -2;
}

}  // namespace qtn_test
