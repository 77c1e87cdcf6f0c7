#include "stagelinq/filetransfer.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "rt/escape.h"
#include "rt/limits.h"
#include "rt/pause_mark.h"
#include "rt/task.h"
#include "stagelinq/sockets.h"

namespace stagelinq {

namespace {

using Clock = std::chrono::steady_clock;

// Tries again of a request whose download failed in a way worth another try.
constexpr int kDownloadRetries = 3;

constexpr std::array<std::string_view, 2> kDatabasePaths = {"/Engine Library/Database2/m.db",
                                                            "/Engine Library/m.db"};

std::string debug_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += rt::debug_quoted(names[i]);
  }
  return out + "]";
}

std::unexpected<DownloadError> lost(std::string text) {
  return std::unexpected(DownloadError{std::move(text), true});
}
std::unexpected<DownloadError> refused(std::string text) {
  return std::unexpected(DownloadError{std::move(text), false});
}

enum class Opened { Ok, Failed };

}  // namespace

ChunkAssembler::ChunkAssembler(std::uint32_t file_size)
    : size_(file_size),
      have_((std::size_t{file_size} + kFtChunkBytes - 1) / kFtChunkBytes, false),
      buffer_(file_size) {}

std::expected<ChunkAssembler, std::string> ChunkAssembler::create(std::uint32_t file_size) {
  if (file_size > rt::kMaxAudioFileBytes)
    return std::unexpected(fmt::format("file too large: {} bytes", file_size));
  return ChunkAssembler(file_size);
}

ChunkAssembler::Fit ChunkAssembler::fit(const Chunk& chunk) const {
  if (chunk.offset >= size_) return Fit::PastTheEnd;
  if (chunk.offset % kFtChunkBytes != 0) return Fit::Misfit;
  const std::size_t place = std::min<std::size_t>(kFtChunkBytes, size_ - chunk.offset);
  // Only the last chunk may reach past the end (a device padding it to a
  // whole chunk); a shorter one, or a longer one before it, is another file's.
  const bool last = chunk.offset / kFtChunkBytes + 1 == have_.size();
  return chunk.chunk_size == place || (last && chunk.chunk_size > place) ? Fit::Part : Fit::Misfit;
}

bool ChunkAssembler::add(const Chunk& chunk) {
  if (chunk.offset % kFtChunkBytes != 0 || chunk.offset >= size_) return false;
  const std::size_t index = chunk.offset / kFtChunkBytes;
  if (have_[index]) return false;
  const std::size_t expected = std::min<std::size_t>(kFtChunkBytes, size_ - chunk.offset);
  const std::size_t carried = std::min<std::size_t>(chunk.chunk_size, chunk.data.size());
  if (carried < expected) return false;
  have_[index] = true;
  ++received_;
  if (chunk.offset != buffer_.size()) {
    waiting_.emplace(index,
                     Bytes(chunk.data.begin(), chunk.data.begin() + static_cast<std::ptrdiff_t>(expected)));
    waiting_bytes_ += expected;
    return true;
  }
  append(chunk.data.data(), expected);
  // The gap closed: the chunks that waited behind it join the buffer.
  for (auto it = waiting_.begin(); it != waiting_.end() && it->first * kFtChunkBytes == buffer_.size();) {
    append(it->second.data(), it->second.size());
    waiting_bytes_ -= it->second.size();
    it = waiting_.erase(it);
  }
  return true;
}

void ChunkAssembler::append(const std::uint8_t* data, std::size_t n) { buffer_.append({data, n}); }

std::size_t ChunkAssembler::held_bytes() const { return buffer_.size() + waiting_bytes_; }

