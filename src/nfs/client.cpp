/*
 * Single calls of the NFS client over a datagram transport, and the path lookup built on them.
 * Each operation packs its arguments, lets rpc_call send them and wait for the matching reply, and
 * takes from parse_reply the offset at which the results begin. Portmapper calls go to a port from
 * the timing settings, so connect can use get_port before the client knows any other port; mount,
 * lookup and get_attr rely on the two ports it stores. All calls share one receive buffer and one
 * xid counter, so they must not overlap.
 */
#include "nfs/client.h"

#include <fmt/format.h>

#include <asio/this_coro.hpp>

#include "rt/bytes.h"
#include "rt/escape.h"

namespace nfs {

namespace {

// Sends per call, the first one included.
constexpr int kAttempts = 3;

}  // namespace

NfsClient::NfsClient(std::unique_ptr<Transport> transport, std::string host, Timing timing)
    : transport_(std::move(transport)),
      host_(std::move(host)),
      timing_(timing),
      recv_buf_(kReceiveBufferBytes) {}
NfsClient::NfsClient(NfsClient&&) noexcept = default;
NfsClient& NfsClient::operator=(NfsClient&&) noexcept = default;
NfsClient::~NfsClient() = default;

asio::awaitable<std::expected<NfsClient, std::string>> NfsClient::connect(std::string host, Timing timing) {
  // The transport is made from host before the last line moves the string into the client.
  auto transport = make_udp_transport(co_await asio::this_coro::executor, host, rt::steady_clock());
  if (!transport) co_return std::unexpected(transport.error());
  co_return co_await connect(std::move(*transport), std::move(host), timing);
}

asio::awaitable<std::expected<NfsClient, std::string>> NfsClient::connect(
    std::unique_ptr<Transport> transport, std::string host, Timing timing) {
  NfsClient client(std::move(transport), std::move(host), timing);
  const auto mount = co_await client.get_port(kMountProgram, kMountVersion);
  if (!mount) co_return std::unexpected("portmap mount: " + mount.error());
  const auto nfs = co_await client.get_port(kNfsProgram, kNfsVersion);
  if (!nfs) co_return std::unexpected("portmap nfs: " + nfs.error());
  // The portmapper answers 0 for a program that is not registered: the call itself succeeds, so
  // this needs its own check.
  if (*mount == 0 || *nfs == 0) {
    co_return std::unexpected(fmt::format("services not registered (mount={} nfs={})", *mount, *nfs));
  }
  client.mount_port_ = *mount;
  client.nfs_port_ = *nfs;
  co_return std::move(client);
}

asio::awaitable<std::expected<Bytes, std::string>> NfsClient::rpc_call(std::uint16_t port,
                                                                       std::uint32_t program,
                                                                       std::uint32_t version,
                                                                       std::uint32_t procedure,
                                                                       ByteSpan args) {
  // One xid serves all attempts, so a late answer to the first send still completes the call
  // during the second or third.
  const std::uint32_t xid = next_xid();
  const Bytes call = encode_call(xid, program, version, procedure, args);
  unanswered_ = false;
  // Late answers to earlier calls (the download's re-sends leave some) would
  // otherwise be read first.
  transport_->drain();
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // The pause grows with the attempt: none before the first, one retry_pause before the second,
    // two before the third.
    if (attempt > 0) co_await transport_->pause(timing_.retry_pause * attempt);
    // A failed send uses up its attempt without waiting for an answer.
    if (!co_await transport_->send(call, port)) continue;
    const auto deadline = transport_->now() + timing_.attempt_timeout;
    while (true) {
      // Measured against a fixed deadline, so that stray datagrams cannot stretch the attempt:
      // each further receive gets only the time still left.
      const auto left = deadline - transport_->now();
      if (left <= rt::Duration::zero()) break;
      const auto got = co_await transport_->receive(recv_buf_, left);
      if (!got) break;
      const ByteSpan d(recv_buf_.data(), got->size);
      // A stray datagram (another sender, another xid) is dropped; the
      // attempt goes on receiving until its deadline.
      if (!got->from_host || d.size() < 4 || *rt::be32_at(d, 0) != xid) continue;
      // Copied out, because the next receive writes over recv_buf_. Only the xid has been matched
      // so far; the callers check the rest with parse_reply.
      co_return Bytes(d.begin(), d.end());
    }
  }
  unanswered_ = true;
  co_return std::unexpected(fmt::format("no response from {}:{} after {} retries", host_, port, kAttempts));
}

