/*
 * Serves an in-memory file tree over the portmap, mount and NFS calls, and spoils its replies as a
 * FaultPlan directs. In FixtureCore, handle() takes one request datagram, has answer() parse it
 * and build the reply, then may drop, damage, repeat or hold back that reply. Two carriers feed
 * the core: FixtureServer runs a thread on a real UDP socket, while FixtureTransport queues
 * datagrams in the process and moves a manual clock instead of waiting. The random faults share
 * one seeded generator, so adding or moving a draw shifts the later ones.
 */
#include "nfs-fixture/fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "nfs/rpc.h"
#include "rt/bytes.h"

namespace nfs_fixture {

namespace {

constexpr std::uint32_t kReadDirReplyOverhead = 8;  // status word before, end-of-directory words after
constexpr std::uint32_t kMaxRead = 8192;
constexpr std::size_t kOverLongFill = 512;
constexpr std::uint8_t kHandleMagic[4] = {'V', 'B', 'F', 'X'};
// The node number of an endless tree's made-up directories.
constexpr std::uint32_t kEndlessNode = 0xFFFFFFFF;

void be32(Bytes& out, std::uint32_t v) { nfs::put_be32(out, v); }

// Layout: magic in bytes 0 to 3, node number in 4 to 7, the tree's generation in 8 to 11, zeros
// after that. A tree with another generation therefore refuses the handle.
nfs::Handle handle_of(const FixtureFs& fs, std::uint32_t node) {
  nfs::Handle h{};
  std::copy(std::begin(kHandleMagic), std::end(kHandleMagic), h.begin());
  rt::store_be32(h, 4, node);
  rt::store_be32(h, 8, fs.generation());
  return h;
}

// The reverse of handle_of(). `h` may be longer than a handle, since callers pass the whole
// argument block. The size test must stay first, as the dereferences below rely on those bytes
// being there.
std::optional<std::uint32_t> node_of(std::span<const std::uint8_t> h, const FixtureFs& fs) {
  if (h.size() < nfs::kHandleBytes ||
      !std::equal(std::begin(kHandleMagic), std::end(kHandleMagic), h.begin())) {
    return std::nullopt;
  }
  const std::uint32_t n = *rt::be32_at(h, 4);
  if (n >= fs.size() || *rt::be32_at(h, 8) != fs.generation()) return std::nullopt;
  return n;
}

// Holds a serial where a real handle has the generation. Each lookup takes a new serial, so a
// client that remembers handles to detect loops does not meet the same one again.
nfs::Handle endless_handle(std::uint32_t serial) {
  nfs::Handle h{};
  std::copy(std::begin(kHandleMagic), std::end(kHandleMagic), h.begin());
  rt::store_be32(h, 4, kEndlessNode);
  rt::store_be32(h, 8, serial);
  return h;
}

bool is_endless_handle(std::span<const std::uint8_t> h) {
  return h.size() >= nfs::kHandleBytes &&
         std::equal(std::begin(kHandleMagic), std::end(kHandleMagic), h.begin()) &&
         *rt::be32_at(h, 4) == kEndlessNode;
}

// "d" and digits: a made-up subdirectory of an endless tree.
bool endless_name(const std::string& name, std::uint32_t fanout) {
  if (name.size() < 2 || name[0] != 'd') return false;
  std::uint64_t v = 0;
  for (std::size_t i = 1; i < name.size(); ++i) {
    // Allows nine digits at most, which keeps `v` below a billion. With a fanout of 3, "d2" and
    // "d02" match, while "d3" and "d" do not.
    if (name[i] < '0' || name[i] > '9' || i > 9) return false;
    v = v * 10 + static_cast<std::uint64_t>(name[i] - '0');
  }
  return v < fanout;
}

// Eleven words and six zero time words: the same 17 words, 68 bytes, that put_attr() writes.
void put_dir_attr(Bytes& out, std::uint32_t file_id) {
  for (std::uint32_t w : {nfs::kTypeDirectory, 040755u, 2u, 0u, 0u, 4096u, 8192u, 0u, 8u, 1u, file_id})
    be32(out, w);
  for (int i = 0; i < 6; ++i) be32(out, 0);
}

// Writes 17 words, 68 bytes, in fixed order; corrupted() relies on that length to find the data of
// a READ reply.
void put_attr(Bytes& out, const FixtureFs& fs, std::uint32_t n, std::uint32_t extra = 0) {
  const auto& node = fs.node(n);
  // `extra` inflates only the size a file claims: 100 bytes with an extra of 50 report 150, yet
  // READ still ends at 100.
  const std::uint32_t size = node.data ? static_cast<std::uint32_t>(node.data->size()) + extra : 4096;
  be32(out, node.dir ? nfs::kTypeDirectory : 1);  // type
  be32(out, node.dir ? 040755 : 0100644);         // mode
  be32(out, node.dir ? 2 : 1);                    // nlink
  be32(out, 0);                                   // uid
  be32(out, 0);                                   // gid
  be32(out, size);                                // size
  be32(out, 8192);                                // blocksize
  be32(out, 0);                                   // rdev
  // Rounds up to 512-byte blocks: 513 bytes make 2 blocks.
  be32(out, (size + 511) / 512);                  // blocks
  be32(out, 1);                                   // fsid
  // Node numbers start at 0 for the root, so ids are shifted by one; READDIR numbers real nodes
  // the same way.
  be32(out, n + 1);                               // fileid
  be32(out, 0);                                   // atime
  be32(out, 0);
  be32(out, node.mtime);  // mtime
  be32(out, 0);
  be32(out, node.mtime);  // ctime
  be32(out, 0);
}

// Six words, 24 bytes: xid, reply, accepted, an empty verifier (flavour and length), accept
// status. With status 0 the caller appends the procedure's results.
Bytes reply_header(std::uint32_t xid, std::uint32_t accept_status = 0) {
  Bytes out;
  for (std::uint32_t w : {xid, 1u, 0u, 0u, 0u, accept_status}) be32(out, w);
  return out;
}

Bytes denied(std::uint32_t xid) {
  Bytes out;
  for (std::uint32_t w : {xid, 1u, 1u, 0u, 2u, 2u})
    be32(out, w);  // MSG_DENIED, RPC_MISMATCH, versions 2 to 2
  return out;
}

// Name of an XDR opaque at `pos`, decoded from UTF-16LE.
std::optional<std::string> xdr_name(std::span<const std::uint8_t> args, std::size_t pos) {
  const auto len = rt::be32_at(args, pos);
  if (!len) return std::nullopt;
  // The length comes from the request, so the slice can fail; the callers then go on with an empty
  // name.
  const auto bytes = rt::slice_at(args, pos + 4, *len);
  if (!bytes) return std::nullopt;
  return nfs::dec16(*bytes);
}

// Flips every data byte of a READ reply, so that a client accepting the copy corrupts its file.
Bytes corrupted(Bytes reply) {
  // Data starts after the 24-byte RPC header, 4 bytes of status, 68 of attributes and 4 of data
  // length, so byte 100 is the first one flipped. Shorter replies, such as errors, come back
  // unchanged.
  for (std::size_t i = 24 + 76; i < reply.size(); ++i) reply[i] ^= 0xFF;
  return reply;
}

}  // namespace

// Node 0 is the root and its own parent, so ".." there stays put. A node's number is its index in
// nodes_; nodes are only appended, which keeps numbers inside handles valid. /B and /C back the
// two exports that MNT accepts.
FixtureFs::FixtureFs(std::uint32_t generation) : generation_(generation) {
  nodes_.push_back(Node{"", true, 0, {}, nullptr});
  ensure_dir("/B");
  ensure_dir("/C");
}

// Compares names exactly; of two children with the same name, the one added first is found.
std::optional<std::uint32_t> FixtureFs::child(std::uint32_t dir, const std::string& name) const {
  for (std::uint32_t c : nodes_[dir].children) {
    if (nodes_[c].name == name) return c;
  }
  return std::nullopt;
}

// Empty parts are skipped, so "/B/", "B" and "//B" name the same node, and "" or "/" gives the
// root.
std::optional<std::uint32_t> FixtureFs::find(const std::string& path) const {
  std::uint32_t cur = 0;
  std::size_t pos = 0;
  while (pos < path.size()) {
    auto end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty()) continue;
    const auto c = child(cur, part);
    if (!c) return std::nullopt;
    cur = *c;
  }
  return cur;
}

