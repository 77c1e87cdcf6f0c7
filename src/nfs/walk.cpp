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
  auto cursor = WalkCursor::at_root(root);
  co_return co_await continue_walk(cursor, limits);
}

// Depth first, as the recursion it stands for: a subdirectory is walked
// completely before the next entry of its parent. Only what is done leaves
// the cursor: a directory whose listing or an entry whose LOOKUP went
// unanswered is tried again by the next walk.
asio::awaitable<WalkResult> NfsClient::continue_walk(WalkCursor& cursor, WalkLimits limits,
                                                     KeepGoing keep_going) {
  WalkResult result;
  result.end = WalkEnd::Complete;
  const rt::Instant deadline = transport_->now() + timing_.walk_budget;
  const std::size_t listed_before = cursor.entries;
  const auto must_stop = [&] {
    if (transport_->now() <= deadline && (!keep_going || keep_going())) return false;
    result.end = WalkEnd::OutOfTime;
    return true;
  };
  // Past the entry bound the entries of the listing that reached it are
  // still looked at, without descending; then the walk has ended.
  bool bound_reached = cursor.entries >= limits.max_total_entries;
  while (!cursor.stack.empty()) {
    auto& top = cursor.stack.back();
    if (!top.listed) {
      if (top.depth > limits.max_depth || bound_reached || cursor.visited.contains(top.handle)) {
        cursor.stack.pop_back();
        continue;
      }
      if (must_stop()) break;
      const std::size_t room = limits.max_total_entries - std::min(cursor.entries, limits.max_total_entries);
      auto entries = co_await read_dir_limited(top.handle, limits, std::min(room, limits.max_entries_per_dir),
                                               rt::Instant::max());
      // The listing is read whole (its own bounds end it): one cut at the
      // deadline would lose the rest of the directory to every later walk.
      // A player that stopped answering would cost every remaining call its
      // full retries; the walk ends at once instead and says so.
      if (!entries) {
        if (unanswered_) {
          result.end = WalkEnd::Unanswered;
          break;
        }
        cursor.visited.insert(top.handle);
        cursor.stack.pop_back();
        continue;
      }
      cursor.visited.insert(top.handle);
      cursor.entries += entries->size();
      if (cursor.entries >= limits.max_total_entries) bound_reached = true;
      top.entries = std::move(*entries);
      top.listed = true;
      continue;
    }
    if (top.next >= top.entries.size()) {
      cursor.stack.pop_back();
      // The listing that reached the bound has been looked at: the walk ends.
      if (bound_reached) cursor.stack.clear();
      continue;
    }
    const std::string name = top.entries[top.next].name;
    if (skipped_name(name)) {
      ++top.next;
      continue;
    }
    if (must_stop()) break;
    const auto found = co_await lookup(top.handle, name);
    if (!found && unanswered_) {
      result.end = WalkEnd::Unanswered;
      break;
    }
    ++top.next;
    if (!found) continue;
    co_await transport_->pause(timing_.lookup_pause);
    std::string path = top.path + "/" + name;
    const int depth = top.depth;
    if (found->attr.ftype == kTypeDirectory) {
      if (!bound_reached) cursor.stack.push_back(WalkCursor::Dir{found->handle, std::move(path), depth + 1});
    } else if (is_audio_extension(ascii_lower(path_ext(name)))) {
      result.files.push_back(AudioFile{std::move(path), found->handle, found->attr.size});
    }
  }
  if (cursor.stack.empty() && bound_reached) result.end = WalkEnd::TooManyEntries;
  result.complete = result.end == WalkEnd::Complete;
  result.entries = cursor.entries - listed_before;
  co_return result;
}

}  // namespace nfs