namespace {

// A stream error that is the device's doing (a stall inside a frame, a frame
// over the limit) rather than the connection failing.
bool device_fault(const StreamError& e) {
  return e.text.ends_with("stalled mid-message") || e.text.starts_with("frame too large");
}

std::unexpected<DownloadError> broken(std::string text) {
  return std::unexpected(DownloadError{std::move(text), true, true});
}
std::unexpected<DownloadError> read_failed(const StreamError& e, std::string text) {
  return std::unexpected(DownloadError{std::move(text), true, !device_fault(e)});
}

Millis left_until(Clock::time_point t) { return std::chrono::duration_cast<Millis>(t - Clock::now()); }
Millis left_until(rt::Instant t, const rt::Clock& clock) {
  return std::chrono::duration_cast<Millis>(t - clock.now());
}

// The lease of a file grows this much at a time.
constexpr std::size_t kLeaseStep = 256 * 1024;

// What a download knows of the bridge's own pauses (see FtClocks): the
// watermark, and what it found from its own steps. A step waits for the
// device at most as long as it allows; one that took longer on the boot
// clock, beyond the one pause threshold, held a pause of the bridge.
class Pauses {
 public:
  explicit Pauses(FtClocks clocks) : clocks_(std::move(clocks)) { restart(); }
  // When the last pause ended, as an instant of the download's clock.
  rt::Instant end() const { return clocks_.pause_end ? std::max(found_, clocks_.pause_end()) : found_; }
  // At the top of each step, after the step's own reading of the clock.
  void step() {
    const auto now = clocks_.boot->now();
    if (now - last_ > allowed_ + rt::kPauseAfter) found_ = clocks_.clock->now();
    last_ = now;
    allowed_ = {};
  }
  // The step may wait this much longer for the device.
  void allow(Millis d) { allowed_ += d; }
  // A wait that is the bridge's own (for room in the budget) ends: the next step counts from now.
  void restart() {
    last_ = clocks_.boot->now();
    allowed_ = {};
  }

 private:
  FtClocks clocks_;
  rt::Instant found_{};
  rt::Instant last_{};
  rt::Duration allowed_{};
};

// The next frame, or TimedOut when none began within `wait`: a download polls
// so that its limits are judged on its own clock, after any pause. A frame
// once begun has `rest` for the rest of it.
asio::awaitable<std::variant<ByteSpan, TimedOut, StreamError>> poll_frame(StreamReader& reader,
                                                                          Pauses& pauses, Millis wait,
                                                                          Millis rest) {
  pauses.allow(wait);
  auto first = co_await reader.await_first(wait);
  if (std::holds_alternative<TimedOut>(first)) co_return TimedOut{};
  if (auto* e = std::get_if<StreamError>(&first)) co_return StreamError{"read frame length: " + e->text};
  pauses.allow(rest);
  co_return co_await read_frame(reader, rest);
}

// A line a device can cause without end: at most a burst of each kind per period.
void limited_line(FtConnection& conn, const FtLog& log, std::string_view kind, const std::string& text) {
  if (!log) return;
  if (auto left_out = conn.lines->admit(kind, "")) log(text + rt::suppressed_suffix(*left_out));
}

}  // namespace

std::shared_ptr<rt::LogRateLimiter> make_ft_line_limiter() {
  return std::make_shared<rt::LogRateLimiter>(rt::steady_clock(), rt::LogRateLimiter::kDefaultPeriod,
                                              rt::LogRateLimiter::kDefaultMaxKeys, kFtLineBurst);
}

bool FtConnection::repeats_recent(const TransferId& id) const {
  return std::any_of(recent_answers.begin(), recent_answers.end(),
                     [&](const TransferId& a) { return a.txid == id.txid && a.file_size == id.file_size; });
}

void FtConnection::take(const TransferId& id) {
  // A missing file's answer may carry the id 0 every time: it names no transfer.
  if (id.txid == 0 && id.file_size == 0) return;
  recent_answers.push_back(id);
  if (recent_answers.size() > kRecentAnswers) recent_answers.pop_front();
}

