/*
 * Receives datagrams on a background thread and lets test threads examine them or wait for them.
 * Starting opens and binds the socket, then launches the thread, which sleeps in poll on the
 * socket and on a pipe used to stop it. Each datagram is dated and decoded without the lock, then
 * appended to one list under the mutex, and waiting threads are woken. Readers get copies, and
 * waits test their condition again on the list after each wake-up. Chunked payloads are rebuilt
 * separately, from such a copy.
 */
#include "fake-qtn/fake_qtn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <msgpack.hpp>
#include <utility>

#include "support/wait.h"

namespace fake_qtn {

namespace {

// Nesting deeper than any QTN record; bounds the recursion below too.
constexpr std::size_t kMaxDepth = 32;

// Reads errno, so it has to run before another call can change it. In fail(sys_error(...)) the
// argument is evaluated first, ahead of the close inside fail.
std::string sys_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Makes a deep copy, so the result does not depend on the memory of the unpacked object.
// Containers recurse once per level.
Value from_object(const msgpack::object& o) {
  Value v;
  switch (o.type) {
    case msgpack::type::NIL:
      v.kind = Value::Kind::nil;
      break;
    case msgpack::type::BOOLEAN:
      v.kind = Value::Kind::boolean;
      v.boolean = o.via.boolean;
      break;
    case msgpack::type::POSITIVE_INTEGER:
      v.kind = Value::Kind::uint;
      v.uint = o.via.u64;
      break;
    case msgpack::type::NEGATIVE_INTEGER:
      v.kind = Value::Kind::sint;
      v.sint = o.via.i64;
      break;
    case msgpack::type::FLOAT32:
      v.kind = Value::Kind::float32;
      // The library keeps both float widths in the double f64; only the type tag tells them apart,
      // hence the separate kinds.
      v.number = o.via.f64;
      break;
    case msgpack::type::FLOAT64:
      v.kind = Value::Kind::float64;
      v.number = o.via.f64;
      break;
    case msgpack::type::STR:
      v.kind = Value::Kind::str;
      // The text has no terminating null, so its length has to come from size; null bytes inside
      // it are kept.
      v.str.assign(o.via.str.ptr, o.via.str.size);
      break;
    case msgpack::type::BIN:
      v.kind = Value::Kind::bin;
      v.bin.assign(o.via.bin.ptr, o.via.bin.ptr + o.via.bin.size);
      break;
    case msgpack::type::EXT:
      v.kind = Value::Kind::ext;
      v.ext_type = o.via.ext.type();
      // data() begins after the type byte, which went into ext_type, so bin holds the payload
      // alone.
      v.bin.assign(o.via.ext.data(), o.via.ext.data() + o.via.ext.size);
      break;
    case msgpack::type::ARRAY:
      v.kind = Value::Kind::array;
      v.array.reserve(o.via.array.size);
      for (std::uint32_t i = 0; i < o.via.array.size; ++i) v.array.push_back(from_object(o.via.array.ptr[i]));
      break;
    case msgpack::type::MAP:
      v.kind = Value::Kind::map;
      v.map.reserve(o.via.map.size);
      for (std::uint32_t i = 0; i < o.via.map.size; ++i) {
        // Entries stay in a list rather than a std::map, which preserves repeated keys and keys
        // that are not text.
        v.map.push_back(Value::Entry{from_object(o.via.map.ptr[i].key), from_object(o.via.map.ptr[i].val)});
      }
      break;
  }
  return v;
}

}  // namespace

// With repeated keys the first one wins. The pointer leads into this Value and is good only while
// that lives and its map is unchanged.
const Value* Value::field(std::string_view key) const {
  if (kind != Kind::map) return nullptr;
  for (const auto& e : map) {
    if (e.key.kind == Kind::str && e.key.str == key) return &e.value;
  }
  return nullptr;
}

// A repeated key is listed each time it occurs.
std::vector<std::string> Value::keys() const {
  std::vector<std::string> out;
  for (const auto& e : map) {
    if (e.key.kind == Kind::str) out.push_back(e.key.str);
  }
  return out;
}

std::optional<double> Value::as_double() const {
  switch (kind) {
    case Kind::uint:
      // Integers above 2^53 may be rounded here; as_uint gives them exactly.
      return static_cast<double>(uint);
    case Kind::sint:
      return static_cast<double>(sint);
    case Kind::float32:
    case Kind::float64:
      return number;
    default:
      return std::nullopt;
  }
}

// Floats are refused even when whole, so 3.0 gives nullopt.
std::optional<std::uint64_t> Value::as_uint() const {
  if (kind == Kind::uint) return uint;
  if (kind == Kind::sint && sint >= 0) return static_cast<std::uint64_t>(sint);
  return std::nullopt;
}

std::optional<std::string> Value::as_text() const {
  if (kind != Kind::str) return std::nullopt;
  return str;
}

// Parser exceptions are turned into error texts, so bad input does not throw at the caller. A lone
// type byte leaves an empty body, which the parser rejects as incomplete.
std::expected<std::pair<std::uint8_t, Value>, std::string> decode_datagram(
    std::span<const std::uint8_t> datagram) {
  if (datagram.empty()) return std::unexpected("empty datagram");
  if (datagram.size() > kMaxDatagram) return std::unexpected("datagram too large");
  const auto body = datagram.subspan(1);
  // No container can hold more elements than the body has bytes, so a
  // hostile header cannot make the parser allocate far beyond the datagram.
  const std::size_t n = std::max<std::size_t>(body.size(), 1);
  // The limits apply in turn to arrays, maps, strings, binaries, extensions and depth. For a
  // 5-byte datagram n is 4, so an array header announcing a million elements is refused instead of
  // reserved.
  const msgpack::unpack_limit limit(n, n, n, n, n, kMaxDepth);
  try {
    std::size_t offset = 0;
    const auto handle = msgpack::unpack(reinterpret_cast<const char*>(body.data()), body.size(), offset,
                                        nullptr, nullptr, limit);
    // unpack stops after one value and leaves offset at its end. A body of 01 02 holds the value
    // 1, offset is 1 of 2, and one trailing byte is reported.
    if (offset != body.size()) {
      return std::unexpected("trailing bytes after the value: " + std::to_string(body.size() - offset));
    }
    // The copy is made while handle is alive, since the object it gives points into memory that
    // handle owns.
    return std::pair{datagram[0], from_object(handle.get())};
  } catch (const std::exception& e) {
    return std::unexpected(std::string("msgpack: ") + e.what());
  }
}

// Collects chunks by hash, so chunks of several payloads may be interleaved and may arrive in any
// order. A payload lacking a chunk at the end of the list is left out.
std::vector<Payload> assemble(const std::vector<Datagram>& all, std::string_view type) {
  struct Partial {
    std::uint64_t total = 0;
    std::uint64_t have = 0;
    std::map<std::uint64_t, Bytes> pieces;  // by order
  };
  std::map<Bytes, Partial> open;
  std::vector<Payload> out;
  for (const auto& d : all) {
    const Value* t = d.field("Type");
    const Value* hash = d.field("Hash");
    const Value* total = d.field("Total");
    const Value* order = d.field("Order");
    const Value* data = d.field("Data");
    // A Type that is not text yields nullopt, which differs from every type asked for, so such a
    // datagram is skipped too.
    if (d.type != 5 || !t || t->as_text() != type || !hash || !total || !order || !data) continue;
    if (!total->as_uint() || !order->as_uint()) continue;
    auto& p = open[hash->bin];
    // A new entry starts with total 0 and takes its size here. If a later chunk with the same hash
    // states another Total, the pieces gathered so far are dropped and counting restarts.
    if (p.total != *total->as_uint()) p = Partial{*total->as_uint(), 0, {}};
    // Without this, a chunk sent twice would be added to have twice and the payload would look
    // complete too early.
    if (p.pieces.count(*order->as_uint())) continue;  // a duplicate chunk
    p.have += data->bin.size();
    p.pieces[*order->as_uint()] = data->bin;
    // Total counts bytes, not chunks. With Total 3000 and pieces of 1400, 1400 and 200, have
    // reaches 2800 and waits, then 3000 and goes on.
    if (p.have < p.total) continue;
    Payload whole;
    whole.hash = hash->bin;
    for (auto& [i, piece] : p.pieces) whole.bytes.insert(whole.bytes.end(), piece.begin(), piece.end());
    // decode_datagram expects a type byte in front, so a dummy 0 is added to this copy;
    // whole.bytes stays without it. If decoding fails, the payload is still listed, with no value.
    Bytes typed{0};
    typed.insert(typed.end(), whole.bytes.begin(), whole.bytes.end());
    if (auto v = decode_datagram(typed)) whole.value = std::move(v->second);
    out.push_back(std::move(whole));
    // Forgetting the finished payload lets a second sending of the same hash be gathered from the
    // start.
    open.erase(hash->bin);
  }
  return out;
}

// Each step after the socket is opened reports failure through fail, which closes it. The object
// takes over the descriptors only once all steps have succeeded.
std::expected<std::unique_ptr<FakeQtn>, std::string> FakeQtn::start(Options options) {
  in_addr bind_addr{};
  if (::inet_pton(AF_INET, options.bind_address.c_str(), &bind_addr) != 1) {
    return std::unexpected("invalid bind address: " + options.bind_address);
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(sys_error("socket"));
  auto fail = [fd](std::string text) {
    ::close(fd);
    return std::unexpected(std::move(text));
  };
  const int one = 1;
  // Address reuse only: port reuse would share unicast datagrams out between
  // two fakes on one port instead of giving each the ones sent to its address.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    return fail(sys_error("SO_REUSEADDR"));
  // 4 MiB. The result of the call is not checked, so the fake also runs with whatever size the
  // system grants.
  const int rcvbuf = 4 << 20;  // bursts of chunks arrive faster than a test reads
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  // Each datagram is dated by its arrival in the kernel, not by when this
  // thread got to it: a busy test process reads late.
  ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);

  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(options.port);
  sa.sin_addr = bind_addr;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return fail(sys_error("bind"));

  if (options.join_multicast) {
    ip_mreq mreq{};
    if (::inet_pton(AF_INET, options.multicast_group.c_str(), &mreq.imr_multiaddr) != 1) {
      return fail("invalid multicast group: " + options.multicast_group);
    }
    if (::inet_pton(AF_INET, options.multicast_interface.c_str(), &mreq.imr_interface) != 1) {
      return fail("invalid multicast interface: " + options.multicast_interface);
    }
    if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
      return fail(sys_error("IP_ADD_MEMBERSHIP"));
    }
  }

