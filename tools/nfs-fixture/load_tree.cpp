/*
 * Walks a host directory tree and rebuilds it inside the medium, naming each entry by its path
 * relative to the root, below the export's directory. The result is the number of files copied, or
 * an error text.
 */
#include "nfs-fixture/load_tree.h"

#include <filesystem>
#include <fstream>
#include <iterator>

namespace nfs_fixture {

std::expected<std::size_t, std::string> load_tree(FixtureFs& fs, const std::string& dir,
                                                  const std::string& export_dir, std::uint64_t max_bytes) {
  namespace fsys = std::filesystem;
  std::error_code ec;
  std::size_t files = 0;
  std::uint64_t total = 0;
  fsys::recursive_directory_iterator it(dir, ec), end;
  if (ec) return std::unexpected(dir + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(dir + ": " + ec.message());
    const auto rel = fsys::relative(it->path(), dir, ec).generic_string();
    const std::string target = "/" + export_dir + "/" + rel;
    // Tested first because is_directory() and is_regular_file() follow links and would report the
    // type of the target.
    if (it->is_symlink()) continue;
    if (it->is_directory()) {
      fs.add_dir(target);
      continue;
    }
    if (!it->is_regular_file()) continue;
    // Counted before reading, so the file that crosses the limit is never loaded.
    total += it->file_size();
    if (total > max_bytes) return std::unexpected("tree larger than " + std::to_string(max_bytes) + " bytes");
    std::ifstream in(it->path(), std::ios::binary);
    fs.add_file(target, Bytes(std::istreambuf_iterator<char>(in), {}));
    ++files;
  }
  return files;
}

}  // namespace nfs_fixture
