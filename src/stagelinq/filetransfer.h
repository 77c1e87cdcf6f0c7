#pragma once
// The FileTransfer client: fetches the files of loaded tracks from a player
// and hands them over through on_audio.
//
// A file travels in chunks of 4096 bytes: chunk i sits at offset 4096 * i,
// the last one holds the rest. A transfer is complete when every chunk has
// arrived in full; duplicates and chunks carrying fewer bytes than they
// announce count nothing. The last chunk may be padded: its bytes past the
// end are cut off, and a chunk wholly past the end is passed over. Any other
// chunk that cannot be part of the announced file (off the grid, or
// announcing another length than its place holds) is another file's, or the
// file changed while served: the transfer fails at once. Only a new chunk
// restarts the chunk limit, and a transfer has an overall budget that grows
// with the size it announced. After a transfer is given up the client opens
// the service again, so that late chunks of it never land in another file.
//
// A download that failed where the device did not refuse the file (the
// connection broke, a limit passed, the file changed while served) is asked
// for again after a pause that doubles with each try, at most a few times; a
// refused or missing file is given up at once. Each gives up with one line
// that says why. A pause of the bridge itself holds no limit back: limits
// count from its end. The files' bytes count on the bridge's download budget.
//
// Every answer is matched to the request it answers. A device may give every
// transfer the same id, or start its count again, so a transfer id says
// little by itself. Only an answer alike to a recent transfer's (its id and
// size) may be the late echo of one: the device is then asked for its
// sources, and since it answers in order, another answer before that one's
// is this request's and the repeat is skipped; none, and the repeat was the
// answer. Anything else that answers nothing is skipped too, each with a
// rate-limited line.

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "rt/byte_budget.h"
#include "rt/grow.h"
#include "rt/rate_limit.h"
#include "stagelinq/context.h"
#include "stagelinq/service_wire.h"
#include "stagelinq/stream.h"

namespace stagelinq {

inline constexpr std::uint32_t kFtChunkBytes = 4096;

// Collects one file's chunks. What it holds grows with the chunks received,
// never with the announced size or the offset of one chunk: the chunks from
// the start on that have all arrived sit in one buffer (the announced size
// reserved as address space, so growing never moves them), a chunk that
// comes after a gap waits on its own until the gap closes.
class ChunkAssembler {
 public:
  // "file too large: {} bytes" above the audio file cap.
  static std::expected<ChunkAssembler, std::string> create(std::uint32_t file_size);

  std::uint32_t chunk_count() const { return static_cast<std::uint32_t>(have_.size()); }
  enum class Fit {
    Part,        // on the grid, announcing the length its place holds (the last one: at least that)
    PastTheEnd,  // wholly past the end: nothing of the file
    Misfit,      // cannot be part of the file
  };
  Fit fit(const Chunk& chunk) const;
  // True when the chunk was new and whole and is now held, without its bytes past the end.
  bool add(const Chunk& chunk);
  bool complete() const { return received_ == have_.size(); }
  // The file, once complete.
  rt::GrowBuffer take() { return std::move(buffer_); }
  // The file bytes held.
  std::size_t held_bytes() const;
  std::uint32_t file_size() const { return size_; }
  // The first chunk not yet held among those from the start on.
  std::uint32_t next_missing() const { return static_cast<std::uint32_t>(buffer_.size() / kFtChunkBytes); }

 private:
  explicit ChunkAssembler(std::uint32_t file_size);
  void append(const std::uint8_t* data, std::size_t n);
  std::uint32_t size_ = 0;
  std::vector<bool> have_;
  std::size_t received_ = 0;
  rt::GrowBuffer buffer_;                 // chunks 0 .. k-1, every one arrived
  std::map<std::size_t, Bytes> waiting_;  // by index, each after a gap
  std::size_t waiting_bytes_ = 0;
};

// The lines of the client's requests and transfers, per device: a few at
// once as ordinary loads write them, at most kFtLineBurst a kind each period
// under a flood of paths or stray answers.
inline constexpr std::size_t kFtLineBurst = 24;
std::shared_ptr<rt::LogRateLimiter> make_ft_line_limiter();

// The answers of the connection's last transfers that a repeat is compared with.
inline constexpr std::size_t kRecentAnswers = 8;

struct FtConnection {
  SharedStream stream;
  StreamReader reader;
  // Newest last; a missing file's answer that carries no id is none.
  std::deque<TransferId> recent_answers = {};
  // Answers to the sources requests that transfers sent, still to come.
  std::uint32_t sources_owed = 0;
  // Lines that a device's answers cause, per device.
  std::shared_ptr<rt::LogRateLimiter> lines = make_ft_line_limiter();

  bool repeats_recent(const TransferId& id) const;
  void take(const TransferId& id);
};

struct DownloadError {
  std::string text;
  // The connection can no longer be trusted (broken, stalled, or a transfer
  // given up whose frames may still come); it must be opened again. The
  // device did not refuse the file: it is worth asking again.
  bool connection_lost = false;
  // Of those, the connection itself failed (a read or write error, its end),
  // or the file changed while it was served, rather than the device stalling.
  bool broken = false;
};

using FtLog = std::function<void(const std::string&)>;

// What a download that stalled or lost its connection had received, for a
// try again of the same path: the device is asked only for the chunks from
// the first one missing on, when it announces the same size again. The
// lease holds the bytes meanwhile, so they stay counted.
struct FtPartial {
  std::string path;
  std::optional<ChunkAssembler> file;
  rt::ByteBudget::Lease lease;
};

// One file over the connection. An empty result means the device has no such
// file (size 0). The transfer id must come within timings.ft_transfer_id of
// the request and each new chunk within timings.ft_chunk of the one before:
// "transfer ID timeout", "chunk timeout". A slow device's large file takes as
// long as it takes while its chunks keep coming. Each limit counts from the
// end of a later pause of the bridge (`clocks`). With a lease, the file's
// bytes are taken in only as far as it may grow: a wait for room leaves the
// device waiting on its own socket, and counts against no limit. With
// `partial`, a download of its path and size goes on from what it holds, and
// one that stalls or loses the connection leaves what it received there.
asio::awaitable<std::expected<rt::GrowBuffer, DownloadError>> ft_download_file(
    FtConnection& conn, std::string_view path, const FtLog& log, const Timings& timings, FtClocks clocks,
    rt::ByteBudget::Lease* lease = nullptr, FtPartial* partial = nullptr);
// The same on the steady clock, its pauses found by its own waits, its bytes not counted.
asio::awaitable<std::expected<rt::GrowBuffer, DownloadError>> ft_download_file(FtConnection& conn,
                                                                               std::string_view path,
                                                                               const FtLog& log,
                                                                               const Timings& timings);

// The paths tried for one request, in order, without duplicates.
std::vector<std::string> candidate_paths(std::string_view path, const std::vector<std::string>& sources,
                                         std::string_view play_status);

asio::awaitable<void> filetransfer_client(DeviceContext ctx, std::uint16_t port, DownloadReceiver requests);

}  // namespace stagelinq
