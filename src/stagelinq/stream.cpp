#include "stagelinq/stream.h"

#include <fmt/format.h>

#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "rt/bytes.h"

namespace stagelinq {

namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 64 * 1024;
// Less room than this after what is pending, and the buffer grows first.
constexpr std::size_t kMinReadRoom = 4 * 1024;

// Shared with a write's timer handler, which may run after the write completed.
struct Watch {
  bool done = false;
  bool fired = false;
};

asio::awaitable<void> throw_if_aborted() {
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) {
    throw std::system_error(asio::error::operation_aborted);
  }
}

}  // namespace

struct StreamReader::Watch {
  SharedStream stream;
  std::uint64_t read = 0;  // the read now under way, or the last one
  bool done = true;
  bool fired = false;
};

StreamReader::StreamReader(SharedStream stream)
    : stream_(std::move(stream)), watch_(std::make_shared<Watch>()) {
  watch_->stream = stream_;
}

void StreamReader::unread(ByteSpan bytes) {
  decltype(buffer_) joined(bytes.begin(), bytes.end());
  joined.insert(joined.end(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_),
                buffer_.begin() + static_cast<std::ptrdiff_t>(end_));
  buffer_ = std::move(joined);
  start_ = 0;
  end_ = buffer_.size();
}

void StreamReader::consume(std::size_t n) {
  start_ += std::min(n, end_ - start_);
  if (start_ == end_) start_ = end_ = 0;
}

std::size_t StreamReader::reserve_tail(std::size_t n) {
  const std::size_t enough = std::min(n, kMinReadRoom);
  if (buffer_.size() - end_ >= enough) return std::min(n, buffer_.size() - end_);
  if (start_ > 0) {
    std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(start_),
              buffer_.begin() + static_cast<std::ptrdiff_t>(end_), buffer_.begin());
    end_ -= start_;
    start_ = 0;
  }
  if (buffer_.size() - end_ >= enough) return std::min(n, buffer_.size() - end_);
  // Doubling keeps a long frame read in chunks from copying itself each time.
  buffer_.resize(std::max(end_ + enough, 2 * buffer_.size()));
  return std::min(n, buffer_.size() - end_);
}

asio::awaitable<std::variant<std::size_t, TimedOut, StreamError>> StreamReader::read_some(std::size_t max,
                                                                                          Millis timeout) {
  // One timer cancels the read when it fires; the read's own result is always
  // taken, so bytes that arrived as the timer fired are never dropped. A
  // handler of an earlier read's timer that runs late finds another id.
  const auto watch = watch_;
  const std::uint64_t read = ++watch->read;
  watch->done = false;
  watch->fired = false;
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  timer.async_wait([watch, read](std::error_code ec) {
    if (ec || watch->done || watch->read != read) return;
    watch->fired = true;
    std::error_code ignored;
    watch->stream->cancel(ignored);
  });
  const std::size_t room = reserve_tail(max);
  auto [ec, n] = co_await stream_->async_read_some(asio::buffer(buffer_.data() + end_, room), kTuple);
  watch->done = true;
  timer.cancel();
  end_ += n;
  co_await throw_if_aborted();
  if (n > 0) co_return n;
  if (ec == asio::error::operation_aborted && watch->fired) co_return TimedOut{};
  ended_ = true;
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (ec) co_return StreamError{ec.message(), ec == asio::error::connection_reset};
  co_return std::size_t{0};
}

asio::awaitable<std::variant<std::monostate, TimedOut, StreamError>> StreamReader::await_first(
    Millis timeout) {
  if (buffered() > 0) co_return std::monostate{};
  auto r = co_await read_some(kReadChunk, timeout);
  if (auto* t = std::get_if<TimedOut>(&r)) co_return *t;
  if (auto* e = std::get_if<StreamError>(&r)) co_return *e;
  if (std::get<std::size_t>(r) == 0) co_return StreamError{"early eof"};
  co_return std::monostate{};
}

