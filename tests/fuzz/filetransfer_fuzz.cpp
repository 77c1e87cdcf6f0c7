// The FileTransfer client's download loop against a device whose byte stream
// the input scripts: one to four downloads in a row on one connection, the
// stream ending after the script.
//
// Input: one byte (bits 0-1: downloads less one; bit 2: each download asks
// for the same path, else each for its own), then steps:
//   op % 6  0 raw: u16 length (big-endian), that many bytes onto the stream
//           1 a frame: u16 length, that many payload bytes
//           2 a transfer id: u24 file size (at most 20 KiB), one byte txid
//           3 one chunk of the last announced file: one byte index; op bit 3
//             announces one byte more, bit 4 carries one byte less, bit 5 moves
//             it off the chunk grid, bit 6 carries zeros instead of the file
//           4 every chunk of the last announced file: bit 3 from the end,
//             bit 4 each twice
//           5 another message (op >> 3 & 7): sources, time code, end of
//             message, disconnect, an unknown id, a short payload
// The file's bytes are a pattern of their offset: a download that only met
// scripted messages must give the pattern. Broken invariants trap.

#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "rt/bytes.h"
#include "rt/limits.h"
#include "rt/log.h"
#include "stagelinq/filetransfer.h"

namespace {

using namespace stagelinq;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

constexpr std::uint32_t kMaxScriptedFile = 20 * 1024;
constexpr std::size_t kMaxStreamBytes = 64 * 1024;

std::uint8_t file_byte(std::uint64_t offset) {
  return static_cast<std::uint8_t>(offset * 77 + (offset >> 12));
}

struct Stream {
  Bytes bytes;
  std::set<std::uint32_t> sizes;  // every file size a scripted transfer id announced
  bool scripted_only = true;      // no raw bytes, frames or foreign chunk data
};

class Builder {
 public:
  Builder(const std::uint8_t* data, std::size_t size) : in_(data), left_(size) {}

  Stream build() {
    while (left_ > 0 && out_.bytes.size() < kMaxStreamBytes) step(take());
    return std::move(out_);
  }

 private:
  std::uint8_t take() {
    if (left_ == 0) return 0;
    --left_;
    return *in_++;
  }
  std::size_t take16() { return std::size_t{take()} << 8 | take(); }
  Bytes take_bytes(std::size_t n) {
    n = std::min(n, left_);
    Bytes b(in_, in_ + n);
    in_ += n;
    left_ -= n;
    return b;
  }
  void frame(const Bytes& payload) {
    rt::ByteWriter w;
    w.be32(static_cast<std::uint32_t>(payload.size())).bytes(payload);
    const auto b = w.take();
    out_.bytes.insert(out_.bytes.end(), b.begin(), b.end());
  }
  static rt::ByteWriter ft(std::uint32_t id) {
    rt::ByteWriter w;
    w.text("fltx").be32(0).be32(id);
    return w;
  }
  void put32(std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out_.bytes.push_back(static_cast<std::uint8_t>(v >> s));
  }
  // Written in place: a script of many chunks builds no frame apart.
  void chunk(std::uint32_t index, std::uint8_t flags) {
    std::uint32_t offset = index * kFtChunkBytes + (flags & 0x20 ? 1 : 0);
    const std::uint32_t fits = offset < size_ ? std::min(kFtChunkBytes, size_ - offset) : kFtChunkBytes;
    const std::uint32_t announced = fits + (flags & 0x08 ? 1 : 0);
    const std::uint32_t carried = flags & 0x10 ? (fits > 0 ? fits - 1 : 0) : fits;
    put32(24 + carried);
    out_.bytes.insert(out_.bytes.end(), {'f', 'l', 't', 'x'});
    for (std::uint32_t w : {0u, 5u, 0u, offset, announced}) put32(w);
    for (std::uint32_t i = 0; i < carried; ++i)
      out_.bytes.push_back(flags & 0x40 ? 0 : file_byte(std::uint64_t{offset} + i));
    if (flags & 0x40) out_.scripted_only = false;
  }
  void step(std::uint8_t op) {
    switch (op % 6) {
      case 0: {
        const auto b = take_bytes(take16());
        out_.bytes.insert(out_.bytes.end(), b.begin(), b.end());
        out_.scripted_only = false;
        break;
      }
      case 1:
        frame(take_bytes(take16()));
        out_.scripted_only = false;
        break;
      case 2: {
        const std::uint32_t size = std::min<std::uint32_t>(
            std::uint32_t{take()} << 16 | std::uint32_t{take()} << 8 | take(), kMaxScriptedFile);
        const std::uint32_t txid = take();
        size_ = size;
        out_.sizes.insert(size);
        auto w = ft(4);
        w.be32(0).be32(size).be32(txid);
        frame(w.take());
        break;
      }
      case 3:
        chunk(take(), op);
        break;
      case 4: {
        const std::uint32_t n = (size_ + kFtChunkBytes - 1) / kFtChunkBytes;
        for (std::uint32_t k = 0; k < n; ++k) {
          const std::uint32_t index = op & 0x08 ? n - 1 - k : k;
          chunk(index, 0);
          if (op & 0x10) chunk(index, 0);
        }
        break;
      }
      default:
        switch (op >> 3 & 7) {
          case 0: {
            auto w = ft(3);
            w.be32(2).bytes(encode_network_string("DJ STICK")).bytes(encode_network_string("\x1b[2J\n"));
            frame(w.take());
            break;
          }
          case 1: {
            rt::ByteWriter w;
            w.text("fltx").be32(0x01020304u).be32(0);
            frame(w.take());
            break;
          }
          case 2:
            frame(ft(2).take());
            break;
          case 3:
            frame(ft(9).take());
            break;
          case 4:
            frame(ft(take()).take());
            break;
          default:
            frame(Bytes{'f', 'l', 't'});
            break;
        }
        break;
    }
  }