  socklen_t len = sizeof sa;
  // Reads the address back because port 0 makes the system choose one; port() then reports the
  // real number.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return fail(sys_error("getsockname"));

  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return fail(sys_error("pipe"));
  // The constructor is private, which rules out std::make_unique.
  return std::unique_ptr<FakeQtn>(new FakeQtn(fd, wake[0], wake[1], ntohs(sa.sin_port)));
}

FakeQtn::FakeQtn(int fd, int wake_read, int wake_write, std::uint16_t port)
    : fd_(fd), wake_read_(wake_read), wake_write_(wake_write), port_(port) {
  // Started in the body, when all members are built, because the loop uses the mutex, the
  // condition and the list at once.
  thread_ = std::thread([this] { receive_loop(); });
}

// The byte in the pipe ends the poll, which has no timeout of its own. The thread is joined before
// the descriptors are closed, so it cannot use a closed one or a number the system has given out
// again.
FakeQtn::~FakeQtn() {
  const char byte = 0;
  while (::write(wake_write_, &byte, 1) < 0 && errno == EINTR) {
  }
  thread_.join();
  ::close(fd_);
  ::close(wake_read_);
  ::close(wake_write_);
}

void FakeQtn::receive_loop() {
  std::vector<std::uint8_t> buf(kMaxDatagram + 1);
  pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Tested before the socket, so steady traffic cannot delay the stop. Datagrams still in the
    // socket are then dropped.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    sockaddr_in from{};
    iovec iov{buf.data(), buf.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))] = {};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // MSG_DONTWAIT keeps the thread from blocking here, out of reach of the pipe, if the datagram
    // poll announced is gone. MSG_TRUNC makes n the real length even when the buffer is shorter.
    const ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0) continue;
    Datagram d;
    // The fallback is the moment of reading; a kernel timestamp below moves it back.
    d.arrived = Clock::now();
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
      timespec stamp{};
      std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
      timespec wall{};
      ::clock_gettime(CLOCK_REALTIME, &wall);
      // The stamp is wall time but arrived is steady time, so only the difference carries over.
      // Stamped at 10.9 s and read at 12.1 s, this gives 2 s minus 0.8 s, or 1.2 s. A negative or
      // very large difference, as after a clock change, is ignored.
      const auto waited = std::chrono::seconds(wall.tv_sec - stamp.tv_sec) +
                          std::chrono::nanoseconds(wall.tv_nsec - stamp.tv_nsec);
      if (waited > std::chrono::nanoseconds::zero() && waited < std::chrono::seconds(60))
        d.arrived -= std::chrono::duration_cast<Clock::duration>(waited);
    }
    const std::size_t size = std::min(static_cast<std::size_t>(n), buf.size());
    d.bytes.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(size));
    if (!d.bytes.empty()) d.type = d.bytes[0];
    // An oversized datagram is still recorded, with its first bytes and an error, so it counts in
    // the totals.
    if (static_cast<std::size_t>(n) > kMaxDatagram) {
      d.error = "datagram too large";
    } else if (auto decoded = decode_datagram(d.bytes)) {
      d.value = std::move(decoded->second);
    } else {
      d.error = decoded.error();
    }
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    d.from_ip = ip;
    d.from_port = ntohs(from.sin_port);
    {
      // Held for the append alone; decoding is already done, so readers are not kept waiting by
      // it.
      std::lock_guard lock(mutex_);
      received_.push_back(std::move(d));
    }
    arrived_.notify_all();
  }
}

