#include "stagelinq/connection.h"

#include <fmt/format.h>

#include <asio/experimental/as_tuple.hpp>
#include <map>
#include <vector>

#include "rt/bytes.h"
#include "rt/escape.h"
#include "rt/log.h"
#include "rt/task.h"
#include "stagelinq/deck_claim.h"
#include "stagelinq/sockets.h"

namespace stagelinq {

namespace {

constexpr std::size_t kGreetingMinBytes = 20;
constexpr std::size_t kGreetingReadBytes = 4096;
constexpr std::size_t kGreetingDumpBytes = 40;
constexpr std::size_t kEnoughServices = 6;
// Keep-alive rounds the connection outlives its StateMap client.
constexpr int kStateMapGraceRounds = 3;

spdlog::logger& slog() { return rt::module_log("stagelinq"); }

using Clock = std::chrono::steady_clock;

// Length of the directory message at the start of `b`: nullopt when its
// length is not known yet, 0 when it is no directory message we can skip.
std::optional<std::size_t> message_length(ByteSpan b) {
  const auto id = rt::be32_at(b, 0);
  if (!id) return std::nullopt;
  switch (*id) {
    case kMsgTimestamp:
      return kTimestampBytes;
    case kMsgServiceRequest:
      return kServiceRequestBytes;
    case kMsgServiceAnnouncement: {
      const auto n = rt::be32_at(b, kAnnouncementHeadBytes - 4);
      if (!n) return std::nullopt;
      if (*n > kMaxServiceNameBytes) return 0;
      return kAnnouncementHeadBytes + *n + 2;
    }
    default:
      return 0;
  }
}

using Decks = std::vector<std::uint8_t>;

class Connection {
 public:
  explicit Connection(DeviceContext ctx)
      : ctx_(std::move(ctx)), where_(fmt::format("{}:{}", ctx_.device.ip.to_string(), ctx_.device.port)) {}

  // The decks this connection owned and removed at its end.
  asio::awaitable<Decks> run() {
    if (!ctx_.is_retry) {
      log(fmt::format("Connecting to StageLinQ device at {}", where_));
    } else {
      VB_DEBUG(slog(), "Connecting to StageLinQ device at {} (retry)", where_);
    }
    auto stream = co_await tcp_connect_bound(
        ctx_.interface_ip, Tcp::endpoint(ctx_.device.ip, ctx_.device.port), ctx_.timings.connect_timeout);
    if (!stream) {
      if (!ctx_.is_retry) {
        VB_WARN(slog(), "StageLinQ TCP connect error: {}", stream.error());
      } else {
        VB_DEBUG(slog(), "StageLinQ TCP connect error (retry): {}", stream.error());
      }
      co_return Decks{};
    }
    ctx_.connected->store(true);
    stream_ = *stream;
    reader_.emplace(stream_);

    if (!co_await greeting()) co_return Decks{};
    if (auto e =
            co_await write_all(*stream_, build_service_request(ctx_.token), ctx_.timings.write_timeout)) {
      log(fmt::format("StageLinQ service request error: {}", *e));
      co_return Decks{};
    }
    log("StageLinQ: sent raw service announcements + request, waiting for device services...");
    co_await directory();
    if (services_.empty()) {
      log("StageLinQ: no services discovered from device");
      co_return Decks{};
    }
    list_services();
    start_clients();
    co_await keep_alive();
    co_return co_await teardown();
  }

 private:
  void log(const std::string& line) const {
    if (ctx_.callbacks.on_log) ctx_.callbacks.on_log(line);
  }

  // Reads until 20 bytes have arrived; false when the connection ends here.
  asio::awaitable<bool> greeting() {
    auto& r = *reader_;
    const auto deadline = Clock::now() + ctx_.timings.greeting_deadline;
    while (r.buffered() < kGreetingMinBytes && Clock::now() < deadline) {
      const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
      const bool cut_by_deadline = left < ctx_.timings.greeting_read;
      auto got =
          co_await r.read_some(kGreetingReadBytes, cut_by_deadline ? left : ctx_.timings.greeting_read);
      if (auto* n = std::get_if<std::size_t>(&got)) {
        if (*n == 0) {
          log(fmt::format("StageLinQ: device closed connection (got {} bytes)", r.buffered()));
          co_return false;
        }
        continue;
      }
      if (auto* e = std::get_if<StreamError>(&got)) {
        log(fmt::format("StageLinQ initial read error: {}", e->text));
        co_return false;
      }
      if (cut_by_deadline) break;
      log(fmt::format("StageLinQ initial read timeout (got {} bytes)", r.buffered()));
      if (r.buffered() == 0) co_return false;
      break;
    }
    const auto bytes = r.pending();
    if (bytes.size() < kGreetingMinBytes) {
      log(fmt::format("StageLinQ: only got {} bytes: {}", bytes.size(), hex_preview(bytes)));
      co_return false;
    }
    log(fmt::format("StageLinQ device initial: msg_id=0x{:X} {} bytes: {}", *rt::be32_at(bytes, 0),
                    bytes.size(), hex_preview(bytes.first(std::min(bytes.size(), kGreetingDumpBytes)))));
    // The greeting's whole messages play no part; a message it only began
    // stays buffered for the directory phase.
    r.consume(greeting_tail_offset(bytes));
    co_return true;
  }