// Walks like find(), but creates each missing part as a directory on the way.
std::uint32_t FixtureFs::ensure_dir(const std::string& path) {
  std::uint32_t cur = 0;
  std::size_t pos = 0;
  while (pos < path.size()) {
    auto end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty()) continue;
    if (auto c = child(cur, part)) {
      cur = *c;
      continue;
    }
    // push_back may move the whole vector, so parent and child are held as indexes, not
    // references.
    nodes_.push_back(Node{part, true, cur, {}, nullptr});
    const auto idx = static_cast<std::uint32_t>(nodes_.size() - 1);
    nodes_[cur].children.push_back(idx);
    cur = idx;
  }
  return cur;
}

void FixtureFs::add_dir(const std::string& path) { ensure_dir(path); }

void FixtureFs::add_file(const std::string& path, Bytes data, std::uint32_t mtime) {
  add_shared_file(path, std::make_shared<const Bytes>(std::move(data)), mtime);
}

// Takes the bytes by shared pointer, so one buffer can stand behind several files without being
// copied.
void FixtureFs::add_shared_file(const std::string& path, std::shared_ptr<const Bytes> data,
                                std::uint32_t mtime) {
  // The path needs a slash: "/B/x/y.mp3" splits into directory "/B/x", created if missing, and
  // name "y.mp3".
  const auto slash = path.rfind('/');
  const std::uint32_t dir = ensure_dir(path.substr(0, slash));
  nodes_.push_back(Node{path.substr(slash + 1), false, dir, {}, std::move(data), mtime});
  nodes_[dir].children.push_back(static_cast<std::uint32_t>(nodes_.size() - 1));
}

