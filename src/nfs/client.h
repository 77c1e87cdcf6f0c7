#pragma once
// The bridge's own minimal client for a player's media: portmapper GETPORT,
// MOUNT version 1 MNT and NFS version 2 GETATTR, LOOKUP, READ and READDIR over
// UDP, with the players' retry and pacing rules.
//
// One client serves one generation run and is used by one task at a time:
// every operation takes the client exclusively (the xid counter is a plain
// integer for that reason). Operations return their failures as texts and log
// nothing; the caller decides what to report. Calling order: connect, mount one
// export, then any resolve_path / lookup / download_file / walk_audio_files with
// handles from that mount. There is no unmount; dropping the client closes its
// socket.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "nfs/rpc.h"
#include "nfs/transport.h"
#include "rt/byte_budget.h"
#include "rt/grow.h"

namespace nfs {

// An audio file found on the medium: its path from the export's root ("/"
// first), its handle and its size from the LOOKUP attributes.
struct AudioFile {
  std::string path;
  Handle handle{};
  std::uint32_t size = 0;
  bool operator==(const AudioFile&) const = default;
};

struct LookupResult {
  Handle handle{};
  FileAttr attr;
};

// How a walk ended: at the end of the medium, or early, with only a part of
// its files: at a call the player did not answer, or with its overall budget
// (the time of Timing::walk_budget, or WalkLimits::max_total_entries) spent.
enum class WalkEnd { Complete, Unanswered, OutOfTime, TooManyEntries };

// The walk's list, and whether the walk ran to its end.
struct WalkResult {
  std::vector<AudioFile> files;
  bool complete = true;
  WalkEnd end = WalkEnd::Complete;
  // Directory entries listed in all.
  std::size_t entries = 0;
};

// Where a walk stopped: the directories it is inside of, depth first, each
// with its listing and how far that listing was looked at, so that a later
// walk of the same medium goes on from there instead of from the root. A
// walk that ended has an empty stack.
struct WalkCursor {
  struct Dir {
    Handle handle{};
    std::string path;
    int depth = 0;
    bool listed = false;
    std::vector<DirEntry> entries{};
    std::size_t next = 0;
  };
  std::vector<Dir> stack;
  // Directories already listed: a server whose tree loops back cannot keep the walk going.
  std::set<Handle> visited;
  // Entries listed over all the walks so far.
  std::size_t entries = 0;
  // The walk has ended: at the end of the medium, or at its entry bound.
  bool finished() const { return stack.empty(); }
  static WalkCursor at_root(const Handle& root) {
    WalkCursor c;
    c.stack.push_back(Dir{root, "", 0, false, {}, 0});
    return c;
  }
};

// Asked between two steps of a long transfer; false stops it.
using KeepGoing = std::function<bool()>;

struct WalkLimits {
  int max_depth = 8;
  // Bounds on one directory's listing, against servers that never end it.
  std::size_t max_entries_per_dir = 65536;
  std::size_t max_readdir_calls_per_dir = 4096;
  // Entries listed in the whole walk: an endless tree of new directories
  // must not hold the walk (and the one generation) for ever.
  std::size_t max_total_entries = 100000;
};

// The error of a download that its caller stopped.
inline constexpr std::string_view kDownloadStopped = "download stopped";

// The kept extensions of the walk, compared in lower case.
bool is_audio_extension(std::string_view ext_lower);

class NfsClient {
 public:
  // A client on the given transport, before port discovery (tests and connect).
  NfsClient(std::unique_ptr<Transport> transport, std::string host, Timing timing = {});
  NfsClient(NfsClient&&) noexcept;
  NfsClient& operator=(NfsClient&&) noexcept;
  ~NfsClient();

  // A UDP socket on the calling coroutine's executor, then the MOUNT and NFS
  // ports from the player's portmapper.
  static asio::awaitable<std::expected<NfsClient, std::string>> connect(std::string host, Timing timing = {});
  // Port discovery on a given transport.
  static asio::awaitable<std::expected<NfsClient, std::string>> connect(std::unique_ptr<Transport> transport,
                                                                        std::string host, Timing timing = {});

  static std::expected<std::size_t, std::string> parse_reply(ByteSpan reply) {
    return nfs::parse_reply(reply);
  }
  static std::expected<ByteSpan, std::string> parse_read_data(ByteSpan reply) {
    return nfs::parse_read_data(reply);
  }

  // One call with up to three attempts; the whole reply datagram.
  asio::awaitable<std::expected<Bytes, std::string>> rpc_call(std::uint16_t port, std::uint32_t program,
                                                              std::uint32_t version, std::uint32_t procedure,
                                                              ByteSpan args);
  asio::awaitable<std::expected<std::uint16_t, std::string>> get_port(std::uint32_t program,
                                                                      std::uint32_t version);
  asio::awaitable<std::expected<Handle, std::string>> mount(std::string_view export_path);
  asio::awaitable<std::expected<LookupResult, std::string>> lookup(const Handle& dir, std::string_view name);
  asio::awaitable<std::expected<FileAttr, std::string>> get_attr(const Handle& handle);
  asio::awaitable<std::expected<LookupResult, std::string>> resolve_path(const Handle& root,
                                                                         std::string_view path);

  // The whole file in memory. `size` above `max_bytes` is an error before
  // anything is allocated (the audio ceiling by default; the database reader's
  // caller passes its own); below it, it is only address space: the memory
  // grows with the bytes that arrive, and never moves them.
  // `keep_going` is asked before each further READ; when it says no the
  // download ends with kDownloadStopped.
  // With a `lease`, no byte is asked for that the lease does not hold: it
  // grows ahead of the requests while its budget has room, and the download
  // waits, asking for nothing, while it has none.
  asio::awaitable<std::expected<rt::GrowBuffer, std::string>> download_file(
      const Handle& handle, std::uint32_t size, std::uint64_t max_bytes, KeepGoing keep_going = {},
      rt::ByteBudget::Lease* lease = nullptr);
  asio::awaitable<std::expected<rt::GrowBuffer, std::string>> download_file(const Handle& handle,
                                                                            std::uint32_t size);

  asio::awaitable<std::expected<std::vector<DirEntry>, std::string>> read_dir(const Handle& dir);
  asio::awaitable<WalkResult> walk_audio_files(const Handle& root, WalkLimits limits = {});
  // Goes on with the walk of `cursor` for one budget (Timing::walk_budget),
  // or until `keep_going` says no before a call; the result holds the files
  // found by this part only, and says Complete once the cursor has finished.
  asio::awaitable<WalkResult> continue_walk(WalkCursor& cursor, WalkLimits limits = {},
                                            KeepGoing keep_going = {});

  const std::string& host() const { return host_; }
  std::uint32_t xid() const { return xid_; }
  std::uint16_t mount_port() const { return mount_port_; }
  std::uint16_t nfs_port() const { return nfs_port_; }

 private:
  // One directory's listing, at most `max_entries`, ending early (with what
  // it has) once `deadline` has passed.
  asio::awaitable<std::expected<std::vector<DirEntry>, std::string>> read_dir_limited(
      const Handle& dir, const WalkLimits& limits, std::size_t max_entries, rt::Instant deadline);
  std::uint32_t next_xid() { return ++xid_; }

  std::unique_ptr<Transport> transport_;
  std::string host_;
  std::uint32_t xid_ = 1;
  std::uint16_t mount_port_ = 0;
  std::uint16_t nfs_port_ = 0;
  Timing timing_;
  // Set by rpc_call when its last call got no answer at all.
  bool unanswered_ = false;
  Bytes recv_buf_;
};

}  // namespace nfs
