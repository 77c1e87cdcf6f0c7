#pragma once
// An NFS fixture server of our own: portmapper GETPORT, MOUNT MNT with the
// players' export names, NFS GETATTR, LOOKUP, READ and READDIR (cookie paging)
// over an in-memory tree, with a request log and a seeded fault schedule.
//
// FixtureCore is the protocol logic, one request in, the datagrams to send out;
// FixtureServer runs it on a thread with UDP sockets; FixtureTransport feeds it
// straight from a client on a manual clock, for timing tests without sockets.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "nfs/transport.h"
#include "rt/clock.h"

namespace nfs_fixture {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint32_t kNfsOk = 0;
inline constexpr std::uint32_t kNfsErrNoEnt = 2;
inline constexpr std::uint32_t kNfsErrNotDir = 20;
inline constexpr std::uint32_t kNfsErrStale = 70;

// The medium: a tree whose top-level directories are the exports ("B" is
// mounted as "/B/", "C" as "/C/"). A test may change it between requests,
// never while a FixtureServer thread serves it.
class FixtureFs {
 public:
  // Handles carry the generation: those of a medium with another generation
  // (one taken out and put back) are stale here.
  explicit FixtureFs(std::uint32_t generation = 0);
  std::uint32_t generation() const { return generation_; }
  // Adds a file at an absolute path such as "/C/Contents/x.mp3", creating its
  // directories, with a modification time in seconds.
  void add_file(const std::string& path, Bytes data, std::uint32_t mtime = 0);
  // The same with bytes that other files (of this medium or another) may share.
  void add_shared_file(const std::string& path, std::shared_ptr<const Bytes> data, std::uint32_t mtime = 0);
  // Rewrites an existing file in place: the same handle and file id, new bytes and time.
  void replace_file(const std::string& path, Bytes data, std::uint32_t mtime = 0);
  void add_dir(const std::string& path);

  struct Node {
    std::string name;
    bool dir = false;
    std::uint32_t parent = 0;
    std::vector<std::uint32_t> children;
    std::shared_ptr<const Bytes> data;
    std::uint32_t mtime = 0;
  };
  const Node& node(std::uint32_t i) const { return nodes_[i]; }
  std::size_t size() const { return nodes_.size(); }
  std::optional<std::uint32_t> child(std::uint32_t dir, const std::string& name) const;
  std::optional<std::uint32_t> find(const std::string& path) const;

 private:
  std::uint32_t ensure_dir(const std::string& path);
  std::uint32_t generation_;
  std::vector<Node> nodes_;
};

// Every probability is per reply (or per request for loss) and drawn from one
// generator seeded with `seed`, so a schedule repeats exactly.
struct FaultPlan {
  std::uint64_t seed = 1;
  double loss = 0;            // the request is dropped
  double duplicate = 0;       // the reply is sent twice at once
  double late_duplicate = 0;  // a copy of the reply goes out again just before the next reply
  double reorder = 0;         // the reply is held back until after the next reply
  double wrong_xid = 0;       // a corrupted copy with another xid goes out first
  double foreign = 0;         // a corrupted copy goes out first from another address
  double truncated = 0;       // the reply is cut to 10 bytes
  double rejected = 0;        // the call is denied (MSG_DENIED)
  double short_read = 0;      // a READ brings half of what was asked
  double empty_read = 0;      // a READ brings no data
  double over_long = 0;       // a READ brings 512 bytes of filler beyond what was asked
  // The random reply faults above hit only READ replies (loss still hits every request).
  bool reads_only = false;
  // Deterministic faults.
  std::optional<std::uint32_t> read_error_offset =
      std::nullopt;  // READ at this offset answers read_error_status
  std::uint32_t read_error_status = kNfsErrStale;
  std::optional<std::string> noent_name = std::nullopt;  // LOOKUP of this name answers NOENT
  std::optional<std::string> stale_dir = std::nullopt;  // READDIR of the directory of this name answers STALE
  bool lookup_without_attrs = false;                    // LOOKUP replies end after the handle
  bool readdir_endless = false;    // READDIR never sets end-of-directory and lists on for ever
  bool readdir_self_loop = false;  // every directory holds "loop", which is the directory itself
  std::optional<std::size_t> silent_after = std::nullopt;  // requests answered before the server falls silent
  // The server falls silent for good at the first READ at this offset (mid-download).
  std::optional<std::uint32_t> silent_from_read_offset = std::nullopt;
  std::optional<std::uint16_t> mount_port =
      std::nullopt;  // GETPORT answers for MOUNT and NFS (default: the server's port)
  std::optional<std::uint16_t> nfs_port = std::nullopt;
  // Files' attributes announce this many bytes more than they hold; READs
  // past the real end come back empty.
  std::uint32_t claimed_extra_bytes = 0;
  // A drip: a READ is answered only when drip_every has passed since the last
  // answered one (others go unanswered), and brings at most drip_bytes.
  std::optional<std::chrono::nanoseconds> drip_every = std::nullopt;
  std::uint32_t drip_bytes = 1;
  // An endless tree: every directory also lists this many subdirectories
  // "d0", "d1" ..., each LOOKUP of which gives a directory never seen before.
  std::uint32_t endless_tree_fanout = 0;
};

struct RequestRecord {
  rt::Instant at{};
  std::uint32_t xid = 0;
  std::uint32_t program = 0;
  std::uint32_t procedure = 0;
  std::uint32_t offset = 0;  // READ
  std::uint32_t count = 0;   // READ
  std::uint32_t cookie = 0;  // READDIR
  std::string name;          // LOOKUP, MNT
  bool dropped = false;      // lost or unanswered by the schedule
};

struct Outgoing {
  Bytes data;
  bool foreign = false;  // sent from the other address
};

class FixtureCore {
 public:
  FixtureCore(std::shared_ptr<const FixtureFs> fs, FaultPlan plan, std::uint16_t service_port);
  // Thread-safe.
  std::vector<Outgoing> handle(std::span<const std::uint8_t> request, rt::Instant now);
  std::vector<RequestRecord> log() const;
  void set_service_port(std::uint16_t port);

