/*
 * Turns a player's raw cue block into cue records, and those records into the messages that are
 * sent on. Decoding checks the block's shape, unscrambles a copy of its body and then walks it in
 * fixed-size records. The second step gives each unnamed cue a label, from its pad or from its
 * place among the memory cues.
 */
#include "prolink/cue_list.h"

#include <algorithm>
#include <numeric>
#include <string>

#include "prolink/field_decoders.h"
#include "rt/bytes.h"

namespace prolink {

namespace {

constexpr std::size_t kKindOffset = 1;
constexpr std::uint8_t kCueKind = 5;
constexpr std::size_t kHotCueOffset = 0;
constexpr std::size_t kLoopFlagOffset = 2;
constexpr std::size_t kPositionOffset = 4;
constexpr std::size_t kLoopEndOffset = 8;
constexpr std::size_t kNameOffset = 20;
constexpr std::size_t kNameBytes = 512;
constexpr std::size_t kNameUnits = 256;

}  // namespace

std::optional<std::vector<CdjCue>> decode_cue_block(std::span<const std::uint8_t> block) {
  if (block.size() < kCueBlockHeader || block[kKindOffset] != kCueKind) return std::nullopt;
  std::vector<CdjCue> out;
  // A bare header is a valid, empty list, as opposed to the nullopt of a malformed block.
  if (block.size() == kCueBlockHeader) return out;
  if ((block.size() - kCueBlockHeader) % kCueRecordSize != 0) return std::nullopt;

  // Copied because unscrambling works in place and the input is read-only; key 0 means the body is
  // used as it stands.
  std::vector<std::uint8_t> body(block.begin() + kCueBlockHeader, block.end());
  if (const std::uint8_t key = block[0]; key != 0) pdj_deobfuscate(key, body);

  for (std::size_t at = 0; at < body.size(); at += kCueRecordSize) {
    const std::span<const std::uint8_t> rec(body.data() + at, kCueRecordSize);
    if (std::all_of(rec.begin(), rec.end(), [](std::uint8_t b) { return b == 0; })) continue;
    rt::FieldReader r(rec);
    const std::uint16_t hot = r.be16(kHotCueOffset);
    const bool loop_flag = r.u8(kLoopFlagOffset) != 0;
    const std::uint32_t position = r.be32(kPositionOffset);
    const std::uint32_t loop_end = r.be32(kLoopEndOffset);
    // Drops this entry alone; the rest of the list is still decoded.
    if (position > kMaxPlayerTimeMs) continue;
    CdjCue c;
    c.name = utf16be_to_string(rec.subspan(kNameOffset, kNameBytes), kNameUnits);
    c.position_ms = position;
    c.loop_end_ms = loop_end;
    c.is_hot = hot != 0;
    c.hot_cue = hot >= 1 && hot <= 8 ? static_cast<std::uint8_t>(hot) : 0;
    // With the flag set, position 60000 and end 64000 make a loop, while an end of 60000 does not,
    // though loop_end_ms still keeps it.
    c.is_loop = loop_flag && loop_end > position && loop_end <= kMaxPlayerTimeMs;
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<qtn::CueMsg> cue_msgs(const std::vector<CdjCue>& cues) {
  // Ranks of the memory entries (named or not) by position; ties keep list order.
  std::vector<std::size_t> memory;
  for (std::size_t i = 0; i < cues.size(); ++i)
    if (!cues[i].is_hot) memory.push_back(i);
  std::stable_sort(memory.begin(), memory.end(),
                   [&](std::size_t a, std::size_t b) { return cues[a].position_ms < cues[b].position_ms; });
  std::vector<std::size_t> rank(cues.size(), 0);
  // Ranks count from 1. For a memory cue at 9000 ms, a hot cue, then a memory cue at 3000 ms,
  // memory sorts to 2, 0 and rank becomes 2, 0, 1.
  for (std::size_t r = 0; r < memory.size(); ++r) rank[memory[r]] = r + 1;

  std::vector<qtn::CueMsg> out;
  out.reserve(cues.size());
  for (std::size_t i = 0; i < cues.size(); ++i) {
    const CdjCue& c = cues[i];
    qtn::CueMsg m;
    m.time = static_cast<float>(c.position_ms / 1000.0);
    m.hotcue = c.is_hot;
    if (!c.name.empty()) {
      m.name = c.name;
    } else if (c.is_hot) {
      // Pad 1 gives 0x41, the letter A, and pad 8 gives H; a hot cue outside the pads has hot_cue
      // 0 and takes the general label.
      m.name = c.hot_cue != 0 ? std::string(1, static_cast<char>(0x40 + c.hot_cue)) : std::string("Hot cue");
    } else {
      m.name = std::to_string(rank[i]);
    }
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace prolink
