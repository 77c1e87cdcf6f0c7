#pragma once
// Loads a host directory into a fixture medium.

#include <cstdint>
#include <expected>
#include <string>

#include "nfs-fixture/fixture.h"

namespace nfs_fixture {

// Copies every regular file under `dir` into `fs` below `/<export_dir>`
// (for example "C"), at most `max_bytes` in all. Symbolic links are not followed.
std::expected<std::size_t, std::string> load_tree(FixtureFs& fs, const std::string& dir,
                                                  const std::string& export_dir, std::uint64_t max_bytes);

}  // namespace nfs_fixture