// Changes an existing file in place, so its node number and the handles already given out stay
// valid and now read the new bytes. A path that is missing or names a directory goes to add_file()
// instead.
void FixtureFs::replace_file(const std::string& path, Bytes data, std::uint32_t mtime) {
  const auto node = find(path);
  if (!node || nodes_[*node].dir) return add_file(path, std::move(data), mtime);
  nodes_[*node].data = std::make_shared<const Bytes>(std::move(data));
  nodes_[*node].mtime = mtime;
}

// rng_ is seeded from the member plan_, as the parameter has been moved from; plan_ must therefore
// be declared before rng_.
FixtureCore::FixtureCore(std::shared_ptr<const FixtureFs> fs, FaultPlan plan, std::uint16_t service_port)
    : fs_(std::move(fs)), plan_(std::move(plan)), service_port_(service_port), rng_(plan_.seed) {}

void FixtureCore::set_service_port(std::uint16_t port) {
  std::lock_guard lock(mu_);
  service_port_ = port;
}

// Returns a copy made under the lock, so a caller can inspect it while requests still arrive on
// another thread.
std::vector<RequestRecord> FixtureCore::log() const {
  std::lock_guard lock(mu_);
  return log_;
}

// A probability of 0 returns before drawing, so a fault that is switched off leaves the random
// sequence of the others alone.
bool FixtureCore::roll(double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < p; }

