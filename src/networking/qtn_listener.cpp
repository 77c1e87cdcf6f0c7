/*
 * Receives the QTN's datagrams on one UDP port and acts on them. waveform_request_loop binds the
 * port, then passes each datagram to a QtnListener, which picks the handler by the first byte: a
 * waveform request, a transport command for a player, a chunk of a larger command, or a discovery.
 * Chunks are collected until a command is complete, which then goes to handle_qtn_command.
 * Waveform and transport work is spawned on the pool, so the loop can go on receiving; between
 * receives the same loop also runs due re-pushes and expires unfinished chunk sets.
 */
#include "networking/qtn_listener.h"

#include <fmt/format.h>

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>

#include "networking/cdj_control.h"
#include "platform/udp_socket.h"
#include "prolink/observer_net.h"
#include "qtn/decode.h"
#include "rt/escape.h"
#include "rt/log.h"
#include "rt/rate_limit.h"
#include "rt/task.h"
#include "rt/timed_receive.h"

namespace networking {
namespace {

spdlog::logger& log() { return rt::module_log("networking"); }

constexpr const char* kBindWhat = "QTN command listener (ridiziv will not receive any commands from QTN)";

// The pool behind the task's strand, so spawned work runs beside the listener
// rather than serialised with it.
asio::any_io_executor pool_of(const asio::any_io_executor& ex) {
  // target() yields null unless the executor holds exactly this strand type; any other executor is
  // returned as it is, and work spawned on it runs wherever that one puts it.
  if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return s->get_inner_executor();
  return ex;
}

// One running request on the budget's count; handed to the task as a
// parameter so the count drops with the task's frame, even one never resumed.
class RequestTicket {
 public:
  // Counts from construction, so the request is on the budget before its task first runs. A null
  // count makes a ticket that counts nothing, for requests started without a budget.
  explicit RequestTicket(std::shared_ptr<std::atomic<std::size_t>> count) : count_(std::move(count)) {
    if (count_) ++*count_;
  }
  // Moving empties the other ticket, so however often the ticket is handed on into the coroutine
  // frame, the count drops once.
  RequestTicket(RequestTicket&& other) noexcept : count_(std::move(other.count_)) {}
  RequestTicket(const RequestTicket&) = delete;
  RequestTicket& operator=(const RequestTicket&) = delete;
  RequestTicket& operator=(RequestTicket&&) = delete;
  ~RequestTicket() {
    if (count_) --*count_;
  }