  asio::awaitable<void> directory() {
    const auto deadline = Clock::now() + ctx_.timings.directory_deadline;
    for (;;) {
      if (Clock::now() > deadline) {
        log(fmt::format("StageLinQ directory: deadline reached, have {} services", services_.size()));
        co_return;
      }
      if (services_.size() >= kEnoughServices) co_return;
      auto m = co_await read_directory_message(*reader_, ctx_.timings.directory_read);
      if (auto* a = std::get_if<ServiceAnnouncement>(&m)) {
        log(fmt::format("StageLinQ service: {} on port {}", rt::escape_text(a->name), a->port));
        services_[a->name] = a->port;
      } else if (std::holds_alternative<TimestampMessage>(m)) {
        (void)co_await write_all(*stream_, build_timestamp_message(ctx_.token), ctx_.timings.write_timeout);
      } else if (std::holds_alternative<ServiceRequestMessage>(m)) {
        // The bridge offers no services.
      } else if (auto* u = std::get_if<UnknownMessage>(&m)) {
        log(fmt::format("StageLinQ directory: unknown msg_id=0x{:X}", u->id));
        co_return;
      } else if (std::holds_alternative<IdTimedOut>(m)) {
        log("StageLinQ directory: timeout waiting for services");
        co_return;
      } else if (auto* e = std::get_if<IdReadError>(&m)) {
        log(fmt::format("StageLinQ directory read error: {}", e->text));
        co_return;
      } else {
        co_return;  // the rest of a message failed, or a name was too long
      }
    }
  }

  void list_services() const {
    std::string list;
    for (const auto& [name, port] : services_) {
      if (!list.empty()) list += ", ";
      list += fmt::format("{}:{}", rt::escape_text(name), port);
    }
    log(fmt::format("StageLinQ: discovered {} services from {}: [{}]", services_.size(),
                    rt::escape_text(ctx_.device.software_name), list));
  }

  void start_clients() {
    const auto port_of = [&](std::string_view name) -> std::optional<std::uint16_t> {
      auto it = services_.find(std::string(name));
      if (it == services_.end()) return std::nullopt;
      return it->second;
    };
    if (auto p = port_of("StateMap"); p && ctx_.clients.statemap) {
      statemap_ = ctx_.clients.statemap(ctx_, *p);
      clients_.push_back(statemap_);
    }
    if (auto p = port_of("BeatInfo"); p && ctx_.clients.beatinfo)
      clients_.push_back(ctx_.clients.beatinfo(ctx_, *p));
    if (auto p = port_of("FileTransfer"); !p) {
      log("StageLinQ: WARNING \u2014 no FileTransfer service from device, waveforms unavailable");
    } else if (ctx_.clients.filetransfer) {
      // The connection's own queue: requests its StateMap client made
      // before this moment wait there too.
      clients_.push_back(ctx_.clients.filetransfer(ctx_, *p, ctx_.download_tx.subscribe()));
    }
  }

  // Ends when the observer stops or the device is gone: a write of ours fails
  // or times out (the answer to a device's timestamp too), or the device's
  // side of the stream ended. A device that left must not keep its decks.
  asio::awaitable<void> keep_alive() {
    const auto lost = [&] { log("StageLinQ directory connection lost"); };
    while (is_running(ctx_.running)) {
      co_await rt::sleep_for(ctx_.timings.keepalive_every);
      // Without StateMap the decks would go on streaming their last state. A
      // device that leaves closes both; a few rounds let the directory say so.
      if (statemap_ && statemap_.finished() && ++statemap_gone_rounds_ > kStateMapGraceRounds &&
          is_running(ctx_.running)) {
        log("StageLinQ StateMap ended, closing device connection");
        co_return;
      }
      if (co_await write_all(*stream_, build_timestamp_message(ctx_.token), ctx_.timings.write_timeout)) {
        co_return lost();
      }
      auto m = co_await read_directory_message(*reader_, ctx_.timings.keepalive_read);
      if (reader_->ended()) co_return lost();
      if (std::holds_alternative<TimestampMessage>(m) &&
          co_await write_all(*stream_, build_timestamp_message(ctx_.token), ctx_.timings.write_timeout)) {
        co_return lost();
      }
    }
  }