// Returns the datagrams to send, in order; an empty list means the client hears nothing. The lock
// is held throughout, and answer() and roll() count on that, since they touch shared state without
// locking.
std::vector<Outgoing> FixtureCore::handle(std::span<const std::uint8_t> request, rt::Instant now) {
  std::lock_guard lock(mu_);
  RequestRecord rec;
  rec.at = now;
  std::vector<Outgoing> out;
  // Dropped requests are logged too, so the count only grows and the silence lasts. With
  // silent_after at 3, three requests get through and the fourth is the first one dropped.
  const bool silent = fallen_silent_ || (plan_.silent_after && log_.size() >= *plan_.silent_after);
  if (silent || roll(plan_.loss)) {
    rec.dropped = true;
    rec.xid = rt::be32_at(request, 0).value_or(0);
    log_.push_back(rec);
    return out;
  }
  auto reply = answer(request, rec, now);
  const bool is_read = rec.program == nfs::kNfsProgram && rec.procedure == nfs::kProcRead;
  // A READ at exactly this offset sets off the silence: its finished reply is thrown away, and
  // later requests of whatever kind are dropped above.
  if (is_read && plan_.silent_from_read_offset && rec.offset == *plan_.silent_from_read_offset) {
    fallen_silent_ = true;
    rec.dropped = true;
    reply.reset();
  }
  log_.push_back(rec);
  // No reply means a malformed call or a READ held off by the drip limit. Such a request is
  // logged, but not marked as dropped.
  if (!reply) return out;
  // Spares other procedures the faults below. Loss was rolled earlier, before the procedure was
  // known, so it can still hit them.
  if (plan_.reads_only && !is_read) {
    out.push_back({std::move(*reply), false});
    return out;
  }

  // Ten bytes keep the xid but cut into the 24-byte header. The copies made further down are taken
  // from the cut reply.
  if (roll(plan_.truncated)) reply->resize(10);
  if (roll(plan_.wrong_xid)) {
    Bytes copy = corrupted(*reply);
    // XOR with a nonzero constant ensures that the xid differs from the request's.
    rt::store_be32(copy, 0, rec.xid ^ 0x5A5A5A5A);
    out.push_back({std::move(copy), false});
  }
  if (roll(plan_.foreign)) out.push_back({is_read ? corrupted(*reply) : *reply, true});
  // Sends the copy saved by an earlier call before a new one is saved below; the other way round,
  // the copy would leave together with its own original.
  if (late_copy_) {
    out.push_back({std::move(*late_copy_), false});
    late_copy_.reset();
  }
  if (roll(plan_.late_duplicate)) late_copy_ = *reply;
  // Holds one reply at a time. With a reorder chance of 1, reply 1 is held, reply 2 goes out
  // followed by reply 1, and reply 3 is held again.
  if (roll(plan_.reorder) && !held_) {
    held_ = std::move(*reply);
    return out;
  }
  out.push_back({*reply, false});
  if (roll(plan_.duplicate)) out.push_back({*reply, false});
  if (held_) {
    out.push_back({std::move(*held_), false});
    held_.reset();
  }
  return out;
}

