#pragma once
// The QTN listener: the bridge's only receiver of traffic from the QTN, on
// UDP port 7000, in both protocol modes. Dispatch on the first byte:
//
//   type | rest                               | handling
//   -----+------------------------------------+-------------------------------
//     3  | byte 1: deck (further bytes ignored) | waveform request (own task)
//     4  | QtnCommand, MessagePack             | transport command (own task),
//        |                                     | from trusted sources only
//     5  | BinaryMessage chunk, MessagePack     | reassembly into a QtnCommand
//     9  | not read                            | discovery and re-push (awaited)
//   other| -                                   | ignored
//
// Empty datagrams and one-byte datagrams of types 3, 4 and 5 are ignored, and
// so is any datagram that waited in the socket through a pause of the bridge
// (the process stopped, the machine asleep): it was meant for then. The
// listener's own awaited work is no pause.
// Deck numbers in requests and commands are used as received: the deck shift
// of outbound packets is not undone.
//
// One datagram at a time, on the listener's own task, which alone owns the
// socket and the tables. Waveform requests and transport commands run in
// tasks of their own that nobody awaits or aborts.

#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include "networking/command_source.h"
#include "networking/discovery.h"
#include "networking/gui_command.h"
#include "networking/mixer_routing.h"
#include "networking/reassembly.h"
#include "platform/interfaces.h"
#include "prolink/deck_model.h"
#include "prolink/observer.h"
#include "prolink/packets.h"
#include "qtn/messages.h"
#include "qtn/sender.h"
#include "rt/channel.h"
#include "rt/clock.h"
#include "rt/rate_limit.h"
#include "waveform/manager_api.h"

namespace networking {

inline constexpr std::uint16_t kQtnListenerPort = 7000;
inline constexpr std::size_t kQtnReceiveBufferSize = 8192;
// Asked of the kernel for port 7000, so a burst from the LAN waits in the
// socket rather than pushing out the QTN's commands; it may grant less.
inline constexpr int kQtnSocketBufferBytes = 4 * 1024 * 1024;
// Datagrams taken at most from the socket's queue in one go before the loop
// looks at its timers again.
inline constexpr std::size_t kQtnReceiveBatch = 64;

// Periods and limits; the defaults are the protocol's, tests shorten them.
struct ListenerOptions {
  std::uint16_t port = kQtnListenerPort;
  std::shared_ptr<const rt::Clock> clock = rt::steady_clock();
  std::chrono::milliseconds receive_timeout{1000};
  // The reassembly sweep runs this often, whatever the traffic.
  std::chrono::milliseconds sweep_interval{1000};
  ReassemblyLimits reassembly{};
  rt::Duration client_expiry = std::chrono::seconds(20);
  std::size_t max_discovery_clients = 256;
  // Waveform requests started from datagrams and still running; beyond this
  // a request is dropped, so a flood cannot pile up tasks.
  std::size_t max_waveform_requests = 32;
  // Refused transport commands are logged at most once per interval.
  std::chrono::milliseconds refusal_log_interval{10000};
  // A restarted bridge may spawn its listener before the aborted one has
  // closed port 7000; "address in use" is retried this long before it counts.
  std::chrono::milliseconds bind_retry{1000};
  std::shared_ptr<const platform::InterfaceSource> interfaces = platform::system_interfaces();
};

// The listener task body. Returns only when the port cannot be bound (reported
// as a PortBindFailed GuiCommand); otherwise runs until aborted.
asio::awaitable<void> waveform_request_loop(waveform::SharedWaveformManager waveforms,
                                            std::shared_ptr<qtn::QtnSender> sender,
                                            prolink::SharedObserverState state, SharedMixerRouting routing,
                                            rt::Sender<GuiCommand> gui_tx, prolink::PlayerControl control,
                                            ListenerOptions options = {});

// Counts the waveform-request tasks the listener has running.
class RequestBudget {
 public:
  explicit RequestBudget(std::size_t limit) : limit_(limit) {}
  // Spawns a task on `pool` that awaits handle_request(deck); false (nothing
  // spawned) while `limit` of them are still running.
  bool start(const asio::any_io_executor& pool, const waveform::SharedWaveformManager& waveforms,
             std::uint8_t deck);
  std::size_t running() const { return running_->load(); }

 private:
  std::size_t limit_;
  std::shared_ptr<std::atomic<std::size_t>> running_ = std::make_shared<std::atomic<std::size_t>>(0);
};

// Dispatch of a reassembled command: "waveform" (exactly) starts a task that
// awaits handle_request(Target); anything else is logged as unhandled. With a
// budget, a request beyond it is dropped.
// With `limits`, its log lines are rate-limited per kind and `source`.
void handle_qtn_command(const qtn::QtnCommand& command, const waveform::SharedWaveformManager& waveforms,
                        const asio::any_io_executor& pool, RequestBudget* budget = nullptr,
                        rt::LogRateLimiter* limits = nullptr, std::string_view source = {});

// The listener's state and per-datagram handling, apart from the socket so the
// dispatch can be driven directly (tests, fuzzing).
class QtnListener {
 public:
  QtnListener(waveform::SharedWaveformManager waveforms, std::shared_ptr<qtn::QtnSender> sender,
              prolink::SharedObserverState state, SharedMixerRouting routing, prolink::PlayerControl control,
              ListenerOptions options, asio::any_io_executor pool);

  // One datagram (at most the receive buffer's size) from `from`.
  asio::awaitable<void> handle_datagram(std::span<const std::uint8_t> datagram, asio::ip::udp::endpoint from);
  // Expires incomplete chunk sets when the sweep is due by the clock.
  void sweep_if_due();
  // Runs a deferred discovery re-push once it is due.
  asio::awaitable<void> repush_if_due() { return discovery_.repush_if_due(); }
  // How long the next receive may wait: `limit`, or less when a re-push falls due sooner.
  std::chrono::milliseconds receive_timeout(std::chrono::milliseconds limit) const;

  const ChunkReassembler& reassembler() const { return reassembler_; }
  const QtnDiscovery& discovery() const { return discovery_; }

 private:
  void transport_command(std::span<const std::uint8_t> body, const asio::ip::address& source,
                         std::string_view source_text);
  void chunk(std::span<const std::uint8_t> body, std::string_view source);
  bool source_allowed(const asio::ip::address& source);
  void request(std::uint8_t deck, std::string_view source);

  waveform::SharedWaveformManager waveforms_;
  prolink::SharedObserverState state_;
  prolink::PlayerControl control_;
  ListenerOptions options_;
  asio::any_io_executor pool_;
  QtnDiscovery discovery_;
  CommandSourceCheck sources_;
  ChunkReassembler reassembler_;
  RequestBudget requests_;
  // Every line a datagram can cause goes through this, per kind and sender.
  rt::LogRateLimiter limits_;
  rt::Instant next_sweep_;
  std::optional<rt::Instant> last_refusal_log_;
  std::uint64_t refusals_unlogged_ = 0;
};

}  // namespace networking
