#include "platform/atomic_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {
namespace {

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

mode_t current_umask() {
  // umask can only be read by setting it; put it straight back.
  const mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

std::string folder_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::expected<void, std::string> write_file_atomic(const std::string& path,
                                                   std::span<const unsigned char> bytes,
                                                   AtomicWriteOptions options) {
  std::string tmp = path + ".XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text("create temporary file"));
  auto fail = [&](const char* what) {
    std::string text = errno_text(what);
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(text));
  };
  if (::fchmod(fd, options.mode & ~current_umask()) != 0) return fail("set file mode");
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("flush to disk");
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

}  // namespace platform