// Fills `rec` as it parses, and handle() needs program, procedure and offset from it afterwards.
// Returns nullopt when the client should get no reply at all.
std::optional<Bytes> FixtureCore::answer(std::span<const std::uint8_t> req, RequestRecord& rec,
                                         rt::Instant now) {
  rt::FieldReader r(req);
  rec.xid = r.be32(0);
  const std::uint32_t type = r.be32(4), rpcvers = r.be32(8);
  rec.program = r.be32(12);
  const std::uint32_t version = r.be32(16);
  rec.procedure = r.be32(20);
  const std::uint32_t cred_len = r.be32(28);
  // Opaque fields are padded to four bytes: a credential of 5 bytes takes 8, so the verifier
  // starts at 40. The 64-bit sum keeps a length near 2^32 from wrapping past the size check.
  const std::uint64_t verf_at = 32 + ((std::uint64_t{cred_len} + 3) & ~std::uint64_t{3});
  if (!r.ok() || type != 0 || rpcvers != 2 || verf_at + 8 > req.size()) return std::nullopt;
  const std::uint32_t verf_len = *rt::be32_at(req, static_cast<std::size_t>(verf_at + 4));
  const std::uint64_t args_at = verf_at + 8 + ((std::uint64_t{verf_len} + 3) & ~std::uint64_t{3});
  if (args_at > req.size()) return std::nullopt;
  const auto args = req.subspan(static_cast<std::size_t>(args_at));
  const bool read_call = rec.program == nfs::kNfsProgram && rec.procedure == nfs::kProcRead;
  if ((read_call || !plan_.reads_only) && roll(plan_.rejected)) return denied(rec.xid);

  const auto& fs = *fs_;
  Bytes out = reply_header(rec.xid);
  if (rec.program == nfs::kPortmapProgram && version == nfs::kPortmapVersion &&
      rec.procedure == nfs::kProcGetPort) {
    // A program other than mount or NFS gets port 0, portmap's answer for "not registered". The
    // plan can point either service at another port.
    const std::uint32_t prog = rt::be32_at(args, 0).value_or(0);
    std::uint16_t port = 0;
    if (prog == nfs::kMountProgram) port = plan_.mount_port.value_or(service_port_);
    if (prog == nfs::kNfsProgram) port = plan_.nfs_port.value_or(service_port_);
    be32(out, port);
    return out;
  }
  if (rec.program == nfs::kMountProgram && version == nfs::kMountVersion && rec.procedure == nfs::kProcMnt) {
    rec.name = xdr_name(args, 0).value_or("");
    // The name must match with its trailing slash, although find() itself would ignore it.
    const bool is_export = rec.name == "/B/" || rec.name == "/C/";
    const auto node = is_export ? fs.find(rec.name) : std::nullopt;
    if (!node) {
      be32(out, kNfsErrNoEnt);
      return out;
    }
    be32(out, 0);
    const auto h = handle_of(fs, *node);
    out.insert(out.end(), h.begin(), h.end());
    return out;
  }
  // Accept status 1 is PROG_UNAVAIL. Portmap and mount calls that matched neither branch above end
  // here too.
  if (rec.program != nfs::kNfsProgram || version != nfs::kNfsVersion) return reply_header(rec.xid, 1);

  const std::uint32_t fanout = plan_.endless_tree_fanout;
  const std::uint32_t extra = plan_.claimed_extra_bytes;
  // Comes before the handle is checked, so a made-up name resolves under whatever handle is given,
  // and it hides a real child of that name.
  if (fanout > 0 && rec.procedure == nfs::kProcLookup) {
    rec.name = xdr_name(args, nfs::kHandleBytes).value_or("");
    if (endless_name(rec.name, fanout)) {
      be32(out, 0);
      // Looking up the same name twice gives two different handles and file ids.
      const std::uint32_t serial = ++endless_serial_;
      const auto h = endless_handle(serial);
      out.insert(out.end(), h.begin(), h.end());
      put_dir_attr(out, 0x80000000u | serial);
      return out;
    }
  }
  if (fanout > 0 && is_endless_handle(args)) {
    if (rec.procedure == nfs::kProcGetAttr) {
      be32(out, 0);
      put_dir_attr(out, 0x80000000u | *rt::be32_at(args, 8));
      return out;
    }
    if (rec.procedure == nfs::kProcReadDir) {
      rec.cookie = rt::be32_at(args, 32).value_or(0);
      be32(out, 0);
      // The cookie is the next index to list: with a fanout of 5, cookie 2 gives d2 to d4, and
      // cookie 5 gives an empty list with the end mark.
      for (std::uint32_t i = rec.cookie; i < fanout; ++i) {
        be32(out, 1);
        be32(out, 0x40000000u + i);
        nfs::put_xdr_opaque(out, nfs::enc16("d" + std::to_string(i)));
        be32(out, i + 1);
      }
      be32(out, 0);
      be32(out, 1);
      return out;
    }
    be32(out, kNfsErrNoEnt);
    return out;
  }
  // May be empty; each case below answers that with a stale-handle status.
  const auto node = node_of(args, fs);
  switch (rec.procedure) {
    case nfs::kProcGetAttr:
      if (!node) {
        be32(out, kNfsErrStale);
        return out;
      }
      be32(out, 0);
      put_attr(out, fs, *node, extra);
      return out;
    case nfs::kProcLookup: {
      rec.name = xdr_name(args, nfs::kHandleBytes).value_or("");
      if (!node) {
        be32(out, kNfsErrStale);
        return out;
      }
      if (!fs.node(*node).dir) {
        be32(out, kNfsErrNotDir);
        return out;
      }
      std::optional<std::uint32_t> found;
      // "loop" leads back to the directory itself with the same handle, so a walk that does not
      // notice the repeat can descend without end.
      if (plan_.readdir_self_loop && rec.name == "loop") {
        found = *node;
      } else if (rec.name == ".") {
        found = *node;
      } else if (rec.name == "..") {
        found = fs.node(*node).parent;
      } else if (!(plan_.noent_name && *plan_.noent_name == rec.name)) {
        found = fs.child(*node, rec.name);
      }
      if (!found) {
        be32(out, kNfsErrNoEnt);
        return out;
      }
      be32(out, 0);
      const auto h = handle_of(fs, *found);
      out.insert(out.end(), h.begin(), h.end());
      if (!plan_.lookup_without_attrs) put_attr(out, fs, *found, extra);
      return out;
    }
    case nfs::kProcRead: {
      rec.offset = rt::be32_at(args, 32).value_or(0);
      rec.count = rt::be32_at(args, 36).value_or(0);
      if (!node || !fs.node(*node).data) {
        be32(out, kNfsErrStale);
        return out;
      }
      if (plan_.read_error_offset && *plan_.read_error_offset == rec.offset) {
        be32(out, plan_.read_error_status);
        return out;
      }
      const Bytes& data = *fs.node(*node).data;
      // An offset past the end is clamped, so it yields a successful read of 0 bytes. For a
      // 10000-byte file, offset 8192 and count 8192 give 1808 bytes.
      const std::size_t start = std::min<std::size_t>(rec.offset, data.size());
      std::size_t n = std::min<std::size_t>({rec.count, kMaxRead, data.size() - start});
      // A single byte is not halved, so a short read still makes progress; only the next fault
      // empties it.
      if (roll(plan_.short_read) && n > 1) n /= 2;
      if (roll(plan_.empty_read)) n = 0;
      if (plan_.drip_every) {
        // A READ that comes too soon gets no reply, and last_drip_ stays as it was, so retries do
        // not push the next answer further away.
        if (last_drip_ && now - *last_drip_ < *plan_.drip_every) return std::nullopt;
        last_drip_ = now;
        n = std::min<std::size_t>(n, plan_.drip_bytes);
      }
      const bool over = roll(plan_.over_long);
      be32(out, 0);
      put_attr(out, fs, *node, extra);
      // The stated length includes the fill, so it agrees with the bytes sent; the client has to
      // notice that it exceeds what it asked for.
      be32(out, static_cast<std::uint32_t>(n + (over ? kOverLongFill : 0)));
      out.insert(out.end(), data.begin() + start, data.begin() + start + n);
      if (over) out.insert(out.end(), kOverLongFill, 0xEE);
      return out;
    }
    case nfs::kProcReadDir: {
      rec.cookie = rt::be32_at(args, 32).value_or(0);
      const std::uint32_t count = rt::be32_at(args, 36).value_or(0);
      if (!node || !fs.node(*node).dir) {
        be32(out, node ? kNfsErrNotDir : kNfsErrStale);
        return out;
      }
      // Compares the bare name, so a directory of that name is hit wherever it lies in the tree.
      if (plan_.stale_dir && fs.node(*node).name == *plan_.stale_dir) {
        be32(out, kNfsErrStale);
        return out;
      }
      // The position in this list is the cookie, so the order must be the same on each call or a
      // listing fetched in pieces would skip or repeat entries.
      std::vector<std::pair<std::string, std::uint32_t>> names = {{".", *node + 1},
                                                                  {"..", fs.node(*node).parent + 1}};
      for (std::uint32_t c : fs.node(*node).children) names.emplace_back(fs.node(c).name, c + 1);
      if (plan_.readdir_self_loop) names.emplace_back("loop", *node + 1);
      for (std::uint32_t i = 0; i < fanout; ++i) names.emplace_back("d" + std::to_string(i), 0x40000000u + i);
      be32(out, 0);
      const std::size_t results_at = out.size();
      std::uint32_t used = kReadDirReplyOverhead;
      std::uint64_t index = rec.cookie;
      bool eof = true;
      // Endless listings go round the same names with ever larger cookies.
      const std::uint64_t total = plan_.readdir_endless ? std::uint64_t{1} << 31 : names.size();
      while (index < total) {
        // The modulo matters only for endless listings: with 5 names, index 7 gives names[2]. The
        // list holds at least "." and "..", so it is never a division by zero.
        const auto& [name, id] = names[index % names.size()];
        const Bytes enc = nfs::enc16(name);
        // Four words (entry flag, file id, name length, cookie) and the padded name: "abc" is 6
        // bytes in UTF-16, padded to 8, which makes 24.
        const std::uint32_t entry_bytes = 16 + ((static_cast<std::uint32_t>(enc.size()) + 3) & ~3u);
        // Stops before the client's byte limit is passed and leaves the end mark off, so the
        // client asks again from the last cookie.
        if (used + entry_bytes > count) {
          eof = false;
          break;
        }
        used += entry_bytes;
        be32(out, 1);
        be32(out, id);
        nfs::put_xdr_opaque(out, enc);
        be32(out, static_cast<std::uint32_t>(index + 1));
        ++index;
      }
      (void)results_at;
      be32(out, 0);
      be32(out, eof && !plan_.readdir_endless ? 1 : 0);
      return out;
    }
    default:
      return reply_header(rec.xid, 3);  // PROC_UNAVAIL
  }
}

