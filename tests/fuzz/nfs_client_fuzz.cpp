// The NFS client's logic above the reply parsers (port discovery, mount,
// path lookup, the walk of a medium, a whole-file download) against a player
// whose every answer the input scripts, on a manual clock.
//
// Input: one byte of operations (bit 0 path lookup, bit 1 walk, bit 2 a
// second part of the walk, bit 3 download), three bytes of the file size to
// download (big-endian), then one step per datagram the client waits for:
//   op & 7  0 nothing comes (the wait runs out)
//           1 an answer to the call from another address
//           2 raw: u16 length (big-endian), that many bytes as the datagram
//           3 accepted reply to a call: u16 length, that many result bytes
//           4 READ answer of patterned file bytes: op bits 6-7 give how many
//             (all asked for, half, none, eight more)
//           5 LOOKUP answer: one byte handle, one byte type and size
//           6 READDIR page: one byte (entry count in bits 0-2, end flag bit 3),
//             then one byte per entry picking its name and cookie
//           7 a failure status
// Steps 1 and 3-7 answer the call sent (op >> 3 & 7) calls ago. When the
// script ends nothing more comes. File bytes are a pattern of their offset: a
// download whose answers came from step 4 alone must give the pattern. Broken
// invariants trap.

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "nfs/client.h"
#include "rt/bytes.h"

namespace {

using namespace std::chrono_literals;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

constexpr std::uint32_t kMaxDownload = 64 * 1024;

std::uint8_t file_byte(std::uint64_t offset) {
  return static_cast<std::uint8_t>(offset * 131 + (offset >> 9));
}

// The names a scripted listing draws from: files kept and not, directories,
// the entries a walk skips, and names that are not clean text.
const char* const kNames[] = {"A",     "b.mp3",  "C.WAV", ".", "..",        "._x.mp3",  "d.flac", "e.txt",
                              "Music", "f.aiff", "g.m4a", "",  "h\xff.mp3", "i\nj.wav", "k.aif",  "PIONEER"};

class ScriptedPlayer final : public nfs::Transport {
 public:
  ScriptedPlayer(const std::uint8_t* data, std::size_t size) : in_(data), left_(size) {}

  asio::awaitable<bool> send(std::span<const std::uint8_t> datagram, std::uint16_t port) override {
    // Every call is a whole RPC call message.
    check(datagram.size() >= nfs::kCallHeaderBytes && datagram.size() % 4 == 0);
    check(port != 0);
    sent_.emplace_front(datagram.begin(), datagram.end());
    if (sent_.size() > 8) sent_.pop_back();
    ++sends_;
    co_return true;
  }

  asio::awaitable<std::optional<nfs::Received>> receive(std::span<std::uint8_t> buffer,
                                                        std::chrono::nanoseconds timeout) override {
    if (left_ == 0) {
      now_ += timeout;
      co_return std::nullopt;
    }
    now_ += 1ms;
    const std::uint8_t op = take();
    const nfs::Bytes* call =
        sent_.empty() ? nullptr : &sent_[std::min<std::size_t>(op >> 3 & 7, sent_.size() - 1)];
    nfs::Bytes d;
    bool from_host = true;
    switch (op & 7) {
      case 0:
        now_ += timeout;
        co_return std::nullopt;
      case 1:
        d = header(call);
        from_host = false;
        break;
      case 2:
        d = take_bytes(take16());
        patterned_only_ = false;
        break;
      case 3:
        d = header(call);
        append(d, take_bytes(take16()));
        patterned_only_ = false;
        break;
      case 4:
        d = read_answer(call, op >> 6);
        break;
      case 5: {
        d = header(call);
        const std::uint8_t h = take(), t = take();
        nfs::put_be32(d, 0);
        d.resize(d.size() + nfs::kHandleBytes, h);
        attrs(d, t & 1 ? nfs::kTypeDirectory : 1, std::uint32_t{t} * 977);
        patterned_only_ = false;  // as a READ answer its bytes are not the file's
        break;
      }
      case 6: {
        d = header(call);
        const std::uint8_t page = take();
        nfs::put_be32(d, 0);
        for (int i = 0; i < (page & 7); ++i) {
          const std::uint8_t e = take();
          nfs::put_be32(d, 1);
          nfs::put_be32(d, e);
          nfs::put_xdr_opaque(d, nfs::enc16(kNames[e & 15]));
          nfs::put_be32(d, e >> 4);
        }
        nfs::put_be32(d, 0);
        nfs::put_be32(d, page >> 3 & 1);
        patterned_only_ = false;
        break;
      }
      default:
        d = header(call);
        nfs::put_be32(d, 2 + (op >> 6));
        break;
    }
    const std::size_t n = std::min(d.size(), buffer.size());
    std::copy_n(d.begin(), n, buffer.begin());
    co_return nfs::Received{n, from_host};
  }