  const std::uint8_t* in_;
  std::size_t left_;
  Stream out_;
  std::uint32_t size_ = 0;
};

// A log line holds no raw line breaks or terminal escapes.
void check_line(const std::string& line) {
  check(std::none_of(line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r' || c == '\x1b'; }));
}

asio::awaitable<void> device(std::shared_ptr<asio::local::stream_protocol::socket> socket,
                             const Bytes& bytes) {
  std::error_code ec;
  co_await asio::async_write(*socket, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
  socket->shutdown(asio::socket_base::shutdown_send, ec);
}

asio::awaitable<void> client(SharedStream socket, std::shared_ptr<asio::local::stream_protocol::socket> peer,
                             const Stream& script, int downloads, bool same_path) {
  FtConnection conn{socket, StreamReader(socket)};
  Timings timings;
  timings.ft_transfer_id = Millis(5000);
  timings.ft_chunk = Millis(5000);
  const FtLog log = [](const std::string& line) { check_line(line); };
  for (int k = 0; k < downloads; ++k) {
    const std::string path = fmt::format("/media/DJ STICK/Music/{}.mp3", same_path ? 0 : k);
    auto file = co_await ft_download_file(conn, path, log, timings);
    check(conn.sources_owed <= static_cast<std::uint32_t>(k + 1));
    check(conn.recent_answers.size() <= kRecentAnswers);
    check(conn.reader.buffered() <= script.bytes.size());
    if (!file) {
      check(!file.error().text.empty());
      check(!file.error().broken || file.error().connection_lost);
      if (file.error().connection_lost) break;
      continue;
    }
    check(file->size() <= rt::kMaxAudioFileBytes);
    if (script.scripted_only && !file->empty()) {
      check(script.sizes.contains(static_cast<std::uint32_t>(file->size())));
      for (std::size_t i = 0; i < file->size(); ++i) check((*file)[i] == file_byte(i));
    }
  }
  std::error_code ec;
  socket->close(ec);
  peer->close(ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    rt::set_level(spdlog::level::off);
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  const Stream script = Builder(data + 1, size - 1).build();
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  // One runtime for every input: a new one costs more system calls than the input.
  static asio::io_context io;
  io.restart();
  // The client's stream is a TCP socket object over one end of a socket
  // pair: the same reads and writes, without a connection set up per input.
  auto ours = std::make_shared<Tcp::socket>(io);
  auto theirs = std::make_shared<asio::local::stream_protocol::socket>(io);
  std::error_code ec;
  ours->assign(Tcp::v4(), fds[0], ec);
  check(!ec);
  theirs->assign(asio::local::stream_protocol(), fds[1], ec);
  check(!ec);
  bool ended = false;
  asio::co_spawn(io, device(theirs, script.bytes), [](std::exception_ptr e) { check(!e); });
  asio::co_spawn(io, client(ours, theirs, script, 1 + (data[0] & 3), (data[0] & 4) != 0),
                 [&](std::exception_ptr e) {
                   check(!e);
                   ended = true;
                 });
  io.run();
  check(ended);
  return 0;
}

namespace {

std::vector<std::uint8_t> tid(std::uint32_t size, std::uint8_t txid) {
  return {2, static_cast<std::uint8_t>(size >> 16), static_cast<std::uint8_t>(size >> 8),
          static_cast<std::uint8_t>(size), txid};
}

std::vector<std::uint8_t> join(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

std::vector<std::vector<std::uint8_t>> fuzz_seeds() {
  return {
      // One file of three chunks, in order.
      join({{0}, tid(10000, 1), {4}}),
      // The sources and a time code first; a missing file; then a file whose
      // chunks come from the end, each twice.
      join({{1, 5, 5 | 1 << 3}, tid(0, 0), tid(9000, 3), {4 | 0x08 | 0x10}}),
      // The first file's answer once more is skipped for the next file.
      join({{1}, tid(5000, 7), {4}, tid(5000, 7), tid(3000, 8), {5 | 2 << 3, 3, 0}}),
      // Every transfer numbered alike; the same file twice under one answer.
      join({{2}, tid(5000, 7), {4}, tid(3000, 7), {4}, tid(2000, 7), {4}}),
      join({{1 | 4}, tid(5000, 7), {4}, tid(5000, 7), {4}}),
      // A chunk past the end, and the last one announcing more than its place.
      join({{0}, tid(9000, 1), {3, 0, 3, 5, 3, 1, 9, 2}}),
      // A chunk off the grid, then one short of its length.
      join({{1}, tid(8192, 2), {3 | 0x20, 0}, tid(8192, 4), {3 | 0x10, 1, 3, 0}}),
      // A frame of raw payload bytes and a disconnect.
      join({{2}, {1, 0, 12, 'f', 'l', 't', 'x', 0, 0, 0, 0, 0, 0, 0, 4}, {5 | 3 << 3}, tid(100, 1), {4}}),
  };
}
