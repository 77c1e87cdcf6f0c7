#pragma once
// Whether a file of our own stands at a path (see read_own_file in
// platform/atomic_file.h for reading one back). Blocking: a file-system call.

#include <string>

namespace platform {

// True when a regular file sits at `path` itself (a link to one does not count).
bool is_own_file(const std::string& path);

}  // namespace platform