asio::awaitable<std::expected<rt::GrowBuffer, DownloadError>> ft_download_file(
    FtConnection& conn, std::string_view path, const FtLog& log, const Timings& timings, FtClocks clocks,
    rt::ByteBudget::Lease* lease, FtPartial* partial) {
  // Held by value: a reference kept across a suspension is not safe with g++ 12.
  const std::shared_ptr<const rt::Clock> clock = clocks.clock;
  Pauses pauses(clocks);
  const auto started = clock->now();
  pauses.allow(kWriteTimeout);
  if (auto e = co_await write_frame(*conn.stream, build_ft_request_transfer_id(path))) {
    co_return broken(fmt::format("write: {}", *e));
  }
  TransferId id;
  // An answer alike to a recent transfer's: its late echo, or this request's
  // own from a device that numbers its transfers alike.
  std::optional<TransferId> repeat;
  for (;;) {
    // Read before the step looks for a pause, so that a pause in between is found.
    const auto now = clock->now();
    pauses.step();
    // Frames passed over are no progress: the limit runs from the request.
    const auto left =
        std::chrono::duration_cast<Millis>(std::max(started, pauses.end()) + timings.ft_transfer_id - now);
    // A transfer id may still come for this request: only a new connection is clean.
    if (left <= Millis(0)) co_return lost("transfer ID timeout");
    auto frame = co_await poll_frame(conn.reader, pauses, std::min(left, timings.ft_poll), left);
    if (std::holds_alternative<TimedOut>(frame)) continue;  // the limit decides above
    if (auto* e = std::get_if<StreamError>(&frame))
      co_return read_failed(*e, fmt::format("read: {}", e->text));
    auto r = parse_ft_frame(std::get<ByteSpan>(frame));
    if (auto* t = std::get_if<TransferId>(&r)) {
      if (!conn.repeats_recent(*t)) {
        id = *t;
        break;
      }
      if (!repeat) {
        // The device answers in order: an answer before the one to the
        // sources request is this request's, and the repeat was an echo.
        pauses.allow(kWriteTimeout);
        if (auto e = co_await write_frame(*conn.stream, build_ft_request_sources()))
          co_return broken(fmt::format("write: {}", *e));
        ++conn.sources_owed;
        repeat = *t;
        continue;
      }
      limited_line(conn, log, "stale id",
                   fmt::format("StageLinQ FT: skipped {}, the id of an earlier transfer", describe(r)));
      continue;
    }
    if (std::holds_alternative<SourceLocations>(r) && conn.sources_owed > 0) {
      // Nothing else came before the answer to the last one asked: the
      // device gave this transfer an earlier one's id and size.
      if (--conn.sources_owed == 0 && repeat) {
        id = *repeat;
        break;
      }
      continue;
    }
    if (std::holds_alternative<Disconnect>(r)) co_return refused("disconnected");
    if (std::holds_alternative<Timecode>(r) || std::holds_alternative<EndOfMessage>(r)) continue;
    limited_line(conn, log, "unexpected",
                 fmt::format("StageLinQ FT unexpected during transfer ID: {}", describe(r)));
  }
  conn.take(id);
  if (id.file_size == 0) co_return rt::GrowBuffer{};
  std::expected<ChunkAssembler, std::string> file = std::unexpected(std::string());
  // What an earlier try of this path received, when the device announces
  // the same file again; else it is of no use any more.
  if (partial && partial->file && partial->path == path && partial->file->file_size() == id.file_size) {
    file = std::move(*partial->file);
  } else {
    file = ChunkAssembler::create(id.file_size);
  }
  if (partial) partial->file.reset();
  if (!file) co_return refused(file.error());
  const std::uint32_t chunks = file->chunk_count();
  const std::uint32_t first = file->next_missing();
  limited_line(conn, log, "transfer",
               first == 0 ? fmt::format("StageLinQ FT: {} size={} txid={} chunks={}", rt::escape_text(path),
                                        id.file_size, id.txid, chunks)
                          : fmt::format("StageLinQ FT: {} size={} txid={} chunks={} from chunk {}",
                                        rt::escape_text(path), id.file_size, id.txid, chunks, first));
  // A try again goes on from what this one received, unless the file was not
  // the one asked for.
  const auto keep = [&](std::unexpected<DownloadError> e) {
    if (partial) {
      partial->path = std::string(path);
      partial->file = std::move(*file);
    }
    return e;
  };
  if (auto e = co_await write_frame(*conn.stream, build_ft_request_chunks(id.txid, first, chunks - 1))) {
    co_return keep(broken(fmt::format("write chunks: {}", *e)));
  }
  // Only a new chunk restarts the chunk limit: a chunk sent again is traffic,
  // not progress. The limit also counts from the end of a later pause of the
  // bridge, and a wait for room in the budget does not count. There is no
  // limit on the whole transfer: a slow device's large file takes as long as
  // its chunks keep coming.
  rt::Instant progress_at = clock->now();
  const bool counted = lease && *lease;
  std::size_t leased = counted ? lease->held() : 0;
  pauses.allow(kWriteTimeout);
  while (!file->complete()) {
    const auto now = clock->now();
    pauses.step();
    progress_at = std::max(progress_at, pauses.end());
    const auto left = std::chrono::duration_cast<Millis>(progress_at + timings.ft_chunk - now);
    if (left <= Millis(0)) co_return keep(lost("chunk timeout"));
    const std::size_t next = std::min<std::size_t>(file->held_bytes() + kFtChunkBytes, id.file_size);
    if (counted && next > leased) {
      const std::size_t target =
          std::min<std::size_t>(id.file_size, (next + kLeaseStep - 1) / kLeaseStep * kLeaseStep);
      if (!lease->try_grow_to(target)) {
        // The device waits on its own socket meanwhile.
        const auto waited_from = clock->now();
        while (!co_await lease->grow_to(target, timings.ft_poll)) {
        }
        progress_at += clock->now() - waited_from;
        pauses.restart();
      }
      leased = target;
      continue;
    }
    auto frame = co_await poll_frame(conn.reader, pauses, std::min(left, timings.ft_poll), left);
    if (std::holds_alternative<TimedOut>(frame)) continue;  // the limits decide above
    if (auto* e = std::get_if<StreamError>(&frame))
      co_return keep(read_failed(*e, fmt::format("chunk read: {}", e->text)));
    auto r = parse_ft_frame(std::get<ByteSpan>(frame));
    if (std::holds_alternative<Disconnect>(r)) co_return keep(lost("disconnected during transfer"));
    if (auto* c = std::get_if<Chunk>(&r)) {
      const auto fit = file->fit(*c);
      if (fit == ChunkAssembler::Fit::Misfit) {
        co_return broken(
            fmt::format("chunk does not fit the file: offset {} size {}", c->offset, c->chunk_size));
      }
      if (fit == ChunkAssembler::Fit::PastTheEnd) {
        limited_line(conn, log, "unexpected in transfer",
                     fmt::format("StageLinQ FT: skipped {} during a transfer", describe(r)));
        continue;
      }
      if (file->add(*c)) progress_at = clock->now();
      continue;
    }
    if (std::holds_alternative<Timecode>(r) || std::holds_alternative<EndOfMessage>(r)) continue;
    if (std::holds_alternative<SourceLocations>(r) && conn.sources_owed > 0) {
      --conn.sources_owed;
      continue;
    }
    limited_line(conn, log, "unexpected in transfer",
                 fmt::format("StageLinQ FT: skipped {} during a transfer", describe(r)));
  }
  (void)co_await write_frame(*conn.stream, build_ft_signal_complete());
  co_return file->take();
}

