#pragma once
// A simulated FileTransfer service: serves the files of a virtual tree in
// 4096-byte chunks, with scripted faults per file, and records every request
// it reads so that tests can assert on them.
//
// Every byte is written and read from the protocol's layouts here, never with
// the bridge's builders or parsers. A connection begins with the client's
// service announcement (unframed); after it, every message in both
// directions is one frame: u32 length, then the payload.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "stagelinq-sim/sl_sim.h"

namespace slsim {

inline constexpr std::uint32_t kFtChunk = 4096;

// Files by their path on the device ("/SD/Engine Library/Music/a.mp3"), each
// held in memory or read from disk when a transfer asks for it.
class VirtualTree {
 public:
  void put(const std::string& path, Bytes bytes);
  // The file on disk, read at each transfer.
  void put_file(const std::string& path, const std::filesystem::path& on_disk);
  void remove(const std::string& path);
  // Every regular file under `dir` appears as "/<its path relative to dir>";
  // the top-level folders are the device's volumes. The count of files added.
  std::size_t add_directory(const std::filesystem::path& dir);
  // Paths this tree lacks are looked up there (a device's own files over shared ones).
  void set_fallback(std::shared_ptr<const VirtualTree> fallback);
  // The file's bytes; nothing when the tree has no such file or it cannot be read.
  std::optional<std::shared_ptr<const Bytes>> get(const std::string& path) const;

 private:
  std::shared_ptr<const VirtualTree> fallback_;
  struct Entry {
    std::shared_ptr<const Bytes> bytes;
    std::filesystem::path on_disk;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Entry> files_;
};

// What the service does with one file's transfer.
enum class FtFault {
  None,           // the chunks in order, once each
  Duplicated,     // every chunk twice
  OutOfOrder,     // the chunks from last to first
  Short,          // each chunk first with half its bytes (announcing its full size), then whole
  OutOfRange,     // before the last chunk: one off the 4096 grid and one beyond the file, both of other bytes
  Stall,          // the first chunk, then silence on the connection
  StallMidFrame,  // the first chunk and part of the second frame, then silence
  Disconnect,     // the first chunk, then a Disconnect message; later requests are served again
  Refuse,         // a Disconnect message instead of the transfer id
  Late,           // the first chunk, then the rest after `late_after` (a transfer the client gave up)
  ResendForever,  // the first chunk, then the same chunk again every `resend_every`, never the rest
  Trickle,        // the chunks in order, one every `trickle_every`
  HugeLastChunk,  // announces `huge_size` bytes and sends only the last chunk of that size, then silence
  TimecodeForever,  // a Timecode every `resend_every` instead of the transfer id
  DropOnRequest,    // closes the connection when the transfer id is asked for
  // Its transfer id is sent again `repeat_after` later, or just before the
  // answer to the next transfer id request when that comes first.
  RepeatTransferId,
  // Answered with the file's size but the id of the connection's transfer
  // before it (whose chunks that id then brings); the first one is answered right.
  WrongTransferId,
  // The file shrinks to `shrink_to` bytes while it is served: the chunks the
  // shorter file has, the one at its end short, then nothing. Later
  // transfers serve the shorter file whole.
  Shrink,
  // The chunks in order, the last one padded with zeros to a whole chunk and announcing 4096 bytes.
  PadLastChunk,
  // Every transfer of the connection answered with the id 1.
  SameTransferId,
};

// Lets a test close every open connection of the service at once, as a
// device does that drops its connections while the client is idle.
class FtControl {
 public:
  void drop_connections() { generation_.fetch_add(1); }
  std::size_t generation() const { return generation_.load(); }
  // A medium put in or taken out: every later sources request gets this list.
  void set_sources(std::vector<std::string> names) {
    std::lock_guard lock(mutex_);
    sources_ = std::move(names);
  }
  std::optional<std::vector<std::string>> sources() const {
    std::lock_guard lock(mutex_);
    return sources_;
  }

 private:
  std::atomic<std::size_t> generation_{0};
  mutable std::mutex mutex_;
  std::optional<std::vector<std::string>> sources_;
};

// One request that the service read.
struct FtRequest {
  enum class Kind { Announcement, Sources, TransferId, Chunks, Complete, Other };
  Kind kind = Kind::Other;
  std::size_t connection = 0;  // 1 for the first connection the service accepted
  std::string text;            // the announcement's service name, or the transfer id request's path
  std::uint32_t txid = 0;      // chunk request
  std::uint32_t first = 0, last = 0;
  std::uint32_t message_id = 0;  // of any frame with the "fltx" magic
};

// The requests of every connection, in arrival order.
class FtRecord {
 public:
  void add(FtRequest r);
  std::vector<FtRequest> requests() const;
  std::vector<std::string> transfer_paths() const;  // the paths of the transfer id requests
  std::size_t connections() const;
  bool wait_until(const std::function<bool(const std::vector<FtRequest>&)>& pred,
                  std::chrono::milliseconds timeout) const;
  std::size_t next_connection();

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<FtRequest> requests_;
  std::size_t connections_ = 0;
};

struct FileTransferOptions {
  std::vector<std::string> sources = {"SD"};
  // The first this many sources requests get an empty list.
  std::size_t empty_source_answers = 0;
  std::map<std::string, FtFault> faults;  // by path
  std::optional<FtFault> every_file;      // for the files not named in `faults`; else they are served whole
  std::chrono::milliseconds late_after{500};
  std::chrono::milliseconds resend_every{20000};
  std::chrono::milliseconds trickle_every{100};
  std::uint32_t huge_size = 536'870'911;
  std::chrono::milliseconds repeat_after{300};
  std::uint32_t shrink_to = 4096 + 1000;
  std::shared_ptr<FtRecord> record = std::make_shared<FtRecord>();
  std::shared_ptr<FtControl> control = std::make_shared<FtControl>();
};

// Byte forms of the service's responses, written from the layouts.
Bytes ft_sources_message(const std::vector<std::string>& names);
Bytes ft_transfer_id_message(std::uint32_t file_size, std::uint32_t txid);
Bytes ft_chunk_message(std::uint32_t offset, std::uint32_t chunk_size, const std::uint8_t* data,
                       std::size_t n);
Bytes ft_disconnect_message();

// A network string from UTF-8 text, as UTF-16BE code units.
Bytes ft_network_string(std::string_view utf8);

ServiceHandler filetransfer_service(std::shared_ptr<VirtualTree> tree, FileTransferOptions options = {});

}  // namespace slsim