  void drain() override {}
  asio::awaitable<void> pause(std::chrono::nanoseconds d) override {
    check(d >= 0ns);
    now_ += d;
    co_return;
  }
  rt::Instant now() const override { return now_; }

  std::uint8_t take() {
    if (left_ == 0) return 0;
    --left_;
    return *in_++;
  }
  std::size_t take16() { return std::size_t{take()} << 8 | take(); }
  bool patterned_only() const { return patterned_only_; }
  void start_patterned() { patterned_only_ = true; }

 private:
  nfs::Bytes take_bytes(std::size_t n) {
    n = std::min(n, left_);
    nfs::Bytes out(in_, in_ + n);
    in_ += n;
    left_ -= n;
    return out;
  }
  static void append(nfs::Bytes& to, const nfs::Bytes& from) {
    to.insert(to.end(), from.begin(), from.end());
  }
  // An accepted reply's header for `call`: xid, REPLY, accepted, empty verifier, success.
  static nfs::Bytes header(const nfs::Bytes* call) {
    nfs::Bytes d;
    nfs::put_be32(d, call ? *rt::be32_at(*call, 0) : 0);
    for (std::uint32_t w : {1u, 0u, 0u, 0u, 0u}) nfs::put_be32(d, w);
    return d;
  }
  static void attrs(nfs::Bytes& d, std::uint32_t type, std::uint32_t size) {
    nfs::Bytes a(nfs::kAttrBytes, 0);
    for (int i = 0; i < 4; ++i) {
      a[nfs::kAttrTypeOffset + i] = static_cast<std::uint8_t>(type >> (24 - 8 * i));
      a[nfs::kAttrSizeOffset + i] = static_cast<std::uint8_t>(size >> (24 - 8 * i));
    }
    append(d, a);
  }
  // The file's bytes at the offset the READ call asks for.
  static nfs::Bytes read_answer(const nfs::Bytes* call, int amount) {
    nfs::Bytes d = header(call);
    nfs::put_be32(d, 0);
    attrs(d, 1, 0);
    const std::size_t args = nfs::kCallHeaderBytes + nfs::kHandleBytes;
    const auto offset = call ? rt::be32_at(*call, args) : std::nullopt;
    const auto count = call ? rt::be32_at(*call, args + 4) : std::nullopt;
    std::uint32_t n = count ? std::min<std::uint32_t>(*count, 8192) : 0;
    if (amount == 1) n /= 2;
    if (amount == 2) n = 0;
    if (amount == 3) n += 8;
    nfs::put_be32(d, n);
    for (std::uint32_t i = 0; i < n; ++i) d.push_back(file_byte(std::uint64_t{offset.value_or(0)} + i));
    return d;
  }