namespace {

// Returns -1 on failure, with the socket closed again. `addr` must be a numeric IPv4 address; port
// 0 lets the system choose one.
int bound_udp(const SocketFactory& sockets, const std::string& addr, std::uint16_t port) {
  const int fd = sockets(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Large buffers help bursts of requests and replies survive; the system may grant less, and the
  // results are not checked.
  const int buf = 4 * 1024 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  if (::inet_pton(AF_INET, addr.c_str(), &sin.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

FixtureServer::FixtureServer(std::shared_ptr<const FixtureFs> fs, FaultPlan plan,
                             const std::string& bind_addr, std::uint16_t port,
                             const std::string& foreign_addr)
    : FixtureServer(
          std::move(fs), std::move(plan), [](int d, int t, int p) { return ::socket(d, t, p); }, bind_addr,
          port, foreign_addr) {}

FixtureServer::FixtureServer(std::shared_ptr<const FixtureFs> fs, FaultPlan plan,
                             const SocketFactory& sockets, const std::string& bind_addr, std::uint16_t port,
                             const std::string& foreign_addr)
    : core_(std::move(fs), std::move(plan), port) {
  fd_ = bound_udp(sockets, bind_addr, port);
  if (fd_ < 0) throw std::runtime_error("nfs fixture: cannot bind " + bind_addr + ":" + std::to_string(port));
  // For port 0 the real number is known only after bind, so it is read back and given to the core,
  // whose GETPORT replies announce it.
  sockaddr_in sin{};
  socklen_t len = sizeof sin;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len);
  port_ = ntohs(sin.sin_port);
  core_.set_service_port(port_);
  // A failure here does not throw: the descriptor stays negative and run() skips the foreign
  // replies.
  if (!foreign_addr.empty()) foreign_fd_ = bound_udp(sockets, foreign_addr, 0);
  // Started last, because run() uses both sockets and the core at once.
  thread_ = std::thread([this] { run(); });
}

// The thread must have ended before the sockets close; otherwise it could poll a descriptor number
// that is already closed or reused.
FixtureServer::~FixtureServer() {
  stop();
  if (fd_ >= 0) ::close(fd_);
  if (foreign_fd_ >= 0) ::close(foreign_fd_);
}

// Can be called again, as the destructor does, because a joined thread is no longer joinable. The
// wait is short: run() looks at stop_ at least every 20 ms while idle.
void FixtureServer::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void FixtureServer::run() {
  std::vector<std::uint8_t> buf(65536);
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) continue;
    for (const auto& o :
         core_.handle(std::span(buf.data(), static_cast<std::size_t>(n)), std::chrono::steady_clock::now())) {
      // A foreign reply leaves from the second socket, so the client sees another source address
      // than the one it asked.
      const int fd = o.foreign ? foreign_fd_ : fd_;
      if (fd < 0) continue;
      ::sendto(fd, o.data.data(), o.data.size(), 0, reinterpret_cast<const sockaddr*>(&from), len);
    }
  }
}

// queue_ stays sorted by due time. The shared clock moves only in receive() and pause(), so
// timeouts pass without real waiting.
FixtureTransport::FixtureTransport(std::shared_ptr<FixtureCore> core, std::shared_ptr<rt::ManualClock> clock,
                                   std::chrono::nanoseconds latency)
    : core_(std::move(core)), clock_(std::move(clock)), latency_(latency) {}

void FixtureTransport::inject(Bytes data, bool from_host, std::chrono::nanoseconds delay) {
  const auto due = clock_->now() + delay;
  // upper_bound puts a datagram behind those due at the same moment, which keeps the order that
  // handle() chose for its replies.
  auto it = std::upper_bound(queue_.begin(), queue_.end(), due,
                             [](rt::Instant t, const Pending& p) { return t < p.due; });
  queue_.insert(it, Pending{due, std::move(data), from_host});
}

// The core answers at once, and the replies become due after latency_. `port` is only recorded:
// the core tells services apart by program number.
asio::awaitable<bool> FixtureTransport::send(std::span<const std::uint8_t> datagram, std::uint16_t port) {
  sent_.push_back(Sent{clock_->now(), port, Bytes(datagram.begin(), datagram.end())});
  for (auto& o : core_->handle(datagram, clock_->now())) inject(std::move(o.data), !o.foreign, latency_);
  co_return true;
}

asio::awaitable<std::optional<nfs::Received>> FixtureTransport::receive(std::span<std::uint8_t> buffer,
                                                                        std::chrono::nanoseconds timeout) {
  const auto deadline = clock_->now() + timeout;
  // With nothing due in time, the clock jumps to the deadline as if the wait had happened; a later
  // datagram stays queued. One due exactly at the deadline still arrives.
  if (queue_.empty() || queue_.front().due > deadline) {
    clock_->set(deadline);
    co_return std::nullopt;
  }
  Pending p = std::move(queue_.front());
  queue_.pop_front();
  // An overdue datagram must not turn the clock back, so only a future due time moves it.
  if (p.due > clock_->now()) clock_->set(p.due);
  // A datagram longer than the buffer is cut and the rest is lost, as with a UDP socket.
  const std::size_t n = std::min(buffer.size(), p.data.size());
  std::copy_n(p.data.begin(), n, buffer.begin());
  co_return nfs::Received{n, p.from_host};
}

// Discards only what has already arrived; datagrams still under way stay queued and can turn up in
// a later receive().
void FixtureTransport::drain() {
  while (!queue_.empty() && queue_.front().due <= clock_->now()) queue_.pop_front();
}

// Datagrams that fall due meanwhile wait in queue_ for the next receive() or drain().
asio::awaitable<void> FixtureTransport::pause(std::chrono::nanoseconds d) {
  clock_->advance(d);
  co_return;
}

}  // namespace nfs_fixture
