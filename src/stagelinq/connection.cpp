#include "stagelinq/connection.h"

#include <fmt/format.h>

#include <algorithm>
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

    // Asked at once: a player speaks only when asked, or answers a request
    // within milliseconds; waiting for its first bytes would wait for its
    // first own timestamp, seconds away.
    if (auto e =
            co_await write_all(*stream_, build_service_request(ctx_.token), ctx_.timings.write_timeout)) {
      log(fmt::format("StageLinQ service request error: {}", *e));
      co_return Decks{};
    }
    log("StageLinQ: sent raw service announcements + request, waiting for device services...");
    if (!co_await greeting()) co_return Decks{};
    co_await directory();
    if (lost_ || ending()) co_return Decks{};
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
        // A device that closed before it read our request resets the
        // connection: it closed it all the same.
        if (e->reset) {
          log(fmt::format("StageLinQ: device closed connection (got {} bytes)", r.buffered()));
        } else {
          log(fmt::format("StageLinQ initial read error: {}", e->text));
        }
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
    // The greeting's messages are the directory's: a player may send its
    // services unasked, in the segment of its greeting. From the first that
    // is no directory message on, nothing can be followed.
    if (const auto framed = greeting_framed_length(bytes); framed < bytes.size()) {
      const Bytes keep(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(framed));
      r.consume(bytes.size());
      r.unread(keep);
    }
    co_return true;
  }

  // Ends once StateMap and BeatInfo are known and no announcement followed
  // for the settle time: a device announces what it has at once, three
  // services or six. FileTransfer is taken also when it comes later.
  asio::awaitable<void> directory() {
    const auto deadline = Clock::now() + ctx_.timings.directory_deadline;
    std::optional<Clock::time_point> settled_at;
    for (;;) {
      const auto now = Clock::now();
      if (now > deadline) {
        log(fmt::format("StageLinQ directory: deadline reached, have {} services", services_.size()));
        co_return;
      }
      if (services_.size() >= kEnoughServices) co_return;
      if (settled_at && now >= *settled_at) co_return;
      if (ending()) co_return;
      auto wait = ctx_.timings.directory_read;
      if (settled_at) wait = std::clamp(std::chrono::ceil<Millis>(*settled_at - now), Millis(1), wait);
      auto m = co_await read_directory_message(*reader_, wait);
      if (auto* a = std::get_if<ServiceAnnouncement>(&m)) {
        log(fmt::format("StageLinQ service: {} on port {}", rt::escape_text(a->name), a->port));
        services_[a->name] = a->port;
        if (services_.contains("StateMap") && services_.contains("BeatInfo"))
          settled_at = Clock::now() + ctx_.timings.directory_settle;
      } else if (settled_at && std::holds_alternative<IdTimedOut>(m)) {
        co_return;  // settled
      } else if (auto* t = std::get_if<TimestampMessage>(&m); t && !t->answer) {
        // A write that fails or times out leaves the stream broken or out of
        // step, in this phase as in any other.
        if (auto e = co_await write_all(*stream_, build_timestamp_message(ctx_.token),
                                        ctx_.timings.write_timeout)) {
          lost(*e);
          co_return;
        }
      } else if (std::holds_alternative<TimestampMessage>(m) ||
                 std::holds_alternative<ServiceRequestMessage>(m)) {
        // An answer to our timestamp; a request: the bridge offers no services.
      } else if (auto* u = std::get_if<UnknownMessage>(&m)) {
        log(fmt::format("StageLinQ directory: unknown msg_id=0x{:X}", u->id));
        co_return;
      } else if (std::holds_alternative<IdTimedOut>(m)) {
        log("StageLinQ directory: timeout waiting for services");
        co_return;
      } else if (auto* e = std::get_if<IdReadError>(&m)) {
        log(fmt::format("StageLinQ directory read error: {}", e->text));
        // A stream that ended (reset, closed) is lost here as in the
        // keep-alive: no client starts on a device that is gone.
        if (reader_->ended()) lost(e->text);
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
    if (auto p = port_of("BeatInfo"); p && ctx_.clients.beatinfo) services_started_.push_back(beatinfo(*p));
    if (auto p = port_of("FileTransfer"); !p) {
      log("StageLinQ: WARNING \u2014 no FileTransfer service from device, waveforms unavailable");
    } else if (ctx_.clients.filetransfer) {
      services_started_.push_back(
          Service{.name = "FileTransfer", .port = *p, .cap = ctx_.timings.admission.backoff_cap});
    }
    for (auto& s : services_started_) start(s);
  }

  // A service client that the connection starts again when it ends while
  // the device is still connected: without BeatInfo the decks would stream
  // a frozen position, without FileTransfer no waveform would come.
  struct Service {
    std::string name;
    std::uint16_t port = 0;
    std::size_t task = 0;  // index in clients_
    std::shared_ptr<std::atomic<bool>> reached{};
    std::uint32_t failures = 0;  // ends in a row without a lasting run
    Clock::time_point started_at{};
    std::optional<Clock::time_point> restart_at{};
    Millis cap{};  // the longest wait before it starts again, and a lasting run
  };

  // Without BeatInfo the decks have no playhead: it is tried again at least
  // every beatinfo_retry_cap, so that it is back soon after its service answers.
  Service beatinfo(std::uint16_t port) const {
    return Service{.name = "BeatInfo",
                   .port = port,
                   .cap = std::min(ctx_.timings.admission.backoff_cap, ctx_.timings.beatinfo_retry_cap)};
  }

  // A service the device offers after its first answer: BeatInfo or
  // FileTransfer is started then, and a port that moved is the one the next
  // start uses. Nothing else is kept: a device that announces names without
  // end grows nothing.
  void offered(const std::string& name, std::uint16_t port) {
    const bool beat = name == "BeatInfo" && ctx_.clients.beatinfo;
    const bool files = name == "FileTransfer" && ctx_.clients.filetransfer;
    if (!beat && !files) return;
    services_[name] = port;
    const auto known = std::find_if(services_started_.begin(), services_started_.end(),
                                    [&](const Service& s) { return s.name == name; });
    if (known != services_started_.end()) {
      known->port = port;
      return;
    }
    log(fmt::format("StageLinQ service: {} on port {}", rt::escape_text(name), port));
    services_started_.push_back(
        beat ? beatinfo(port)
             : Service{.name = "FileTransfer", .port = port, .cap = ctx_.timings.admission.backoff_cap});
    start(services_started_.back());
  }

  void start(Service& s) {
    DeviceContext c = ctx_;
    s.reached = std::make_shared<std::atomic<bool>>(false);
    s.started_at = Clock::now();
    c.client_reached = s.reached;
    rt::Task t = s.name == "BeatInfo" ? ctx_.clients.beatinfo(c, s.port)
                                      // The connection's own queue: requests made before this moment,
                                      // or while a restarted client was down, wait there too.
                                      : ctx_.clients.filetransfer(c, s.port, ctx_.download_tx.subscribe());
    if (s.restart_at) {
      clients_[s.task] = std::move(t);
    } else {
      s.task = clients_.size();
      clients_.push_back(std::move(t));
    }
    s.restart_at.reset();
  }

  // One look per keep-alive round: a client that ended is started again
  // after the back-off of a failed connect (1, 2, 4 ... s), counted afresh
  // after a lasting run.
  void restart_ended_clients() {
    for (auto& s : services_started_) {
      if (!clients_[s.task].finished()) continue;
      const auto now = Clock::now();
      if (!s.restart_at) {
        // A client that reached its service and then served for as long as
        // the longest pause starts again soon; one that keeps failing, or that
        // a device keeps accepting and dropping, waits longer each time.
        const bool lasted = s.reached->load() && now - s.started_at >= s.cap;
        s.failures = lasted ? 1 : s.failures + 1;
        const auto wait =
            ctx_.timings.admission.backoff_unit * (1u << std::min<std::uint32_t>(s.failures - 1, 5));
        const auto pause = std::min<Millis>(wait, s.cap);
        log(fmt::format("StageLinQ {} ended, starting it again in {} ms", s.name, pause.count()));
        s.restart_at = now + pause;
        continue;
      }
      if (now >= *s.restart_at) start(s);
    }
  }

  // Ends when the observer stops or the device is gone: a write of ours fails
  // or times out (the answer to a device's timestamp too), the device's side
  // of the stream ended, or the discovery run says the device stopped
  // announcing itself or came back on another address. A device that left
  // must not keep its decks.
  asio::awaitable<void> keep_alive() {
    while (is_running(ctx_.running)) {
      co_await rt::sleep_for(ctx_.timings.keepalive_every);
      if (!is_running(ctx_.running)) co_return;
      if (ending()) co_return;
      // Without StateMap the decks would go on streaming their last state. A
      // device that leaves closes both; a few rounds let the directory say so.
      if (statemap_ && statemap_.finished() && ++statemap_gone_rounds_ > kStateMapGraceRounds) {
        log("StageLinQ StateMap ended, closing device connection");
        co_return;
      }
      restart_ended_clients();
      if (auto e =
              co_await write_all(*stream_, build_timestamp_message(ctx_.token), ctx_.timings.write_timeout)) {
        co_return lost(*e);
      }
      auto m = co_await read_directory_message(*reader_, ctx_.timings.keepalive_read);
      if (reader_->ended()) {
        const auto* e = std::get_if<IdReadError>(&m);
        co_return lost(e ? e->text : std::string("end of stream"));
      }
      if (auto* t = std::get_if<TimestampMessage>(&m); t && !t->answer) {
        if (auto e = co_await write_all(*stream_, build_timestamp_message(ctx_.token),
                                        ctx_.timings.write_timeout)) {
          co_return lost(*e);
        }
      } else if (const auto* a = std::get_if<ServiceAnnouncement>(&m)) {
        offered(a->name, a->port);
      }
    }
  }

  void lost(const std::string& why) {
    lost_ = true;
    log(fmt::format("StageLinQ directory connection lost: {}", why));
  }

  // True, with the one line that says why, once the discovery run asked this
  // connection to end.
  bool ending() {
    if (!ctx_.end) return false;
    const auto why = ctx_.end->why();
    if (why == EndSignal::Why::None) return false;
    if (!end_logged_) {
      end_logged_ = true;
      if (why == EndSignal::Why::Silent) {
        log(
            fmt::format("StageLinQ device at {} neither announced itself nor streamed for over {} ms, "
                        "closing its connection",
                        where_, ctx_.timings.admission.expire_after.count()));
      } else {
        log(fmt::format("StageLinQ device at {} now announces itself from {}, closing the old connection",
                        where_, ctx_.end->moved_to().to_string()));
      }
    }
    return true;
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
  std::vector<Service> services_started_;
  bool lost_ = false;
  bool end_logged_ = false;
};

}  // namespace

std::size_t greeting_framed_length(ByteSpan greeting) {
  std::size_t pos = 0;
  while (pos < greeting.size()) {
    const auto len = message_length(greeting.subspan(pos));
    if (!len) return greeting.size();                                   // begun, length not known yet
    if (*len == 0) return pos;                                          // nothing we can follow
    if (!rt::fits(greeting.size(), pos, *len)) return greeting.size();  // begun, not whole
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
    case kMsgTimestamp: {
      if (!co_await whole(kTimestampBytes)) co_return MessageRestFailed{};
      const auto second = reader.pending().subspan(4 + std::tuple_size_v<Token>, std::tuple_size_v<Token>);
      const TimestampMessage t{
          .answer = std::any_of(second.begin(), second.end(), [](std::uint8_t b) { return b != 0; })};
      reader.consume(kTimestampBytes);
      co_return t;
    }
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