  const std::uint8_t* in_;
  std::size_t left_;
  rt::Instant now_ = rt::Instant{} + 1h;
  std::deque<nfs::Bytes> sent_;
  std::size_t sends_ = 0;
  bool patterned_only_ = true;
};

void check_walk(const nfs::WalkResult& w, const nfs::WalkLimits& limits) {
  check(w.complete == (w.end == nfs::WalkEnd::Complete));
  check(w.entries <= limits.max_total_entries);
  for (const auto& f : w.files) {
    check(f.path.size() >= 2 && f.path[0] == '/');
    // Components below the root, none of them skipped, at most the depth bound.
    int depth = 0;
    std::size_t at = 1;
    while (at <= f.path.size()) {
      const auto slash = std::min(f.path.find('/', at), f.path.size());
      const std::string_view part(f.path.data() + at, slash - at);
      check(!part.empty() && part != "." && part != ".." && !part.starts_with("._"));
      ++depth;
      at = slash + 1;
    }
    check(depth <= limits.max_depth + 1);
    std::string ext = nfs::path_ext(f.path);
    for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    check(nfs::is_audio_extension(ext));
  }
}

asio::awaitable<void> session(ScriptedPlayer* player, std::uint8_t ops, std::uint32_t file_size) {
  nfs::Timing timing;
  timing.stall_after = 1s;
  timing.walk_budget = 30s;
  auto transport = std::unique_ptr<nfs::Transport>(player);
  auto client = co_await nfs::NfsClient::connect(std::move(transport), "10.0.0.1", timing);
  if (!client) {
    check(!client.error().empty());
    co_return;
  }
  check(client->mount_port() != 0 && client->nfs_port() != 0);
  const auto root = co_await client->mount("/C/");
  if (!root) {
    check(!root.error().empty());
    co_return;
  }
  if (ops & 1) {
    const auto found = co_await client->resolve_path(*root, "/PIONEER/rekordbox/export.pdb");
    check(found || !found.error().empty());
  }
  const nfs::WalkLimits limits{3, 48, 6, 160};
  if (ops & 2) {
    auto cursor = nfs::WalkCursor::at_root(*root);
    int calls = 0;
    const auto first = co_await client->continue_walk(cursor, limits, [&] { return ++calls < 40; });
    check_walk(first, limits);
    check(cursor.entries <= limits.max_total_entries);
    check(first.end != nfs::WalkEnd::Complete || cursor.finished());
    if ((ops & 4) && !cursor.finished()) {
      const auto second = co_await client->continue_walk(cursor, limits);
      check_walk(second, limits);
      check(cursor.entries <= limits.max_total_entries);
    }
  }
  if (ops & 8) {
    player->start_patterned();
    int asks = 0;
    const auto file =
        co_await client->download_file(*root, file_size, kMaxDownload, [&] { return ++asks < 4000; });
    if (!file) {
      check(!file.error().empty());
      check(file_size != 0);
      co_return;
    }
    check(file->size() == file_size);
    if (player->patterned_only()) {
      for (std::size_t i = 0; i < file->size(); ++i) check((*file)[i] == file_byte(i));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::uint8_t ops = data[0];
  const std::uint32_t file_size = std::min<std::uint32_t>(
      std::uint32_t{data[1]} << 16 | std::uint32_t{data[2]} << 8 | data[3], kMaxDownload + 1);
  auto* player = new ScriptedPlayer(data + 4, size - 4);
  asio::io_context io;
  bool ended = false;
  asio::co_spawn(io, session(player, ops, file_size), [&](std::exception_ptr e) {
    check(!e);
    ended = true;
  });
  io.run();
  check(ended);
  return 0;
}

namespace {

// Builds a script: the two port answers and the mount first.
struct Script {
  std::vector<std::uint8_t> bytes;
  Script(std::uint8_t ops, std::uint32_t file_size) {
    bytes = {ops, static_cast<std::uint8_t>(file_size >> 16), static_cast<std::uint8_t>(file_size >> 8),
             static_cast<std::uint8_t>(file_size)};
    results({0, 0, 0x08, 0x01});  // mount port 2049
    results({0, 0, 0x08, 0x01});  // NFS port 2049
    std::vector<std::uint8_t> mnt(4 + nfs::kHandleBytes, 0);
    mnt[4] = 0x42;
    results(mnt);
  }
  Script& results(const std::vector<std::uint8_t>& r) {
    bytes.insert(bytes.end(),
                 {3, static_cast<std::uint8_t>(r.size() >> 8), static_cast<std::uint8_t>(r.size())});
    bytes.insert(bytes.end(), r.begin(), r.end());
    return *this;
  }
  Script& op(std::initializer_list<std::uint8_t> b) {
    bytes.insert(bytes.end(), b);
    return *this;
  }
};

}  // namespace

std::vector<std::vector<std::uint8_t>> fuzz_seeds() {
  std::vector<std::vector<std::uint8_t>> seeds;
  // A path looked up component by component, then its attributes.
  seeds.push_back(
      Script(1, 0).op({5, 1, 1}).op({5, 2, 1}).op({5, 3, 8}).results(std::vector<std::uint8_t>(72, 0)).bytes);
  // A walk: the root lists a folder, a kept and a skipped file; the folder an MP3.
  seeds.push_back(Script(2, 0)
                      .op({6, 8 | 4, 0x00, 0x11, 0x25, 0x37})  // A, b.mp3, ._x.mp3, e.txt ... end
                      .op({5, 9, 1})                           // A: a directory
                      .op({6, 8 | 1, 0x41})                    // A lists b.mp3
                      .op({5, 10, 20})                         // b.mp3
                      .op({5, 11, 40})                         // b.mp3 in the root
                      .op({5, 12, 60})                         // e.txt
                      .bytes);
  // A walk that a listing without an end takes over more than one call.
  seeds.push_back(
      Script(2 | 4, 0).op({6, 2, 0x12, 0x21}).op({6, 8 | 1, 0x36}).op({5, 1, 2}).op({5, 2, 4}).bytes);
  // A download of 20000 bytes in three READs, the last answered short first.
  seeds.push_back(
      Script(8, 20000).op({4 | 2 << 3}).op({4 | 1 << 3}).op({4 | 0 << 3 | 1 << 6}).op({4 | 0 << 3}).bytes);
  // A download with a lost answer, a stray one and a failure status.
  seeds.push_back(
      Script(8 | 1, 9000).op({5, 1, 0}).op({5, 2, 0}).op({0}).op({1}).op({4 | 1 << 3}).op({4}).op({7}).bytes);
  return seeds;
}