 private:
  std::optional<Bytes> answer(std::span<const std::uint8_t> request, RequestRecord& rec, rt::Instant now);
  bool roll(double p);

  std::shared_ptr<const FixtureFs> fs_;
  FaultPlan plan_;
  std::uint16_t service_port_;
  mutable std::mutex mu_;
  std::mt19937_64 rng_;
  std::vector<RequestRecord> log_;
  std::optional<Bytes> held_ = std::nullopt;       // reordered reply
  std::optional<Bytes> late_copy_ = std::nullopt;  // late duplicate
  bool fallen_silent_ = false;
  std::optional<rt::Instant> last_drip_ = std::nullopt;
  std::uint32_t endless_serial_ = 0;
};

// Creates a socket (domain, type, protocol) or returns -1, like ::socket; lets
// a test open the server's sockets inside another network namespace.
using SocketFactory = std::function<int(int domain, int type, int protocol)>;

// The core on a UDP socket, on a thread of its own. Foreign copies go out from
// a second socket bound to `foreign_addr` (skipped when it cannot be bound).
class FixtureServer {
 public:
  FixtureServer(std::shared_ptr<const FixtureFs> fs, FaultPlan plan,
                const std::string& bind_addr = "127.0.0.1", std::uint16_t port = 0,
                const std::string& foreign_addr = "127.0.0.2");
  FixtureServer(std::shared_ptr<const FixtureFs> fs, FaultPlan plan, const SocketFactory& sockets,
                const std::string& bind_addr, std::uint16_t port, const std::string& foreign_addr = "");
  ~FixtureServer();
  FixtureServer(const FixtureServer&) = delete;
  FixtureServer& operator=(const FixtureServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::vector<RequestRecord> log() const { return core_.log(); }
  void stop();

 private:
  void run();
  FixtureCore core_;
  int fd_ = -1;
  int foreign_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A transport that hands each datagram to a FixtureCore and advances a manual
// clock instead of waiting: receive() with nothing queued moves the clock by
// its whole time-out, pause() by its duration. Replies are delivered after
// `latency`. Every send is recorded with its time.
class FixtureTransport final : public nfs::Transport {
 public:
  FixtureTransport(std::shared_ptr<FixtureCore> core, std::shared_ptr<rt::ManualClock> clock,
                   std::chrono::nanoseconds latency = std::chrono::milliseconds(1));
  asio::awaitable<bool> send(std::span<const std::uint8_t> datagram, std::uint16_t port) override;
  asio::awaitable<std::optional<nfs::Received>> receive(std::span<std::uint8_t> buffer,
                                                        std::chrono::nanoseconds timeout) override;
  void drain() override;
  asio::awaitable<void> pause(std::chrono::nanoseconds d) override;
  rt::Instant now() const override { return clock_->now(); }

  struct Sent {
    rt::Instant at;
    std::uint16_t port;
    Bytes data;
  };
  const std::vector<Sent>& sent() const { return sent_; }
  // Queues a datagram as if it had arrived (from the player or from elsewhere).
  void inject(Bytes data, bool from_host, std::chrono::nanoseconds delay = {});

 private:
  struct Pending {
    rt::Instant due;
    Bytes data;
    bool from_host;
  };
  std::shared_ptr<FixtureCore> core_;
  std::shared_ptr<rt::ManualClock> clock_;
  std::chrono::nanoseconds latency_;
  std::deque<Pending> queue_;
  std::vector<Sent> sent_;
};

}  // namespace nfs_fixture
