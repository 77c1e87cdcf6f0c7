// The production transport: one Asio UDP socket from the program's socket
// factory, read through the program's timed receive.

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "nfs/transport.h"
#include "platform/udp_socket.h"
#include "rt/timed_receive.h"

namespace nfs {

namespace {

constexpr int kReceiveBufferRequest = 4 * 1024 * 1024;

// Sends, timed receives and drains share one socket, and every pause shares one timer. Setting
// that timer again cancels a wait still pending on it, so pauses must not overlap.
class UdpTransport final : public Transport {
 public:
  // `socket` is copied, not moved, because the initialisers of receiver_ and timer_ still read it
  // afterwards.
  UdpTransport(std::shared_ptr<asio::ip::udp::socket> socket, asio::ip::address_v4 host,
               std::shared_ptr<const rt::Clock> clock)
      : socket_(socket),
        receiver_(socket, socket->get_executor()),
        timer_(socket->get_executor()),
        host_(host),
        clock_(std::move(clock)) {}

  asio::awaitable<bool> send(std::span<const std::uint8_t> datagram, std::uint16_t port) override {
    // The socket is non-blocking: a full send buffer is a failed send, which
    // the callers' re-send rules make good.
    std::error_code ec;
    socket_->send_to(asio::buffer(datagram.data(), datagram.size()), asio::ip::udp::endpoint(host_, port), 0,
                     ec);
    co_return !ec;
  }

  asio::awaitable<std::optional<Received>> receive(std::span<std::uint8_t> buffer,
                                                   std::chrono::nanoseconds timeout) override {
    asio::ip::udp::endpoint from;
    // Rounding up keeps a wait shorter than a millisecond from becoming zero: 0.5 ms waits 1 ms.
    const auto n =
        co_await receiver_.receive(buffer, from, std::chrono::ceil<std::chrono::milliseconds>(timeout));
    if (!n) co_return std::nullopt;
    // A datagram from another address is still returned, only marked. The is_v4 test comes first
    // because to_v4 throws for an IPv6 address.
    co_return Received{*n, from.address().is_v4() && from.address().to_v4() == host_};
  }

  void drain() override {
    std::uint8_t sink[kDrainBytes];
    asio::ip::udp::endpoint from;
    std::error_code ec;
    for (int i = 0; i < kMaxDrained; ++i) {
      // A small sink is enough: one receive takes the whole datagram off the queue and drops what
      // does not fit. The empty queue shows up as an error, which ends the loop.
      socket_->receive_from(asio::buffer(sink, sizeof sink), from, 0, ec);
      if (ec) return;
    }
  }

  asio::awaitable<void> pause(std::chrono::nanoseconds d) override {
    timer_.expires_after(d);
    // as_tuple hands a cancelled wait back as a value instead of throwing; the value is ignored,
    // so a cancelled pause just ends early.
    co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }

  rt::Instant now() const override { return clock_->now(); }

 private:
  static constexpr std::size_t kDrainBytes = 64;
  // A flood cannot keep the drain going for ever.
  static constexpr int kMaxDrained = 4096;
  std::shared_ptr<asio::ip::udp::socket> socket_;
  rt::TimedReceiver receiver_;
  asio::steady_timer timer_;
  asio::ip::address_v4 host_;
  std::shared_ptr<const rt::Clock> clock_;
};

// The client's error texts for the factory's steps.
std::string socket_error_text(const platform::SocketError& e) {
  if (e.step == "socket") return "socket2 new: " + e.text;
  if (e.step == "bind") return "bind UDP: " + e.text;
  if (e.step == "set_nonblocking") return "set_nonblocking: " + e.text;
  return std::string(e.step) + ": " + e.text;
}

}  // namespace

std::expected<std::unique_ptr<Transport>, std::string> make_udp_transport(
    const asio::any_io_executor& executor, const std::string& host, std::shared_ptr<const rt::Clock> clock) {
  std::error_code parse_ec;
  // Parsed before any socket is opened. Host names are not looked up, only dotted IPv4 text
  // passes.
  const auto addr = asio::ip::make_address_v4(host, parse_ec);
  if (parse_ec) return std::unexpected("invalid player address: " + host);

  // Whatever receive buffer the system grants will do.
  platform::UdpSocketOptions options;
  options.receive_buffer = kReceiveBufferRequest;
  options.receive_buffer_required = false;
  auto fd = platform::open_udp_socket(options);
  if (!fd) return std::unexpected(socket_error_text(fd.error()));
  try {
    auto socket = std::make_shared<asio::ip::udp::socket>(executor);
    socket->assign(asio::ip::udp::v4(), fd->get());
    // The descriptor is given up only once assign has succeeded and the Asio socket owns it;
    // releasing earlier would leak it if assign threw, and not releasing would leave it with two
    // owners.
    fd->release();
    // Asio's synchronous calls wait for readiness unless this mode is set on the socket object
    // itself, even when the descriptor is already non-blocking. send and drain rely on it to
    // return at once.
    socket->non_blocking(true);
    return std::make_unique<UdpTransport>(std::move(socket), addr, std::move(clock));
  } catch (const std::system_error& e) {
    return std::unexpected("from_std: " + e.code().message());
  }
}

}  // namespace nfs