std::vector<Datagram> FakeQtn::datagrams() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::vector<Datagram> FakeQtn::of_type(std::uint8_t type) const {
  std::lock_guard lock(mutex_);
  std::vector<Datagram> out;
  for (const auto& d : received_) {
    if (d.type == type) out.push_back(d);
  }
  return out;
}

std::size_t FakeQtn::size() const {
  std::lock_guard lock(mutex_);
  return received_.size();
}

std::size_t FakeQtn::count(std::uint8_t type) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(received_.begin(), received_.end(),
                                                [type](const Datagram& d) { return d.type == type; }));
}

void FakeQtn::clear() {
  std::lock_guard lock(mutex_);
  received_.clear();
}

// pred runs with the mutex held and must not call members of this object that lock it, or it would
// deadlock. It is tested at once, so datagrams already received count. The timeout passes through
// patient, unlike in take_all.
bool FakeQtn::wait_until(const std::function<bool(const std::vector<Datagram>&)>& pred,
                         std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, test_support::patient(timeout), [&] { return pred(received_); });
}

std::vector<Datagram> FakeQtn::take_all(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  arrived_.wait_for(lock, timeout, [this] { return !received_.empty(); });
  // Emptying the list under the same lock as the wait means no datagram is lost or returned twice.
  return std::exchange(received_, {});
}

