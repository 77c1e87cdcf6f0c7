/*
 * Writes, sweeps and reads back whole files with plain POSIX calls. A write goes through a fixed
 * chain: temporary file beside the target, mode, bytes, fsync, close, rename, then fsync of the
 * folder. The suffix in kTempSuffix ties writing to sweeping: is_atomic_temp_name recognises the
 * names that mkostemp makes from it, and sweep_atomic_temps removes old ones. Reading checks the
 * opened descriptor, and can return a stamp that tells whether the content held still meanwhile.
 */
#include "platform/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string_view>

namespace platform {
namespace {

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

mode_t current_umask() {
  // umask can only be read by setting it; put it straight back.
  const mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

// "/x/a.db" gives "/x", "/a.db" gives "/" and a bare "a.db" gives ".", so the result can be opened
// as a folder in each case.
std::string folder_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// mkostemp's six replacement characters.
constexpr std::string_view kTempSuffix = ".XXXXXX";

bool temp_char(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

std::expected<void, std::string> write_file_atomic(const std::string& path,
                                                   std::span<const unsigned char> bytes,
                                                   AtomicWriteOptions options) {
  // The temporary name extends the target's own path because rename cannot cross file systems.
  // mkostemp overwrites the X characters in this buffer, so from then on tmp holds the real name
  // for unlink and rename.
  std::string tmp = path + std::string(kTempSuffix);
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text("create temporary file"));
  auto fail = [&](const char* what) {
    // The text is taken first: close and unlink may overwrite errno.
    std::string text = errno_text(what);
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(text));
  };
  // fchmod does not apply the umask by itself, so it is taken out here: 0666 under a umask of 022
  // gives 0644.
  if (::fchmod(fd, options.mode & ~current_umask()) != 0) return fail("set file mode");
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may accept fewer bytes than asked, so the loop goes on from done until the span is
    // used up.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    done += static_cast<std::size_t>(n);
  }
  // The data must be on disk before the rename, or a crash could leave the new name pointing at
  // incomplete content.
  if (::fsync(fd) != 0) return fail("flush to disk");
  // This does not go through fail(), which would close the descriptor a second time and might hit
  // one that another thread has just been given.
  if (::close(fd) != 0) {
    std::string text = errno_text("close");
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(text));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string text = errno_text("rename into place");
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(text));
  }
  // The rename itself is durable once the folder is flushed; a failure here
  // leaves a complete file either way, so it is not an error.
  const int dir = ::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

bool is_atomic_temp_name(std::string_view name, std::string_view* target) {
  // A name that is only the suffix has no target and is refused. "a.db.x1Y2z3" is accepted with
  // the target "a.db", a view into name; on false, target is left untouched.
  if (name.size() <= kTempSuffix.size()) return false;
  const auto tail = name.substr(name.size() - kTempSuffix.size());
  if (tail[0] != '.') return false;
  for (const char c : tail.substr(1))
    if (!temp_char(c)) return false;
  if (target) *target = name.substr(0, name.size() - kTempSuffix.size());
  return true;
}

std::size_t sweep_atomic_temps(const std::string& folder, std::chrono::seconds older_than,
                               const std::function<bool(std::string_view target)>& keep_target) {
  const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return 0;
  // On success the stream owns dfd and closedir closes it; until then dfd still serves fstatat and
  // unlinkat.
  DIR* dir = ::fdopendir(dfd);
  if (!dir) {
    ::close(dfd);
    return 0;
  }
  const std::time_t now = std::time(nullptr);
  std::size_t removed = 0;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    std::string_view target;
    if (!is_atomic_temp_name(name, &target) || !keep_target(target)) continue;
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    // The limit is strict: with 3600 seconds a file aged 3600 stays and one aged 3601 goes. A
    // modification time in the future gives a negative age and also stays.
    if (now - st.st_mtime <= older_than.count()) continue;
    if (::unlinkat(dfd, e->d_name, 0) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

// The error does not store the cap, so pass the same max_bytes that read_own_file was given.
std::string ReadError::text(std::size_t max_bytes) const {
  switch (kind) {
    case kNotRegular:
      return "not a regular file";
    case kTooLarge:
      return "larger than " + std::to_string(max_bytes) + " bytes";
    case kOpen:
    case kRead:
      break;
  }
  return std::strerror(error);
}

namespace {

FileStamp stamp_of(const struct stat& st) {
  const auto ns = [](const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  };
  return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::uint64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

}  // namespace

std::expected<std::vector<std::uint8_t>, ReadError> read_own_file(const std::string& path,
                                                                  std::size_t max_bytes,
                                                                  std::optional<FileStamp>* stamp) {
  // Cleared first, so that no error path leaves the caller with a stamp from an earlier read.
  if (stamp) stamp->reset();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    // ELOOP: the name is a link, which is not followed.
    if (errno == ELOOP) return std::unexpected(ReadError{ReadError::kNotRegular});
    return std::unexpected(ReadError{ReadError::kOpen, errno});
  }
  // The argument, errno included, is built before the body runs, so close cannot change the
  // reported error.
  const auto fail = [&](ReadError e) {
    ::close(fd);
    return std::unexpected(e);
  };
  struct stat st {};
  // Type and size come from the descriptor, not the path, so they describe the very file being
  // read even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return fail({ReadError::kOpen, errno});
  if (!S_ISREG(st.st_mode)) return fail({ReadError::kNotRegular});
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return fail({ReadError::kTooLarge});
  // The cap is checked again as bytes come: the file may grow while it is read.
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail({ReadError::kRead, errno});
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) return fail({ReadError::kTooLarge});
    out.insert(out.end(), buf, buf + n);
  }
  if (stamp) {
    // The stamp is given only if it is the same before and after the read and the size matches the
    // bytes received. Otherwise it stays empty, and the bytes are still returned.
    struct stat after {};
    if (::fstat(fd, &after) == 0 && stamp_of(after) == stamp_of(st) &&
        after.st_size == static_cast<off_t>(out.size()))
      *stamp = stamp_of(st);
  }
  ::close(fd);
  return out;
}

}  // namespace platform