  asio::awaitable<Decks> teardown() {
    // Aborted clients end at their next suspension; waiting for them means no
    // client writes a deck after the decks are removed below. The wait is
    // bounded: a client held in blocking work must not keep a gone device's
    // decks (once removed, they are no longer its own to write).
    for (const auto& t : clients_) t.abort();
    const auto until = Clock::now() + ctx_.timings.client_end;
    for (const auto& t : clients_) {
      while (!t.finished() && Clock::now() < until) co_await rt::sleep_for(Millis(5));
    }
    const std::uint8_t base = ctx_.deck_base->load();
    if (base == 0) co_return Decks{};
    // A device that took the player number over owns these decks now: leave
    // them. The marks of the removed ones stay until the caller reported them.
    Decks removed;
    {
      auto st = ctx_.state->write();
      removed = remove_owned_decks(*st, base, ctx_.connection_id, ctx_.device.ip.to_string());
    }
    co_return removed;
  }

  DeviceContext ctx_;
  std::string where_;
  SharedStream stream_;
  std::optional<StreamReader> reader_;
  std::map<std::string, std::uint16_t> services_;
  std::vector<rt::Task> clients_;
  rt::Task statemap_;
  int statemap_gone_rounds_ = 0;
};

}  // namespace

std::size_t greeting_tail_offset(ByteSpan greeting) {
  std::size_t pos = 0;
  while (pos < greeting.size()) {
    const auto len = message_length(greeting.subspan(pos));
    if (!len) return pos;                                   // begun, length not known yet
    if (*len == 0) return greeting.size();                  // nothing we can follow
    if (!rt::fits(greeting.size(), pos, *len)) return pos;  // begun, not whole
    pos += *len;
  }
  return pos;
}

asio::awaitable<DirectoryRead> read_directory_message(StreamReader& reader, Millis timeout) {
  auto first = co_await reader.await_first(timeout);
  if (std::holds_alternative<TimedOut>(first)) co_return IdTimedOut{};
  if (auto* e = std::get_if<StreamError>(&first)) co_return IdReadError{e->text};
  auto id_part = co_await reader.fill(4, timeout);
  if (auto* e = std::get_if<StreamError>(&id_part)) co_return IdReadError{e->text};
  if (!std::holds_alternative<std::monostate>(id_part)) co_return IdTimedOut{};
  const std::uint32_t id = *rt::be32_at(reader.pending(), 0);

  auto whole = [&](std::size_t n) -> asio::awaitable<bool> {
    auto r = co_await reader.fill(n, timeout);
    co_return std::holds_alternative<std::monostate>(r);
  };
  switch (id) {
    case kMsgServiceAnnouncement: {
      if (!co_await whole(kAnnouncementHeadBytes)) co_return MessageRestFailed{};
      const std::uint32_t n = *rt::be32_at(reader.pending(), kAnnouncementHeadBytes - 4);
      if (n > kMaxServiceNameBytes) {
        reader.consume(kAnnouncementHeadBytes);
        co_return NameTooLong{};
      }
      const std::size_t total = kAnnouncementHeadBytes + n + 2;
      if (!co_await whole(total)) co_return MessageRestFailed{};
      const auto p = reader.pending();
      ServiceAnnouncement a{decode_utf16be_lossy(p.subspan(kAnnouncementHeadBytes, n)),
                            *rt::be16_at(p, kAnnouncementHeadBytes + n)};
      reader.consume(total);
      co_return a;
    }
    case kMsgTimestamp:
      if (!co_await whole(kTimestampBytes)) co_return MessageRestFailed{};
      reader.consume(kTimestampBytes);
      co_return TimestampMessage{};
    case kMsgServiceRequest:
      if (!co_await whole(kServiceRequestBytes)) co_return MessageRestFailed{};
      reader.consume(kServiceRequestBytes);
      co_return ServiceRequestMessage{};
    default:
      reader.consume(4);
      co_return UnknownMessage{id};
  }
}

asio::awaitable<std::vector<std::uint8_t>> handle_device_connection(DeviceContext ctx) {
  Connection c(std::move(ctx));
  co_return co_await c.run();
}

}  // namespace stagelinq