bool FakeQtn::wait_for_total(std::size_t n, std::chrono::milliseconds timeout) const {
  return wait_until([n](const std::vector<Datagram>& all) { return all.size() >= n; }, timeout);
}

bool FakeQtn::wait_for(std::uint8_t type, std::size_t n, std::chrono::milliseconds timeout) const {
  return wait_until(
      [type, n](const std::vector<Datagram>& all) {
        // Counts directly instead of calling count(), which would lock the mutex a second time.
        return static_cast<std::size_t>(std::count_if(
                   all.begin(), all.end(), [type](const Datagram& d) { return d.type == type; })) >= n;
      },
      timeout);
}

// match runs under the lock, so the same restriction holds as for pred in wait_until.
std::optional<Datagram> FakeQtn::wait_for_match(const std::function<bool(const Datagram&)>& match,
                                                std::chrono::milliseconds timeout) const {
  std::optional<Datagram> found;
  wait_until(
      [&](const std::vector<Datagram>& all) {
        const auto it = std::find_if(all.begin(), all.end(), match);
        if (it == all.end()) return false;
        // Copied while the lock is held, since the iterator may become invalid as soon as the
        // receiver appends again.
        found = *it;
        return true;
      },
      timeout);
  return found;
}

}  // namespace fake_qtn