asio::awaitable<std::variant<std::monostate, TimedOut, StreamError>> StreamReader::fill(std::size_t n,
                                                                                        Millis timeout) {
  if (buffered() >= n) co_return std::monostate{};
  if (buffered() == 0) {
    auto first = co_await await_first(timeout);
    if (!std::holds_alternative<std::monostate>(first)) co_return first;
  }
  // Begun: the rest must arrive within one more `timeout`.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (buffered() < n) {
    const auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    if (left <= Millis(0)) co_return StreamError{"stalled mid-message"};
    // A chunk at a time: the buffer grows with the bytes that arrive, not
    // with the length a frame claims.
    auto r = co_await read_some(kReadChunk, left);
    if (std::holds_alternative<TimedOut>(r)) co_return StreamError{"stalled mid-message"};
    if (auto* e = std::get_if<StreamError>(&r)) co_return *e;
    if (std::get<std::size_t>(r) == 0) co_return StreamError{"early eof"};
  }
  co_return std::monostate{};
}

asio::awaitable<void> FrameBudget::take(std::size_t n) {
  const auto now = std::chrono::steady_clock::now();
  if (now - began_ >= window_) {
    began_ = now;
    used_ = 0;
  }
  used_ += n;
  if (used_ <= per_window_) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, began_ + window_);
  co_await timer.async_wait(asio::use_awaitable);
  began_ = std::chrono::steady_clock::now();
  used_ = n;
}

asio::awaitable<std::variant<ByteSpan, TimedOut, StreamError>> read_frame(StreamReader& reader,
                                                                          Millis timeout) {
  auto head = co_await reader.fill(4, timeout);
  if (auto* t = std::get_if<TimedOut>(&head)) co_return *t;
  if (auto* e = std::get_if<StreamError>(&head)) co_return StreamError{"read frame length: " + e->text};
  const std::uint32_t n = *rt::be32_at(reader.pending(), 0);
  if (n > kMaxFrameBytes) {
    reader.consume(4);
    co_return StreamError{fmt::format("frame too large: {} bytes", n)};
  }
  // The frame has begun: its payload gets the caller's limit once more.
  auto body = co_await reader.fill(4 + std::size_t{n}, timeout);
  if (!std::holds_alternative<std::monostate>(body)) {
    const std::string text = std::holds_alternative<TimedOut>(body) ? std::string("stalled mid-message")
                                                                    : std::get<StreamError>(body).text;
    co_return StreamError{"read frame payload: " + text};
  }
  // Consuming moves only the start: the bytes stay where they are until the next read.
  const ByteSpan payload = reader.pending().subspan(4, n);
  reader.consume(4 + std::size_t{n});
  co_return payload;
}

asio::awaitable<std::optional<std::string>> write_all(Tcp::socket& stream, ByteSpan bytes, Millis timeout) {
  if (bytes.empty()) co_return std::nullopt;
  // As in read_some: one timer cancels the socket's pending write when it fires.
  auto watch = std::make_shared<Watch>();
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  timer.async_wait([watch, &stream](std::error_code ec) {
    if (ec || watch->done) return;
    watch->fired = true;
    std::error_code ignored;
    stream.cancel(ignored);
  });
  std::size_t done = 0;
  std::optional<std::string> failure;
  while (done < bytes.size() && !watch->fired) {
    auto [ec, n] =
        co_await stream.async_write_some(asio::buffer(bytes.data() + done, bytes.size() - done), kTuple);
    done += n;
    if (watch->fired) break;
    if (ec) {
      failure = ec.message();
      break;
    }
    if (n == 0) {
      failure = std::string("write zero");
      break;
    }
  }
  watch->done = true;
  timer.cancel();
  co_await throw_if_aborted();
  if (done < bytes.size() && watch->fired) co_return std::string("write timed out");
  co_return failure;
}

asio::awaitable<std::optional<std::string>> write_frame(Tcp::socket& stream, ByteSpan payload,
                                                        Millis timeout) {
  std::uint8_t head[4];
  rt::store_be32(head, 0, static_cast<std::uint32_t>(payload.size()));
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (auto e = co_await write_all(stream, head, timeout)) co_return "write frame length: " + *e;
  const auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
  if (auto e = co_await write_all(stream, payload, std::max(left, Millis(0))))
    co_return "write frame payload: " + *e;
  co_return std::nullopt;
}

}  // namespace stagelinq