asio::awaitable<std::expected<rt::GrowBuffer, DownloadError>> ft_download_file(FtConnection& conn,
                                                                               std::string_view path,
                                                                               const FtLog& log,
                                                                               const Timings& timings) {
  return ft_download_file(conn, path, log, timings, FtClocks{}, nullptr);
}

std::vector<std::string> candidate_paths(std::string_view path, const std::vector<std::string>& sources,
                                         std::string_view play_status) {
  std::vector<std::string> out;
  const auto add = [&](std::string c) {
    if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(std::move(c));
  };
  add(std::string(path));
  constexpr std::string_view kMedia = "/media/";
  if (path.starts_with(kMedia)) {
    const auto rest = path.substr(kMedia.size());
    const auto slash = rest.find('/');
    if (slash != std::string_view::npos) {
      const auto volume = rest.substr(0, slash);
      const auto remainder = rest.substr(slash);
      for (const auto& s : sources) {
        if (std::string_view(s).starts_with(volume)) add(fmt::format("/{}{}", s, remainder));
      }
    }
  }
  for (const auto& s : sources) {
    if (!path.starts_with(fmt::format("/{}/", s))) add(fmt::format("/{}{}", s, path));
  }
  if (play_status.starts_with("net://")) add(std::string(play_status));
  return out;
}

namespace {

class FileTransferClient {
 public:
  FileTransferClient(DeviceContext ctx, std::uint16_t port, DownloadReceiver requests)
      : ctx_(std::move(ctx)), port_(port), requests_(std::move(requests)) {
    if (ctx_.callbacks.on_log) log_ = ctx_.callbacks.on_log;
  }

  asio::awaitable<void> run() {
    bool first = true;
    while (is_running(ctx_.running)) {
      if (!first) {
        co_await rt::sleep_for(ctx_.timings.ft_reconnect);
        if (!is_running(ctx_.running)) co_return;
      }
      const bool was_first = first;
      first = false;
      if (co_await open() != Opened::Ok) {
        if (was_first) co_return;
        continue;
      }
      if (!database_done_) {
        database_done_ = true;
        if (!co_await fetch_database()) continue;
      }
      log(fmt::format("StageLinQ FileTransfer: ready for audio downloads (sources: {})",
                      debug_list(sources_)));
      const auto served = co_await serve_requests();
      if (!served) co_return;  // stopped, or the channel closed
    }
  }

