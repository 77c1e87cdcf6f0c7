// Arbitrary cue blocks into decode_cue_block and the decoded lists into
// cue_msgs. Each input is also tried as a well-formed block (kind 5, whole
// records) so that the record walk is reached. Broken invariants trap.

#include <cstdint>
#include <span>
#include <vector>

#include "prolink/cue_list.h"

namespace {

using namespace prolink;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void run(std::span<const std::uint8_t> block) {
  const auto cues = decode_cue_block(block);
  if (!cues) return;
  check(block.size() >= kCueBlockHeader && block[1] == 5);
  check(cues->size() <= (block.size() - kCueBlockHeader) / kCueRecordSize);
  for (const auto& c : *cues) {
    check(c.position_ms <= kMaxPlayerTimeMs);
    check(c.hot_cue <= 8);
    check(!c.is_loop || (c.loop_end_ms > c.position_ms && c.loop_end_ms <= kMaxPlayerTimeMs));
  }
  const auto msgs = cue_msgs(*cues);
  check(msgs.size() == cues->size());
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    check(!msgs[i].name.empty());
    check(msgs[i].hotcue == (*cues)[i].is_hot);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  run({data, size});
  if (size >= kCueBlockHeader) {
    std::vector<std::uint8_t> b(data, data + size);
    b[1] = 5;
    b.resize(kCueBlockHeader + (size - kCueBlockHeader) / kCueRecordSize * kCueRecordSize);
    run(b);
  }
  return 0;
}

std::vector<std::vector<std::uint8_t>> fuzz_seeds() {
  std::vector<std::uint8_t> b(kCueBlockHeader + 2 * kCueRecordSize, 0);
  b[1] = 5;
  b[16 + 1] = 3, b[16 + 6] = 0x10, b[16 + 21] = 'A';               // pad C at 4096 ms named "A"
  b[16 + 532 + 2] = 1, b[16 + 532 + 6] = 1, b[16 + 532 + 10] = 2;  // a loop
  auto scrambled = b;
  scrambled[0] = 0x47;
  return {b, scrambled};
}
