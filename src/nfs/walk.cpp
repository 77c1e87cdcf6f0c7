// READDIR listing and the walk that collects the medium's audio files.

#include <algorithm>
#include <array>
#include <set>
#include <unordered_set>

#include "nfs/client.h"

namespace nfs {

namespace {

constexpr std::uint32_t kReadDirCount = 4096;
constexpr std::array<std::string_view, 6> kAudioExtensions = {".mp3", ".wav",  ".aif",
                                                              ".m4a", ".flac", ".aiff"};

std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool skipped_name(std::string_view name) {
  return name.empty() || name == "." || name == ".." || name.starts_with("._");
}

}  // namespace

bool is_audio_extension(std::string_view ext_lower) {
  return std::find(kAudioExtensions.begin(), kAudioExtensions.end(), ext_lower) != kAudioExtensions.end();
}

struct NfsClient::WalkState {
  WalkLimits limits;
  std::vector<AudioFile> files;
  // Directories already walked: a server whose tree loops back cannot keep the walk going.
  std::set<Handle> visited;
  rt::Instant deadline{};
  std::size_t entries = 0;
  WalkEnd end = WalkEnd::Complete;
};

asio::awaitable<std::expected<std::vector<DirEntry>, std::string>> NfsClient::read_dir(const Handle& dir) {
  const WalkLimits limits;
  return read_dir_limited(dir, limits, limits.max_entries_per_dir, rt::Instant::max());
}

asio::awaitable<std::expected<std::vector<DirEntry>, std::string>> NfsClient::read_dir_limited(
    const Handle& dir, const WalkLimits& limits, std::size_t max_entries, rt::Instant deadline) {
  std::uint32_t cookie = 0;
  std::vector<DirEntry> entries;
  // A listing ends also when a server never sets end-of-directory: a cookie
  // that comes back, or the bounds on calls and entries.
  std::unordered_set<std::uint32_t> cookies{0};
  for (std::size_t calls = 0; calls < limits.max_readdir_calls_per_dir; ++calls) {
    Bytes args(dir.begin(), dir.end());
    put_be32(args, cookie);
    put_be32(args, kReadDirCount);
    const auto reply = co_await rpc_call(nfs_port_, kNfsProgram, kNfsVersion, kProcReadDir, args);
    if (!reply) co_return std::unexpected(reply.error());
    auto page = parse_read_dir(*reply);
    if (!page) co_return std::unexpected(page.error());
    co_await transport_->pause(timing_.readdir_pause);
    for (auto& e : page->entries) {
      if (entries.size() >= max_entries) co_return entries;
      entries.push_back(std::move(e));
    }
    if (!page->more || transport_->now() > deadline) co_return entries;
    cookie = entries.back().cookie;
    if (!cookies.insert(cookie).second) co_return entries;
  }
  co_return entries;
}

asio::awaitable<WalkResult> NfsClient::walk_audio_files(const Handle& root, WalkLimits limits) {
  WalkState state{limits, {}, {}, transport_->now() + timing_.walk_budget, 0, WalkEnd::Complete};
  co_await walk_dir(root, "", state, 0);
  co_return WalkResult{std::move(state.files), state.end == WalkEnd::Complete, state.end, state.entries};
}

asio::awaitable<bool> NfsClient::walk_dir(const Handle& dir, const std::string& dir_path, WalkState& state,
                                          int depth) {
  if (depth > state.limits.max_depth) co_return true;
  if (!state.visited.insert(dir).second) co_return true;
  const auto out_of_time = [&] {
    if (transport_->now() <= state.deadline) return false;
    state.end = WalkEnd::OutOfTime;
    return true;
  };
  if (out_of_time()) co_return false;
  const std::size_t room =
      state.limits.max_total_entries - std::min(state.entries, state.limits.max_total_entries);
  const auto entries = co_await read_dir_limited(
      dir, state.limits, std::min(room, state.limits.max_entries_per_dir), state.deadline);
  // A player that stopped answering would cost every remaining call its full
  // retries; the walk ends at once instead and says it is incomplete.
  if (!entries) {
    if (!unanswered_) co_return true;
    state.end = WalkEnd::Unanswered;
    co_return false;
  }
  state.entries += entries->size();
  // The entries listed are still looked at; the walk ends after them.
  const bool last = state.entries >= state.limits.max_total_entries;
  for (const auto& entry : *entries) {
    if (skipped_name(entry.name)) continue;
    if (out_of_time()) co_return false;
    const auto found = co_await lookup(dir, entry.name);
    if (!found) {
      if (unanswered_) {
        state.end = WalkEnd::Unanswered;
        co_return false;
      }
      continue;
    }
    co_await transport_->pause(timing_.lookup_pause);
    std::string path = dir_path + "/" + entry.name;
    if (found->attr.ftype == kTypeDirectory) {
      if (!last && !co_await walk_dir(found->handle, path, state, depth + 1)) co_return false;
    } else if (is_audio_extension(ascii_lower(path_ext(entry.name)))) {
      state.files.push_back(AudioFile{std::move(path), found->handle, found->attr.size});
    }
  }
  if (last) {
    if (state.end == WalkEnd::Complete) state.end = WalkEnd::TooManyEntries;
    co_return false;
  }
  co_return true;
}

}  // namespace nfs