asio::awaitable<std::expected<std::uint16_t, std::string>> NfsClient::get_port(std::uint32_t program,
                                                                               std::uint32_t version) {
  Bytes args;
  // The four words of a GETPORT query; the last is the port field, which has no meaning in a
  // question and is sent as 0.
  for (std::uint32_t w : {program, version, kProtoUdp, 0u}) put_be32(args, w);
  const auto reply =
      co_await rpc_call(timing_.portmap_port, kPortmapProgram, kPortmapVersion, kProcGetPort, args);
  if (!reply) co_return std::unexpected(reply.error());
  const auto at = parse_reply(*reply);
  if (!at) co_return std::unexpected(at.error());
  const auto port = rt::be32_at(*reply, *at);
  if (!port) co_return std::unexpected("portmap reply truncated");
  // The port comes as a 32-bit word of which the low 16 bits are kept: 0x00000801 gives 2049.
  co_return static_cast<std::uint16_t>(*port & 0xFFFF);
}

asio::awaitable<std::expected<Handle, std::string>> NfsClient::mount(std::string_view export_path) {
  Bytes args;
  put_xdr_opaque(args, enc16(export_path));
  const auto reply = co_await rpc_call(mount_port_, kMountProgram, kMountVersion, kProcMnt, args);
  if (!reply) co_return std::unexpected(reply.error());
  const auto at = parse_reply(*reply);
  if (!at) co_return std::unexpected(at.error());
  const ByteSpan res = ByteSpan(*reply).subspan(*at);
  if (res.size() < 4) co_return std::unexpected("mount reply truncated");
  // The status is judged before the length of the handle, so a refusal that carries nothing but
  // its status is reported with that number and not as a short reply.
  if (const auto status = *rt::be32_at(res, 0); status != 0) {
    co_return std::unexpected(fmt::format("mount failed: status {}", status));
  }
  if (res.size() < 4 + kHandleBytes) co_return std::unexpected("mount reply too short for file handle");
  Handle h;
  std::copy_n(res.begin() + 4, kHandleBytes, h.begin());
  co_return h;
}

asio::awaitable<std::expected<LookupResult, std::string>> NfsClient::lookup(const Handle& dir,
                                                                            std::string_view name) {
  // The directory handle goes in as its plain fixed-size bytes, the name after it as a
  // variable-length opaque.
  Bytes args(dir.begin(), dir.end());
  put_xdr_opaque(args, enc16(name));
  const auto reply = co_await rpc_call(nfs_port_, kNfsProgram, kNfsVersion, kProcLookup, args);
  if (!reply) co_return std::unexpected(reply.error());
  const auto at = parse_reply(*reply);
  if (!at) co_return std::unexpected(at.error());
  const ByteSpan res = ByteSpan(*reply).subspan(*at);
  if (res.size() < 4) co_return std::unexpected("lookup reply truncated");
  if (*rt::be32_at(res, 0) != 0) co_return std::unexpected(fmt::format("lookup failed: {}", name));
  if (res.size() < 4 + kHandleBytes) co_return std::unexpected("lookup reply too short");
  LookupResult out;
  std::copy_n(res.begin() + 4, kHandleBytes, out.handle.begin());
  // The results are a status word, the handle, then the attributes. The check above makes this
  // offset valid, though the span may be empty.
  out.attr = parse_attr(res.subspan(4 + kHandleBytes));
  co_return out;
}

asio::awaitable<std::expected<FileAttr, std::string>> NfsClient::get_attr(const Handle& handle) {
  const auto reply = co_await rpc_call(nfs_port_, kNfsProgram, kNfsVersion, kProcGetAttr, handle);
  if (!reply) co_return std::unexpected(reply.error());
  const auto at = parse_reply(*reply);
  if (!at) co_return std::unexpected(at.error());
  const ByteSpan res = ByteSpan(*reply).subspan(*at);
  if (res.size() < 4) co_return std::unexpected("getattr reply truncated");
  if (*rt::be32_at(res, 0) != 0) co_return std::unexpected("getattr failed");
  co_return parse_attr(res.subspan(4));
}

// Walks the path one component at a time, each lookup starting from the handle the last one gave.
// Empty components are skipped: "/a//b/" looks up "a" and then "b", and an empty path or "/"
// yields the root itself. Names such as ".." get no special treatment and are sent as they are.
asio::awaitable<std::expected<LookupResult, std::string>> NfsClient::resolve_path(const Handle& root,
                                                                                  std::string_view path) {
  Handle current = root;
  std::size_t pos = 0;
  // pos may equal the size, where substr still gives an empty view; the step past the end then
  // makes pos size + 1 and ends the loop.
  while (pos <= path.size()) {
    const auto slash = path.find('/', pos);
    const auto end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view component = path.substr(pos, end - pos);
    pos = end + 1;
    if (component.empty()) continue;
    const auto found = co_await lookup(current, component);
    if (!found)
      co_return std::unexpected(fmt::format("lookup {}: {}", rt::debug_quoted(component), found.error()));
    current = found->handle;
    // Paces the calls to the player; it also runs after the last component, ahead of the GETATTR.
    co_await transport_->pause(timing_.lookup_pause);
  }
  // Asked for in every case, because a path without components has made no lookup that could
  // supply attributes.
  const auto attr = co_await get_attr(current);
  if (!attr) co_return std::unexpected(attr.error());
  co_return LookupResult{current, *attr};
}

}  // namespace nfs
