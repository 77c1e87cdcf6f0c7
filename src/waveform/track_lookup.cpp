// Finding a loaded track's audio file on a mounted medium: through the
// medium's export database first, else by title among the files a walk finds.
// What each medium taught is kept per source key until the bridge stops, and
// read again once when it fails, because the medium may have changed. Before
// it is used, export.pdb's attributes are compared with those it was read
// with, so that a swapped stick is never read through the old one's database
// or file list; a file found in a cached list is looked up again before its
// handle and size are used. Another root handle at a mount, or a slot whose
// tracks all left the decks since the last mount, also tells another medium.

#include <fmt/format.h>

#include "pdb/database.h"
#include "rt/escape.h"
#include "waveform/blocking_work.h"
#include "waveform/title_match.h"

namespace waveform {
namespace {
constexpr std::string_view kPdbPath = "PIONEER/rekordbox/export.pdb";

// The attributes that tell one export.pdb from another.
bool same_file(const nfs::FileAttr& a, const nfs::FileAttr& b) {
  return a.size == b.size && a.mtime_seconds == b.mtime_seconds && a.mtime_useconds == b.mtime_useconds &&
         a.file_id == b.file_id;
}
}  // namespace

std::optional<nfs::AudioFile> match_by_title(const std::vector<nfs::AudioFile>& files,
                                             std::string_view title) {
  std::vector<std::string> paths;
  paths.reserve(files.size());
  for (const auto& f : files) paths.push_back(f.path);
  const auto i = match_title_index(paths, title);
  if (!i) return std::nullopt;
  return files[*i];
}

void WaveformManager::mark_pdb_searched(const std::string& source) {
  std::lock_guard lock(pdb_searched_.mu);
  pdb_searched_.value.insert(source);
}

bool WaveformManager::pdb_was_searched(const std::string& source) const {
  std::lock_guard lock(pdb_searched_.mu);
  return pdb_searched_.value.contains(source);
}

void WaveformManager::record_medium(const std::string& source, MediumStamp stamp) {
  bool changed = false;
  {
    std::lock_guard lock(media_stamps_.mu);
    const auto [it, inserted] = media_stamps_.value.try_emplace(source, stamp);
    if (!inserted) {
      changed = it->second.handle != stamp.handle || !same_file(it->second.attr, stamp.attr);
      it->second = std::move(stamp);
    }
  }
  if (changed) {
    drop_file_list(source);
    lift_backoffs_of_medium(source);
  }
}

void WaveformManager::drop_file_list(const std::string& source) {
  std::lock_guard lock(audio_file_cache_.mu);
  ++file_list_drops_;
  audio_file_cache_.value.erase(source);
}

asio::awaitable<void> WaveformManager::drop_if_medium_changed(nfs::NfsClient& client,
                                                              const std::string& source) {
  std::optional<MediumStamp> stamp;
  {
    std::lock_guard lock(media_stamps_.mu);
    const auto it = media_stamps_.value.find(source);
    if (it != media_stamps_.value.end()) stamp = it->second;
  }
  // A medium without a database is probed again at each load anyway.
  if (!stamp || !stamp->handle) co_return;
  const auto now = co_await client.get_attr(*stamp->handle);
  if (now && same_file(*now, stamp->attr)) co_return;
  event(fmt::format("export.pdb on {} changed (media swapped?), reading the medium afresh", source));
  forget_medium(source);
  lift_backoffs_of_medium(source);
}

void WaveformManager::forget_medium(const std::string& source) {
  {
    std::lock_guard lock(pdb_searched_.mu);
    pdb_searched_.value.erase(source);
  }
  {
    std::lock_guard lock(pdb_cache_.mu);
    pdb_cache_.value.erase(source);
  }
  drop_file_list(source);
  {
    std::lock_guard lock(media_stamps_.mu);
    media_stamps_.value.erase(source);
  }
}

void WaveformManager::note_mount(const std::string& source, prolink::TrackRef track,
                                 const nfs::Handle& root) {
  const std::uint64_t vacancies = slot_vacancies(track);
  std::optional<MediumSeen> before;
  {
    std::lock_guard lock(media_seen_.mu);
    const auto [it, inserted] = media_seen_.value.try_emplace(source, MediumSeen{root, vacancies});
    if (!inserted) {
      before = it->second;
      it->second = MediumSeen{root, vacancies};
    }
  }
  if (!before) return;
  if (before->root != root) {
    // Nothing is lifted here: a server that hands out a new root at every
    // mount would otherwise have two failing tracks lift each other for ever.
    event(fmt::format("Root of {} changed (media swapped?), reading the medium afresh", source));
    forget_medium(source);
  } else if (before->vacancies != vacancies) {
    drop_file_list(source);
  }
}

asio::awaitable<std::shared_ptr<const pdb::Database>> WaveformManager::get_pdb(nfs::NfsClient& client,
                                                                               const nfs::Handle& root,
                                                                               const std::string& source) {
  if (pdb_was_searched(source)) co_await drop_if_medium_changed(client, source);
  {
    std::lock_guard searched(pdb_searched_.mu);
    if (pdb_searched_.value.contains(source)) {
      std::lock_guard cache(pdb_cache_.mu);
      const auto it = pdb_cache_.value.find(source);
      co_return it == pdb_cache_.value.end() ? nullptr : it->second;
    }
  }
  event(fmt::format("Looking for PDB on {}...", source));
  const auto found = co_await client.resolve_path(root, kPdbPath);
  if (!found || found->attr.size == 0) {
    record_medium(source, MediumStamp{});
    event(fmt::format("No rekordbox PDB on {}, will use filesystem scan", source));
    mark_pdb_searched(source);
    co_return nullptr;
  }
  record_medium(source, MediumStamp{found->handle, found->attr});
  event(fmt::format("Processing export.pdb ({} bytes)...", found->attr.size));
  auto bytes = co_await client.download_file(found->handle, found->attr.size, pdb::kMaxDatabaseBytes);
  if (!bytes) {
    event(fmt::format("PDB processing failed: {}", bytes.error()));
    mark_pdb_searched(source);
    co_return nullptr;
  }
  // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
  auto parse = [bytes = std::move(*bytes)] { return pdb::Database::parse(bytes); };
  std::expected<pdb::Database, std::string> db = std::unexpected(std::string());
  try {
    db = co_await blocking(std::move(parse));
  } catch (const std::exception& e) {
    db = std::unexpected(std::string(e.what()));
  }
  if (!db) {
    event(fmt::format("PDB processing failed: {}", db.error()));
    mark_pdb_searched(source);
    co_return nullptr;
  }
  pdb::log_parse(*db);
  event(fmt::format("PDB processed: {} tracks", db->tracks.size()));
  auto shared = std::make_shared<const pdb::Database>(std::move(*db));
  mark_pdb_searched(source);
  {
    std::lock_guard lock(pdb_cache_.mu);
    pdb_cache_.value[source] = shared;
  }
  co_return shared;
}

asio::awaitable<std::expected<nfs::AudioFile, std::string>> WaveformManager::pdb_lookup_once(
    nfs::NfsClient& client, const nfs::Handle& root, const std::string& source, std::uint32_t track_id) {
  std::string stored;
  {
    auto db = co_await get_pdb(client, root, source);
    if (!db) co_return std::unexpected(fmt::format("No PDB on {}", source));
    const auto it = db->tracks.find(track_id);
    if (it == db->tracks.end() || it->second.path.empty())
      co_return std::unexpected(fmt::format("Track {} not in PDB", track_id));
    stored = it->second.path;
  }
  std::string_view relative = stored;
  while (relative.starts_with('/')) relative.remove_prefix(1);
  const auto found = co_await client.resolve_path(root, relative);
  if (!found || found->attr.size == 0)
    co_return std::unexpected(fmt::format("PDB path {} not resolvable", rt::escape_text(stored)));
  co_return nfs::AudioFile{stored, found->handle, found->attr.size};
}

asio::awaitable<std::optional<nfs::AudioFile>> WaveformManager::try_pdb_lookup(nfs::NfsClient& client,
                                                                               const nfs::Handle& root,
                                                                               const std::string& source,
                                                                               std::uint32_t track_id) {
  const bool searched_before = pdb_was_searched(source);
  auto first = co_await pdb_lookup_once(client, root, source, track_id);
  if (first) co_return std::move(*first);
  if (!searched_before) {
    event(fmt::format("{}, will scan filesystem", first.error()));
    co_return std::nullopt;
  }
  event(fmt::format("{} — re-reading the PDB on {} (media changed?)", first.error(), source));
  {
    std::lock_guard lock(pdb_searched_.mu);
    pdb_searched_.value.erase(source);
  }
  {
    std::lock_guard lock(pdb_cache_.mu);
    pdb_cache_.value.erase(source);
  }
  auto second = co_await pdb_lookup_once(client, root, source, track_id);
  if (second) co_return std::move(*second);
  event(fmt::format("{}, will scan filesystem", second.error()));
  co_return std::nullopt;
}

asio::awaitable<WaveformManager::FileList> WaveformManager::file_list(nfs::NfsClient& client,
                                                                      const nfs::Handle& root,
                                                                      const std::string& source,
                                                                      nfs::KeepGoing keep_going) {
  const auto complete_list = [&]() -> std::optional<FileList> {
    std::lock_guard lock(audio_file_cache_.mu);
    const auto it = audio_file_cache_.value.find(source);
    if (it == audio_file_cache_.value.end() || it->second.cursor) return std::nullopt;
    return FileList{it->second.files, true, false};
  };
  bool cached = false;
  {
    std::lock_guard lock(audio_file_cache_.mu);
    cached = audio_file_cache_.value.contains(source);
  }
  if (cached) co_await drop_if_medium_changed(client, source);
  if (auto list = complete_list()) co_return std::move(*list);

  // One walk at a time on a player; the one before may have ended the walk meanwhile.
  const auto walking = co_await host_permit(walk_permits_, client.host());
  if (auto list = complete_list()) co_return std::move(*list);
  MediumFiles medium;
  {
    std::lock_guard lock(audio_file_cache_.mu);
    const auto it = audio_file_cache_.value.find(source);
    if (it != audio_file_cache_.value.end()) medium = it->second;
  }
  const std::uint64_t drops = file_list_drops_.load();
  if (!medium.cursor) medium.cursor = std::make_shared<nfs::WalkCursor>(nfs::WalkCursor::at_root(root));
  if (medium.files.empty())
    event(fmt::format("Scanning filesystem on {} for audio files...", source));
  else
    event(fmt::format("Scanning filesystem on {} for audio files, going on after {} found...", source,
                      medium.files.size()));
  auto walk = co_await client.continue_walk(*medium.cursor, {}, std::move(keep_going));
  medium.files.insert(medium.files.end(), std::make_move_iterator(walk.files.begin()),
                      std::make_move_iterator(walk.files.end()));
  event(fmt::format("Found {} audio files on {}", medium.files.size(), source));
  // A walk that spent its budget says so once; the generation it serves then
  // ends, and the next one goes on from where this walk stopped.
  if (walk.end == nfs::WalkEnd::OutOfTime || walk.end == nfs::WalkEnd::TooManyEntries)
    event(fmt::format("Filesystem scan on {} ended incomplete: {} after {} entries", source,
                      walk.end == nfs::WalkEnd::OutOfTime ? "time limit reached" : "entry limit reached",
                      medium.cursor->entries));
  const bool complete = medium.cursor->finished();
  if (complete) medium.cursor.reset();
  FileList list{medium.files, complete, true};
  {
    std::lock_guard lock(audio_file_cache_.mu);
    // A list dropped during the walk belonged to a medium that has gone.
    if (file_list_drops_.load() == drops) audio_file_cache_.value[source] = std::move(medium);
  }
  co_return list;
}

asio::awaitable<std::vector<nfs::AudioFile>> WaveformManager::get_audio_files(nfs::NfsClient& client,
                                                                              const nfs::Handle& root,
                                                                              const std::string& source) {
  auto list = co_await file_list(client, root, source);
  co_return std::move(list.files);
}

asio::awaitable<WaveformManager::TitleSearch> WaveformManager::find_by_title(nfs::NfsClient& client,
                                                                             const nfs::Handle& root,
                                                                             const std::string& source,
                                                                             std::string title,
                                                                             nfs::KeepGoing keep_going) {
  bool listed = false;
  {
    std::lock_guard lock(audio_file_cache_.mu);
    listed = audio_file_cache_.value.contains(source);
  }
  auto list = co_await file_list(client, root, source, keep_going);
  if (auto hit = match_by_title(list.files, title)) {
    // A medium without a database has no export whose attributes would tell
    // a swap: a listed file is looked up again before its handle and size
    // are trusted, or another stick's file is read short under the old size.
    if (!listed || co_await still_listed_file(client, root, *hit)) {
      event(fmt::format("Matched: {}", rt::escape_text(hit->path)));
      co_return TitleSearch{std::move(hit), list.complete};
    }
    event(fmt::format("{} on {} is not the file listed (media swapped?), re-scanning...",
                      rt::escape_text(hit->path), source));
    // Another medium: what waited for it to change may try again.
    drop_file_list(source);
    lift_backoffs_of_medium(source);
    list = co_await file_list(client, root, source, std::move(keep_going));
    if (auto again = match_by_title(list.files, title)) {
      event(fmt::format("Matched after rescan: {}", rt::escape_text(again->path)));
      co_return TitleSearch{std::move(again), list.complete};
    }
    event(fmt::format("No filename match for title {}", rt::debug_quoted(title)));
    co_return TitleSearch{std::nullopt, list.complete};
  }
  // A list that this lookup completed, or whose medium's export is the one
  // it was walked with, has nothing more to give: no second walk.
  bool verified = false;
  {
    std::lock_guard lock(media_stamps_.mu);
    const auto it = media_stamps_.value.find(source);
    verified = it != media_stamps_.value.end() && it->second.handle.has_value();
  }
  if (!list.complete || list.walked_now || verified) {
    event(fmt::format("No filename match for title {}", rt::debug_quoted(title)));
    co_return TitleSearch{std::nullopt, list.complete};
  }
  event(fmt::format("Title {} not in cached file list, re-scanning...", rt::debug_quoted(title)));
  drop_file_list(source);
  const std::vector<nfs::AudioFile> dropped = std::move(list.files);
  list = co_await file_list(client, root, source, std::move(keep_going));
  // Other files than the list judged by: what waited for the medium to change may try again.
  if (list.complete && list.files != dropped) lift_backoffs_of_medium(source);
  if (auto hit = match_by_title(list.files, title)) {
    event(fmt::format("Matched after rescan: {}", rt::escape_text(hit->path)));
    co_return TitleSearch{std::move(hit), list.complete};
  }
  event(fmt::format("No filename match for title {}", rt::debug_quoted(title)));
  co_return TitleSearch{std::nullopt, list.complete};
}

asio::awaitable<bool> WaveformManager::still_listed_file(nfs::NfsClient& client, const nfs::Handle& root,
                                                         const nfs::AudioFile& file) {
  std::string_view relative = file.path;
  while (relative.starts_with('/')) relative.remove_prefix(1);
  const auto found = co_await client.resolve_path(root, relative);
  co_return found && found->handle == file.handle && found->attr.size == file.size;
}

asio::awaitable<std::optional<nfs::AudioFile>> WaveformManager::try_filesystem_match(
    nfs::NfsClient& client, const nfs::Handle& root, const std::string& source, std::string title) {
  auto search = co_await find_by_title(client, root, source, std::move(title));
  co_return std::move(search.file);
}

asio::awaitable<void> WaveformManager::clear_cache() {
  {
    std::lock_guard lock(pdb_cache_.mu);
    pdb_cache_.value.clear();
  }
  {
    std::lock_guard lock(pdb_searched_.mu);
    pdb_searched_.value.clear();
  }
  {
    std::lock_guard lock(audio_file_cache_.mu);
    ++file_list_drops_;
    audio_file_cache_.value.clear();
  }
  {
    std::lock_guard lock(media_stamps_.mu);
    media_stamps_.value.clear();
  }
  {
    std::lock_guard lock(media_seen_.mu);
    media_seen_.value.clear();
  }
  co_return;
}

}  // namespace waveform
