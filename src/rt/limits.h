#pragma once
// Ceilings on sizes that a peer or a file announces. A size above its ceiling
// is an error before anything is allocated.

#include <cstdint>

namespace rt {

// Largest audio file taken from a player, over NFS or StageLinQ file transfer.
inline constexpr std::uint64_t kMaxAudioFileBytes = 512ull * 1024 * 1024;

}  // namespace rt