 private:
  void log(const std::string& line) const {
    if (log_) log_(line);
  }
  // A line that every request served writes: a flood of paths must not
  // become a flood of lines.
  void request_line(const std::string& line) const {
    if (!log_) return;
    if (auto left_out = lines_->admit("request", "")) log_(line + rt::suppressed_suffix(*left_out));
  }

  asio::awaitable<Opened> open() {
    conn_.reset();
    sources_.clear();
    auto stream = co_await tcp_connect_bound(ctx_.interface_ip, Tcp::endpoint(ctx_.device.ip, port_),
                                             ctx_.timings.connect_timeout);
    if (!stream) {
      log(fmt::format("StageLinQ FileTransfer connect error: {}", stream.error()));
      co_return Opened::Failed;
    }
    std::error_code ec;
    const std::uint16_t local_port = (*stream)->local_endpoint(ec).port();
    if (co_await write_all(**stream,
                           build_service_announcement(ctx_.token, "FileTransfer", ec ? 0 : local_port)))
      co_return Opened::Failed;
    log(fmt::format("StageLinQ FileTransfer connected to {}:{}", ctx_.device.ip.to_string(), port_));
    conn_.emplace(FtConnection{*stream, StreamReader(*stream)});
    conn_->lines = lines_;
    if (auto e = co_await write_frame(*conn_->stream, build_ft_request_sources())) {
      log(fmt::format("StageLinQ FileTransfer sources request error: {}", *e));
      co_return Opened::Failed;
    }
    if (!co_await first_wait()) co_return Opened::Failed;
    if (sources_.empty()) {
      log("StageLinQ FileTransfer: no sources on first try, retrying...");
      co_await rt::sleep_for(ctx_.timings.ft_sources_retry);
      if (!co_await write_frame(*conn_->stream, build_ft_request_sources())) co_await retry_wait();
    }
    if (sources_.empty()) log("StageLinQ FileTransfer: still no sources after retry");
    co_return Opened::Ok;
  }

  // False on a read error.
  asio::awaitable<bool> first_wait() {
    const auto deadline = Clock::now() + ctx_.timings.ft_sources_deadline;
    while (Clock::now() < deadline) {
      auto frame = co_await read_frame(conn_->reader, ctx_.timings.ft_sources_read);
      if (std::holds_alternative<TimedOut>(frame)) co_return true;
      if (auto* e = std::get_if<StreamError>(&frame)) {
        log(fmt::format("StageLinQ FileTransfer read error: {}", e->text));
        co_return false;
      }
      auto r = parse_ft_frame(std::get<ByteSpan>(frame));
      if (auto* s = std::get_if<SourceLocations>(&r)) {
        sources_ = s->names;
        log(fmt::format("StageLinQ sources: {}", debug_list(sources_)));
        co_return true;
      }
      if (std::holds_alternative<Timecode>(r) || std::holds_alternative<EndOfMessage>(r)) continue;
      if (auto left_out = lines_->admit("unexpected", ""))
        log(fmt::format("StageLinQ FT unexpected: {}{}", describe(r), rt::suppressed_suffix(*left_out)));
    }
    co_return true;
  }

  asio::awaitable<void> retry_wait() {
    const auto deadline = Clock::now() + ctx_.timings.ft_sources_deadline;
    while (Clock::now() < deadline) {
      auto frame = co_await read_frame(conn_->reader, ctx_.timings.ft_sources_read);
      if (!std::holds_alternative<ByteSpan>(frame)) co_return;
      auto r = parse_ft_frame(std::get<ByteSpan>(frame));
      if (auto* s = std::get_if<SourceLocations>(&r); s && !s->names.empty()) {
        sources_ = s->names;
        log(fmt::format("StageLinQ sources (retry): {}", debug_list(sources_)));
        co_return;
      }
    }
  }

