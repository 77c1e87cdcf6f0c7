#pragma once
// The FileTransfer client: fetches the files of loaded tracks from a player
// and hands them over through on_audio.
//
// A file travels in chunks of 4096 bytes: chunk i sits at offset 4096 * i,
// the last one holds the rest. A transfer is complete when every chunk has
// arrived in full; duplicates, chunks off the grid or beyond the file and
// short chunks count nothing. After a transfer is given up the client opens
// the service again, so that late chunks of it never land in another file.

#include <cstdint>
#include <expected>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "stagelinq/context.h"
#include "stagelinq/service_wire.h"
#include "stagelinq/stream.h"

namespace stagelinq {

inline constexpr std::uint32_t kFtChunkBytes = 4096;

// Collects one file's chunks into a buffer that grows as they arrive.
class ChunkAssembler {
 public:
  // "file too large: {} bytes" above the audio file cap.
  static std::expected<ChunkAssembler, std::string> create(std::uint32_t file_size);

  std::uint32_t chunk_count() const { return static_cast<std::uint32_t>(have_.size()); }
  // True when the chunk was new and whole and is now held.
  bool add(const Chunk& chunk);
  bool complete() const { return received_ == have_.size(); }
  Bytes take() { return std::move(buffer_); }

 private:
  explicit ChunkAssembler(std::uint32_t file_size);
  std::uint32_t size_ = 0;
  std::vector<bool> have_;
  std::size_t received_ = 0;
  Bytes buffer_;
};

struct FtConnection {
  SharedStream stream;
  StreamReader reader;
};

struct DownloadError {
  std::string text;
  // The connection can no longer be trusted (broken, stalled, or a transfer
  // given up whose frames may still come); it must be opened again.
  bool connection_lost = false;
};

using FtLog = std::function<void(const std::string&)>;

// One file over the connection. An empty result means the device has no such
// file (size 0).
asio::awaitable<std::expected<Bytes, DownloadError>> ft_download_file(FtConnection& conn,
                                                                      std::string_view path, const FtLog& log,
                                                                      const Timings& timings);

// The paths tried for one request, in order, without duplicates.
std::vector<std::string> candidate_paths(std::string_view path, const std::vector<std::string>& sources,
                                         std::string_view play_status);

asio::awaitable<void> filetransfer_client(DeviceContext ctx, std::uint16_t port, DownloadReceiver requests);

}  // namespace stagelinq
