#pragma once
// Growing a byte buffer as data arrives, for transfers whose size a peer
// announces: the announced size is a ceiling, never an allocation. The
// capacity doubles (so placing n bytes costs O(n) in all) but never passes the
// ceiling, so a peer that announces 512 MiB and sends 4 KiB costs about 4 KiB.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace rt {

// Makes `buf` at least `end` bytes long (new bytes are zero). `end` must not
// exceed `ceiling`.
inline void grow_to(std::vector<std::uint8_t>& buf, std::size_t end, std::size_t ceiling) {
  if (end <= buf.size()) return;
  if (end > buf.capacity()) buf.reserve(std::min(ceiling, std::max(end, buf.capacity() * 2)));
  buf.resize(end);
}

// Copies `data` into `buf` at `offset`, growing it as above.
inline void place_at(std::vector<std::uint8_t>& buf, std::size_t offset, std::span<const std::uint8_t> data,
                     std::size_t ceiling) {
  grow_to(buf, offset + data.size(), ceiling);
  std::copy(data.begin(), data.end(), buf.begin() + static_cast<std::ptrdiff_t>(offset));
}

}  // namespace rt
