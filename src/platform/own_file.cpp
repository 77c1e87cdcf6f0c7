/*
 * Tells a regular file from a link, directory or missing path.
 */
#include "platform/own_file.h"

#include <sys/stat.h>

namespace platform {

bool is_own_file(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace platform
