// The production transport: one Asio UDP socket.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>

#include "nfs/transport.h"
#include "platform/socket_options.h"

namespace nfs {

namespace {

constexpr int kReceiveBufferRequest = 4 * 1024 * 1024;
constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);

class UdpTransport final : public Transport {
 public:
  UdpTransport(asio::ip::udp::socket socket, asio::ip::address_v4 host,
               std::shared_ptr<const rt::Clock> clock)
      : socket_(std::move(socket)), timer_(socket_.get_executor()), host_(host), clock_(std::move(clock)) {}

  asio::awaitable<bool> send(std::span<const std::uint8_t> datagram, std::uint16_t port) override {
    // The socket is non-blocking: a full send buffer is a failed send, which
    // the callers' re-send rules make good.
    std::error_code ec;
    socket_.send_to(asio::buffer(datagram.data(), datagram.size()), asio::ip::udp::endpoint(host_, port), 0,
                    ec);
    co_return !ec;
  }

  asio::awaitable<std::optional<Received>> receive(std::span<std::uint8_t> buffer,
                                                   std::chrono::nanoseconds timeout) override {
    using namespace asio::experimental::awaitable_operators;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      // Take a waiting datagram without touching a timer: the busy path of a download.
      asio::ip::udp::endpoint from;
      std::error_code ec;
      const std::size_t n = socket_.receive_from(asio::buffer(buffer.data(), buffer.size()), from, 0, ec);
      if (!ec) co_return Received{n, from.address().is_v4() && from.address().to_v4() == host_};
      if (ec != asio::error::would_block && ec != asio::error::try_again) co_return std::nullopt;
      if (std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
      timer_.expires_at(deadline);
      const auto r =
          co_await (socket_.async_wait(asio::socket_base::wait_read, kAwait) || timer_.async_wait(kAwait));
      if (r.index() == 1) co_return std::nullopt;
      if (std::get<0>(std::get<0>(r))) co_return std::nullopt;
    }
  }

  void drain() override {
    std::uint8_t sink[kDrainBytes];
    asio::ip::udp::endpoint from;
    std::error_code ec;
    for (int i = 0; i < kMaxDrained; ++i) {
      socket_.receive_from(asio::buffer(sink, sizeof sink), from, 0, ec);
      if (ec) return;
    }
  }

  asio::awaitable<void> pause(std::chrono::nanoseconds d) override {
    timer_.expires_after(d);
    co_await timer_.async_wait(kAwait);
  }

  rt::Instant now() const override { return clock_->now(); }

 private:
  static constexpr std::size_t kDrainBytes = 64;
  // A flood cannot keep the drain going for ever.
  static constexpr int kMaxDrained = 4096;
  asio::ip::udp::socket socket_;
  asio::steady_timer timer_;
  asio::ip::address_v4 host_;
  std::shared_ptr<const rt::Clock> clock_;
};

}  // namespace

std::expected<std::unique_ptr<Transport>, std::string> make_udp_transport(
    const asio::any_io_executor& executor, const std::string& host, std::shared_ptr<const rt::Clock> clock) {
  std::error_code parse_ec;
  const auto addr = asio::ip::make_address_v4(host, parse_ec);
  if (parse_ec) return std::unexpected("invalid player address: " + host);

  platform::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!fd) return std::unexpected("socket2 new: " + platform::error_text(errno));
  const int rcvbuf = kReceiveBufferRequest;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);  // whatever is granted will do
  if (auto r = platform::set_non_blocking(fd.get()); !r)
    return std::unexpected("set_nonblocking: " + r.error());
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = 0;
  sin.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sin), sizeof sin) != 0) {
    return std::unexpected("bind UDP: " + platform::error_text(errno));
  }
  try {
    asio::ip::udp::socket socket(executor);
    socket.assign(asio::ip::udp::v4(), fd.get());
    fd.release();
    socket.non_blocking(true);
    return std::make_unique<UdpTransport>(std::move(socket), addr, std::move(clock));
  } catch (const std::system_error& e) {
    return std::unexpected("from_std: " + e.code().message());
  }
}

}  // namespace nfs