  // Fetched once per client and dropped at once: nothing reads it. False
  // when the connection must be opened again.
  asio::awaitable<bool> fetch_database() {
    for (const auto& s : sources_) {
      for (const auto db : kDatabasePaths) {
        const auto path = fmt::format("/{}{}", s, db);
        log(fmt::format("StageLinQ: trying database at {}", rt::escape_text(path)));
        // Dropped at once, but held meanwhile like any file.
        auto lease =
            ctx_.callbacks.download_lease ? ctx_.callbacks.download_lease() : rt::ByteBudget::Lease{};
        auto got = co_await ft_download_file(*conn_, path, log_, ctx_.timings, ctx_.ft_clocks, &lease);
        if (!got) {
          log(fmt::format("StageLinQ: database {} error: {}", rt::escape_text(path), got.error().text));
          if (got.error().connection_lost) co_return false;
          continue;
        }
        if (got->empty()) continue;
        log(fmt::format("StageLinQ: downloaded database {} ({} bytes)", rt::escape_text(path), got->size()));
        co_return true;
      }
    }
    co_return true;
  }

  // True when the connection must be opened again, false when the client ends.
  asio::awaitable<bool> serve_requests() {
    while (is_running(ctx_.running)) {
      if (!held_.empty() && !sources_.empty()) {
        // Served in the order the decks asked; each one is checked again.
        auto held = std::exchange(held_, {});
        for (auto it = held.begin(); it != held.end(); ++it) {
          if (co_await serve(*it)) {
            // The connection went down under this one: those after it wait for the next.
            held_.assign(std::next(it), held.end());
            co_return true;
          }
        }
        continue;
      }
      if (!held_.empty() && Clock::now() >= sources_due_) {
        if (co_await ask_sources_again() == Asked::Lost) co_return true;
        continue;
      }
      // New requests go before the tries again of those that had their turn.
      if (auto r = requests_.try_receive()) {
        if (co_await serve(*r)) co_return true;
        continue;
      }
      if (auto again = take_due_retry()) {
        if (co_await serve(*again)) co_return true;
        continue;
      }
      auto wait = ctx_.timings.ft_request_wait;
      if (!held_.empty()) wait = std::clamp(left_until(sources_due_), Millis(0), wait);
      if (const auto due = next_retry_due())
        wait = std::clamp(left_until(*due, *ctx_.ft_clocks.clock), Millis(0), wait);
      auto r = co_await requests_.receive(wait);
      if (!r) {
        if (r.error().kind == rt::BroadcastError::Kind::Closed) co_return false;
        continue;
      }
      if (co_await serve(*r)) co_return true;
    }
    co_return false;
  }

  // A request while the device named no source (a medium put in after the
  // service opened, as at doors open): it waits, and the device is asked
  // again at once, then after a pause that doubles up to a limit while
  // requests wait. Only the newest request of a deck waits.
  void hold(const FileDownloadRequest& req) {
    if (held_.empty()) sources_due_ = Clock::now();
    const auto it = std::find_if(held_.begin(), held_.end(),
                                 [&](const FileDownloadRequest& h) { return h.deck == req.deck; });
    if (it != held_.end()) {
      *it = req;
    } else if (held_.size() < kMaxQueuedDecks) {
      held_.push_back(req);
    }
  }

  enum class Asked { Answered, Silent, Lost };
  asio::awaitable<Asked> ask_sources_again() {
    if (co_await write_frame(*conn_->stream, build_ft_request_sources())) co_return Asked::Lost;
    Asked asked = Asked::Silent;
    const auto deadline = Clock::now() + ctx_.timings.ft_sources_deadline;
    while (asked == Asked::Silent && Clock::now() < deadline) {
      auto frame = co_await read_frame(conn_->reader, ctx_.timings.ft_sources_read);
      if (std::holds_alternative<TimedOut>(frame)) break;
      if (std::holds_alternative<StreamError>(frame)) co_return Asked::Lost;
      auto r = parse_ft_frame(std::get<ByteSpan>(frame));
      if (auto* s = std::get_if<SourceLocations>(&r)) {
        sources_ = s->names;
        asked = Asked::Answered;
      }
    }
    if (!sources_.empty()) {
      log(fmt::format("StageLinQ sources (retry): {}", debug_list(sources_)));
      sources_backoff_ = Millis(0);
      co_return asked;
    }
    sources_backoff_ = sources_backoff_ == Millis(0)
                           ? ctx_.timings.ft_sources_retry
                           : std::min(2 * sources_backoff_, ctx_.timings.ft_sources_backoff_cap);
    sources_due_ = Clock::now() + sources_backoff_;
    log(fmt::format("StageLinQ FileTransfer: still no sources, asking again in {} ms",
                    sources_backoff_.count()));
    co_return asked;
  }