 private:
  std::shared_ptr<std::atomic<std::size_t>> count_;
};

// The unnamed ticket parameter is what keeps the request counted: it lives in the coroutine's
// frame until the request is done or the frame is destroyed.
asio::awaitable<void> request_waveform(waveform::SharedWaveformManager waveforms, std::uint8_t deck,
                                       RequestTicket) {
  (void)co_await waveforms->handle_request(deck);
}

// The receiver's keep rule for port 7000: every datagram, with its age.
bool kept_whatever_its_age(std::span<const std::uint8_t>) { return true; }

// Makes a chunk set's key fit for a log line: printable ASCII stays, any other byte becomes '?'.
// The bytes 41 0a 42 (hex) give "A?B".
std::string key_text(const std::vector<std::uint8_t>& hash) {
  std::string s;
  for (std::uint8_t b : hash) s += (b >= 0x20 && b < 0x7f) ? static_cast<char>(b) : '?';
  return s;
}

}  // namespace

// False means only that the limit is reached. Without a waveform manager nothing is started, yet
// the answer is true, so the caller does not log a drop.
bool RequestBudget::start(const asio::any_io_executor& pool, const waveform::SharedWaveformManager& waveforms,
                          std::uint8_t deck) {
  if (!waveforms) return true;
  // Only the listener's task starts requests, so the test and the increment cannot race each other.
  if (running_->load() >= limit_) return false;
  // The ticket is built as an argument, before the spawn, so a second request handled right after
  // this one already finds the raised count.
  rt::spawn(pool, "qtn waveform request", request_waveform(waveforms, deck, RequestTicket(running_)));
  return true;
}

// Carries out a decoded command; "waveform" is the one type acted on, any other is only logged.
// Both pointers may be null: without a budget requests start unlimited, without limits each
// message is logged.
void handle_qtn_command(const qtn::QtnCommand& command, const waveform::SharedWaveformManager& waveforms,
                        const asio::any_io_executor& pool, RequestBudget* budget, rt::LogRateLimiter* limits,
                        std::string_view source) {
  // Gives nothing when the message is to be held back, otherwise the number of earlier ones
  // suppressed, which ends up in the log suffix.
  const auto admitted = [&](std::string_view kind) -> std::optional<std::uint64_t> {
    return limits ? limits->admit(kind, source) : std::optional<std::uint64_t>(0);
  };
  if (command.type == "waveform") {
    if (budget) {
      if (!budget->start(pool, waveforms, command.target)) {
        if (const auto left = admitted("request dropped")) {
          VB_DEBUG(log(), "Dropping the waveform request for deck {}: {} requests still running{}",
                   command.target, budget->running(), rt::suppressed_suffix(*left));
        }
      }
    } else if (waveforms) {
      rt::spawn(pool, "qtn waveform request",
                request_waveform(waveforms, command.target, RequestTicket(nullptr)));
    }
    return;
  }
  if (const auto left = admitted("unhandled command")) {
    VB_INFO(log(), "Unhandled QTN command type: {} target={}{}", rt::debug_quoted(command.type),
            command.target, rt::suppressed_suffix(*left));
  }
}

// The later initialisers read options_, so it has to be declared ahead of them in the class. The
// discovery and limits members choose the steady clock for themselves when none is given, because
// the body sets the default only after they are built.
QtnListener::QtnListener(waveform::SharedWaveformManager waveforms, std::shared_ptr<qtn::QtnSender> sender,
                         prolink::SharedObserverState state, SharedMixerRouting routing,
                         prolink::PlayerControl control, ListenerOptions options, asio::any_io_executor pool)
    : waveforms_(waveforms),
      state_(state),
      control_(std::move(control)),
      options_(std::move(options)),
      pool_(std::move(pool)),
      discovery_(waveforms, sender, state, std::move(routing),
                 DiscoveryOptions{options_.clock ? options_.clock : rt::steady_clock(),
                                  options_.client_expiry, options_.max_discovery_clients}),
      sources_(sender, options_.interfaces),
      reassembler_(options_.reassembly),
      requests_(options_.max_waveform_requests),
      limits_(options_.clock ? options_.clock : rt::steady_clock()) {
  if (!options_.clock) options_.clock = rt::steady_clock();
  next_sweep_ = options_.clock->now() + options_.sweep_interval;
}

// The first byte is the type and the rest the body. Empty datagrams and unknown types are dropped
// silently, as are requests, events and chunks without a body; a discovery needs none.
asio::awaitable<void> QtnListener::handle_datagram(std::span<const std::uint8_t> datagram,
                                                   asio::ip::udp::endpoint from) {
  if (datagram.empty()) co_return;
  const std::uint8_t type = datagram[0];
  const auto body = datagram.subspan(1);
  // The sender's text for the rate limits, in a fixed buffer: ignoring a datagram allocates nothing.
  const prolink::Ipv4Text source =
      prolink::ipv4_text(from.address().is_v4() ? from.address().to_v4() : asio::ip::address_v4::any());
  switch (type) {
    case qtn::kTypeRequest:
      if (!body.empty()) request(body[0], source.view());
      break;
    case qtn::kTypeEvent:
      if (!body.empty()) transport_command(body, from.address(), source.view());
      break;
    case qtn::kTypeChunk:
      if (!body.empty()) chunk(body, source.view());
      break;
    case qtn::kTypeDiscovery:
      // Awaited in place, unlike the spawned requests and transport commands: no further datagram
      // is read until the discovery has been handled.
      co_await discovery_.handle_discovery(from.address());
      break;
    default:
      break;
  }
}

void QtnListener::request(std::uint8_t deck, std::string_view source) {
  if (requests_.start(pool_, waveforms_, deck)) return;
  if (const auto left = limits_.admit("request dropped", source)) {
    VB_DEBUG(log(), "Dropping the waveform request for deck {}: {} requests still running{}", deck,
             requests_.running(), rt::suppressed_suffix(*left));
  }
}

// Answers whether a source may send transport commands, and limits the log of refusals across all
// sources together. The first refusal is logged at once; if four more follow within the interval
// they are only counted, and the next one after it is logged with "4 more refused".
bool QtnListener::source_allowed(const asio::ip::address& source) {
  if (sources_.allowed(source, &discovery_)) return true;
  const rt::Instant now = options_.clock->now();
  if (last_refusal_log_ && now - *last_refusal_log_ < options_.refusal_log_interval) {
    ++refusals_unlogged_;
    return false;
  }
  if (refusals_unlogged_ > 0) {
    VB_WARN(log(),
            "CDJ control: refused a transport command from {}: not the QTN, this machine or a discovered QTN "
            "client ({} more refused since the last report)",
            source.to_string(), refusals_unlogged_);
  } else {
    VB_WARN(log(),
            "CDJ control: refused a transport command from {}: not the QTN, this machine or a discovered QTN "
            "client",
            source.to_string());
  }
  last_refusal_log_ = now;
  refusals_unlogged_ = 0;
  return false;
}

void QtnListener::transport_command(std::span<const std::uint8_t> body, const asio::ip::address& source,
                                    std::string_view source_text) {
  // The source is checked before the body is decoded, so bytes from a refused sender never reach
  // the decoder.
  if (!source_allowed(source)) return;
  auto command = qtn::decode_qtn_command(body);
  if (!command) {
    if (const auto left = limits_.admit("control undecodable", source_text)) {
      VB_WARN(log(), "Failed to deserialize CDJ control command: {}{}", command.error(),
              rt::suppressed_suffix(*left));
    }
    return;
  }
  VB_INFO(log(), "CDJ control: type={} target={} value={}", rt::debug_quoted(command->type), command->target,
          command->value);
  prolink::SharedUdpSocket socket = control_.query_socket();
  if (!socket) {
    VB_WARN(log(), "CDJ control: 50006 sender not ready; dropping command");
    return;
  }
  // The socket and the Link ID are taken now, not when the task runs, so the command goes out with
  // the values in use on its arrival.
  rt::spawn(pool_, "cdj control",
            handle_cdj_control(std::move(*command), std::move(socket), state_, control_.mac,
                               control_.link_id_in_use()));
}

// Adds one chunk to its set. An outcome matching none of the branches below, such as a set still
// waiting for chunks, needs no action and is not logged.
void QtnListener::chunk(std::span<const std::uint8_t> body, std::string_view source) {
  auto message = qtn::decode_binary_message(body);
  if (!message) {
    if (const auto left = limits_.admit("chunk undecodable", source)) {
      VB_WARN(log(), "Failed to deserialize data packet: {}{}", message.error(),
              rt::suppressed_suffix(*left));
    }
    return;
  }
  // Copied because add() takes over the message, while the log lines below still need the key.
  const std::vector<std::uint8_t> hash = message->hash;
  bool evicted = false;
  ChunkOutcome outcome = reassembler_.add(std::move(*message), options_.clock->now(), &evicted);
  if (evicted) {
    if (const auto left = limits_.admit("chunk eviction", source)) {
      VB_DEBUG(log(), "Evicted the oldest pending QTN reassembly buffer to make room ({} pending){}",
               reassembler_.pending(), rt::suppressed_suffix(*left));
    }
  }
  using namespace chunk_outcome;
  if (auto* r = std::get_if<TotalTooLarge>(&outcome)) {
    if (const auto left = limits_.admit("chunk too large", source)) {
      VB_DEBUG(log(), "Dropping QTN chunk {}: Total {} exceeds the {} byte limit{}", key_text(hash), r->total,
               reassembler_.limits().max_total, rt::suppressed_suffix(*left));
    }
  } else if (auto* o = std::get_if<OrderBeyondTotal>(&outcome)) {
    if (const auto left = limits_.admit("chunk order", source)) {
      VB_DEBUG(log(), "Dropping QTN chunk {}: Order {} is beyond TotalPackets {}{}", key_text(hash), o->order,
               o->total_packets, rt::suppressed_suffix(*left));
    }
  } else if (auto* m = std::get_if<LengthMismatch>(&outcome)) {
    if (const auto left = limits_.admit("chunk length", source)) {
      VB_WARN(log(), "Dropping QTN chunk set {}: {} bytes in {} chunk(s), but Total is {}{}", key_text(hash),
              m->stored, m->chunks, m->total, rt::suppressed_suffix(*left));
    }
  } else if (auto* t = std::get_if<TooManyChunks>(&outcome)) {
    if (const auto left = limits_.admit("chunk count", source)) {
      // The reported count includes the chunk that went over the limit: 65 reads as "more than 64
      // chunks".
      VB_WARN(log(), "Dropping QTN chunk set {}: more than {} chunks{}", key_text(hash), t->chunks - 1,
              rt::suppressed_suffix(*left));
    }
  } else if (auto* done = std::get_if<Complete>(&outcome)) {
    auto command = qtn::decode_qtn_command(done->payload);
    if (!command) {
      if (const auto left = limits_.admit("command undecodable", source)) {
        VB_WARN(log(), "Failed to deserialize QTN command: {}{}", command.error(),
                rt::suppressed_suffix(*left));
      }
      return;
    }
    if (const auto left = limits_.admit("command", source)) {
      VB_INFO(log(), "QTN command: type={} target={}{}", rt::debug_quoted(command->type), command->target,
              rt::suppressed_suffix(*left));
    }
    // The budget is the one request() uses, so requests arriving as chunks and as single datagrams
    // count against the same limit.
    handle_qtn_command(*command, waveforms_, pool_, &requests_, &limits_, source);
  }
}

// How long the next receive may wait: up to the limit, but no longer than until a due re-push. An
// overdue one gives 0, so the loop gets to it without waiting.
std::chrono::milliseconds QtnListener::receive_timeout(std::chrono::milliseconds limit) const {
  const auto due = discovery_.repush_due_at();
  if (!due) return limit;
  const rt::Instant now = options_.clock->now();
  if (*due <= now) return std::chrono::milliseconds(0);
  // Rounded up so that the wait does not end before the due time: 2.3 ms left becomes 3 ms.
  // Rounded down, the loop would wake early and spin on zero waits until the re-push was due.
  return std::min(limit, std::chrono::ceil<std::chrono::milliseconds>(*due - now));
}

void QtnListener::sweep_if_due() {
  const rt::Instant now = options_.clock->now();
  if (now < next_sweep_) return;
  // Counted from now and not from the missed due time, so a late sweep is not followed by a burst
  // of catch-up sweeps.
  next_sweep_ = now + options_.sweep_interval;
  if (reassembler_.pending() == 0) return;
  const auto r = reassembler_.sweep(now);
  if (r.removed > 0) {
    VB_DEBUG(log(), "Expired {} incomplete QTN reassembly buffer(s); {} still pending", r.removed,
             r.remaining);
  }
}

// Runs the listener until its task is cancelled. It returns early only when the port cannot be
// bound or registered, which is logged and reported to the UI.
asio::awaitable<void> waveform_request_loop(waveform::SharedWaveformManager waveforms,
                                            std::shared_ptr<qtn::QtnSender> sender,
                                            prolink::SharedObserverState state, SharedMixerRouting routing,
                                            rt::Sender<GuiCommand> gui_tx, prolink::PlayerControl control,
                                            ListenerOptions options) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);

  // A restarted bridge may spawn its listener before the aborted one has
  // closed the port: "address in use" is retried for a while.
  std::expected<platform::UniqueFd, platform::SocketError> fd;
  const auto give_up_at = std::chrono::steady_clock::now() + options.bind_retry;
  for (;;) {
    fd = platform::open_udp_socket(
        {.port = options.port, .receive_buffer = kQtnSocketBufferBytes, .receive_buffer_required = false});
    // Any error other than an address in use ends the retries at once. The deadline is tested
    // after the attempt, so the port is tried at least once even with a zero bind_retry.
    if (fd || fd.error().code != EADDRINUSE || std::chrono::steady_clock::now() >= give_up_at) break;
    timer.expires_after(std::chrono::milliseconds(100));
    co_await timer.async_wait(asio::use_awaitable);
  }
  auto socket =
      fd ? prolink::register_socket(std::move(*fd), executor) : std::unexpected(std::move(fd.error().text));
  if (!socket) {
    VB_WARN(log(), "QTN command listener bind error: {}", socket.error());
    (void)gui_tx.send(PortBindFailed{options.port, kBindWhat, socket.error()});
    co_return;
  }
  VB_INFO(log(), "Listening for QTN commands on port {}", options.port);
  // The buffer size was asked for as optional, so the system may have granted less; the log shows
  // both figures.
  if (const auto granted = platform::receive_buffer_size((*socket)->native_handle())) {
    VB_INFO(log(), "QTN listener receive buffer: {} bytes asked for, {} granted", kQtnSocketBufferBytes,
            *granted);
  }
  const prolink::Mac& mac = control.mac;
  if (std::any_of(mac.begin(), mac.end(), [](std::uint8_t b) { return b != 0; })) {
    VB_INFO(log(), "CDJ control: using MAC {} for checksums", platform::hardware_text(mac));
  } else {
    VB_WARN(log(), "CDJ control: MAC is all-zero; CDJ-3000 control checksums may be rejected");
  }

  std::array<std::uint8_t, kQtnReceiveBufferSize> buffer{};
  // A handle kept for the loop's own pause bookkeeping, since state is moved into the listener on
  // the next line.
  const prolink::SharedObserverState model = state;
  QtnListener listener(std::move(waveforms), std::move(sender), std::move(state), std::move(routing),
                       std::move(control), options, pool_of(executor));
  // Every datagram is dated by its arrival, and none is dropped for its age
  // alone: what the listener leaves is what waited out a pause of the bridge.
  rt::TimedReceiver receiver(*socket, executor, std::chrono::milliseconds::zero(), kept_whatever_its_age);
  asio::ip::udp::endpoint from;
  rt::PauseMark mark;
  // A datagram that waited out the bridge's own pause (a discovery, a
  // transport command) is not acted on: it was meant for then.
  const auto waited_out_a_pause = [&] {
    // Now less the time spent in the queue is the arrival: a datagram read at 10 s after 3 s of
    // queueing is dated 7 s, and that instant is held against the mark.
    return !mark.since_pause(options.clock->now() - receiver.queued_for());
  };
  for (;;) {
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
      co_return;
    // One datagram's failure must not leave port 7000 deaf: it is logged and the loop goes on.
    std::optional<std::string> failure;
    try {
      // Worked out afresh on each pass, because the datagrams just handled may have made a re-push
      // due sooner.
      const std::chrono::milliseconds wait = listener.receive_timeout(options.receive_timeout);
      // Only the wait for a datagram is watched: the listener's own awaited
      // work (a re-push paces each waveform over seconds) is no pause of the
      // bridge, and a pause during it is the push loops' to notice.
      rt::PauseWatch waiting(nullptr, wait);
      auto n = co_await receiver.receive(buffer, from, wait);
      if (model) {
        // Each guard is a temporary that ends with its statement: the write lock is gone before
        // the read lock is taken, and neither is held while a datagram is handled.
        if (waiting.paused()) prolink::note_pause_end(*model->write(), options.clock->now());
        mark = model->read()->pause;
      }
      if (n) {
        if (!waited_out_a_pause())
          co_await listener.handle_datagram(std::span<const std::uint8_t>(buffer.data(), *n), from);
        // Under a flood, what is already queued is taken here in a batch:
        // handing each datagram between threads is what costs most.
        for (std::size_t i = 1; i < kQtnReceiveBatch && (n = receiver.try_receive(buffer, from)); ++i) {
          if (!waited_out_a_pause())
            co_await listener.handle_datagram(std::span<const std::uint8_t>(buffer.data(), *n), from);
        }
      }
      // Reached after a timeout too, so both jobs go on when no datagrams arrive.
      co_await listener.repush_if_due();
      listener.sweep_if_due();
    } catch (const std::exception& e) {
      // co_await is not allowed inside a catch handler, so the text is kept and the cancellation
      // check below is made outside it.
      failure = e.what();
    }
    if (failure) {
      // A stop aborts the wait in hand: nothing failed.
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
        co_return;
      VB_ERROR(log(), "QTN listener: a datagram from {} failed: {}", from.address().to_string(),
               rt::escape_text(*failure));
    }
  }
}

}  // namespace networking