  enum class Hold { Yes, NotOwned, OtherTrack };
  // Whether this connection owns the deck and the deck still holds the path.
  Hold holds(const FileDownloadRequest& req, std::string* play_status = nullptr,
             std::string* title = nullptr) const {
    auto st = ctx_.state->read();
    if (!owns_deck(*st, req.deck, ctx_.connection_id)) return Hold::NotOwned;
    const auto it = st->decks.find(req.deck);
    if (it == st->decks.end() || strip_net_prefix(it->second.play_status) != req.path)
      return Hold::OtherTrack;
    if (play_status) *play_status = it->second.play_status;
    if (title) *title = it->second.title.empty() ? req.title : it->second.title;
    return Hold::Yes;
  }

  // True when the connection was lost while serving.
  asio::awaitable<bool> serve(const FileDownloadRequest& req) {
    // A connection serves only the decks it owns, from its own device.
    std::string play_status;
    const auto held = holds(req, &play_status);
    if (held != Hold::Yes) {
      if (const auto it = partial_.find(req.deck); it != partial_.end() && it->second.request == req.path)
        partial_.erase(it);
    }
    if (held == Hold::NotOwned) co_return false;
    // A retry, or a request that waited, for a track the deck no longer has.
    if (held == Hold::OtherTrack) co_return false;
    // A try again of the deck's older track is moot.
    if (const auto it = due_.find(req.deck); it != due_.end() && it->second.req.path != req.path)
      due_.erase(it);
    if (const auto it = partial_.find(req.deck); it != partial_.end() && it->second.request != req.path)
      partial_.erase(it);
    // Keyed by path: a new title on the old path is no new file.
    if (const auto it = fetched_.find(req.deck); it != fetched_.end() && it->second == req.path)
      co_return false;
    if (sources_.empty()) {
      hold(req);
      co_return false;
    }
    request_line(fmt::format("StageLinQ FT: downloading audio for deck {} path={}", req.deck,
                             rt::escape_text(req.path)));
    std::optional<rt::GrowBuffer> bytes;
    rt::ByteBudget::Lease lease;
    bool connection_lost = false;
    std::string why = "not found";
    for (const auto& candidate : candidate_paths(req.path, sources_, play_status)) {
      request_line(fmt::format("StageLinQ FT: trying {}", rt::escape_text(candidate)));
      // What an earlier try of this path received goes on with its lease.
      FtPartial part;
      if (const auto it = partial_.find(req.deck);
          it != partial_.end() && it->second.part.path == candidate) {
        part = std::move(it->second.part);
        partial_.erase(it);
      }
      // The file's bytes count on the bridge's download budget from its first chunk.
      if (part.file) {
        lease = std::move(part.lease);
      } else {
        lease = ctx_.callbacks.download_lease ? ctx_.callbacks.download_lease() : rt::ByteBudget::Lease{};
      }
      auto got =
          co_await ft_download_file(*conn_, candidate, log_, ctx_.timings, ctx_.ft_clocks, &lease, &part);
      if (!got) {
        request_line(fmt::format("StageLinQ FT: error {}: {}", rt::escape_text(candidate), got.error().text));
        why = got.error().text;
        if (got.error().connection_lost) {
          connection_lost = true;
          if (part.file) {
            part.lease = std::move(lease);
            partial_.insert_or_assign(req.deck, Partial{req.path, std::move(part)});
          }
          break;
        }
        continue;
      }
      if (got->empty()) {
        request_line(fmt::format("StageLinQ FT: empty/not found {}", rt::escape_text(candidate)));
        continue;
      }
      request_line(
          fmt::format("StageLinQ FT: downloaded {} ({} bytes)", rt::escape_text(candidate), got->size()));
      bytes = std::move(*got);
      break;
    }
    if (!bytes) {
      // The device did not refuse the file: it is asked again on a new connection.
      if (connection_lost) {
        plan_retry(req, why);
        co_return true;
      }
      tries_.erase(req.deck);
      partial_.erase(req.deck);
      request_line(fmt::format("StageLinQ FT: could not download audio for deck {}: {}", req.deck, why));
      co_return false;
    }
    tries_.erase(req.deck);
    partial_.erase(req.deck);
    if (hand_over(req, std::move(*bytes), std::move(lease))) fetched_[req.deck] = req.path;
    co_return false;
  }

  // After a download that is worth another try: it is asked for again after
  // a pause that doubles with each try, or given up with one line once it
  // has had its tries. The other decks' requests are served meanwhile.
  void plan_retry(const FileDownloadRequest& req, const std::string& why) {
    auto& tries = tries_[req.deck];
    if (tries.first != req.path) tries = {req.path, 0};
    if (tries.second >= kDownloadRetries) {
      log(fmt::format("StageLinQ FT: giving up on deck {} path={} after {} retries: {}", req.deck,
                      rt::escape_text(req.path), kDownloadRetries, why));
      tries_.erase(req.deck);
      due_.erase(req.deck);
      partial_.erase(req.deck);
      return;
    }
    Millis pause = ctx_.timings.ft_retry_first;
    for (int i = 0; i < tries.second && pause < ctx_.timings.ft_retry_cap; ++i) pause *= 2;
    pause = std::min(pause, ctx_.timings.ft_retry_cap);
    ++tries.second;
    due_.insert_or_assign(req.deck, Due{req, ctx_.ft_clocks.clock->now() + pause});
    log(fmt::format("StageLinQ FT: asking again for deck {} path={} in {} ms: {}", req.deck,
                    rt::escape_text(req.path), pause.count(), why));
  }

  // The earliest try again that is due, taken out.
  std::optional<FileDownloadRequest> take_due_retry() {
    const auto now = ctx_.ft_clocks.clock->now();
    auto first = due_.end();
    for (auto it = due_.begin(); it != due_.end(); ++it)
      if (it->second.at <= now && (first == due_.end() || it->second.at < first->second.at)) first = it;
    if (first == due_.end()) return std::nullopt;
    auto req = std::move(first->second.req);
    due_.erase(first);
    return req;
  }
  std::optional<rt::Instant> next_retry_due() const {
    std::optional<rt::Instant> next;
    for (const auto& [deck, d] : due_)
      if (!next || d.at < *next) next = d.at;
    return next;
  }

  // Only while this connection owns the deck and the deck still holds the
  // file's path: a track changed during the download must not get this file.
  // The path goes over as the deck holds it (with its "net://" prefix), which
  // is what the hand-over compares with the deck again. True when handed over.
  bool hand_over(const FileDownloadRequest& req, rt::GrowBuffer bytes, rt::ByteBudget::Lease lease) {
    std::string title;
    std::string location;
    if (holds(req, &location, &title) != Hold::Yes) {
      request_line(fmt::format("StageLinQ FT: deck {} no longer holds {}, file dropped", req.deck,
                               rt::escape_text(req.path)));
      return false;
    }
    if (ctx_.callbacks.on_audio) {
      ctx_.callbacks.on_audio(waveform::TrackAudio{req.deck, std::move(title), std::move(location),
                                                   std::move(bytes), std::move(lease)});
    }
    return true;
  }

  DeviceContext ctx_;
  std::uint16_t port_;
  DownloadReceiver requests_;
  FtLog log_;
  std::optional<FtConnection> conn_;
  std::vector<std::string> sources_;
  // The path last handed over, per deck.
  std::map<std::uint8_t, std::string> fetched_;
  // Per deck: the path whose download failed in a way worth another try,
  // and how often it was tried again.
  std::map<std::uint8_t, std::pair<std::string, int>> tries_;
  // Per deck: the request to try again, and when.
  struct Due {
    FileDownloadRequest req;
    rt::Instant at;
  };
  std::map<std::uint8_t, Due> due_;
  // Per deck: what the download to try again received, and the request's path.
  struct Partial {
    std::string request;
    FtPartial part;
  };
  std::map<std::uint8_t, Partial> partial_;
  bool database_done_ = false;
  // Requests that came while the device named no source, one a deck, and
  // when to ask it again.
  std::vector<FileDownloadRequest> held_;
  Clock::time_point sources_due_{};
  Millis sources_backoff_{0};
  std::shared_ptr<rt::LogRateLimiter> lines_ = make_ft_line_limiter();
};

}  // namespace

asio::awaitable<void> filetransfer_client(DeviceContext ctx, std::uint16_t port, DownloadReceiver requests) {
  FileTransferClient c(std::move(ctx), port, std::move(requests));
  co_await c.run();
}

}  // namespace stagelinq
