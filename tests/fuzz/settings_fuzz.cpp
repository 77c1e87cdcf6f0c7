// Arbitrary bytes as a settings file. The parser never crashes, and whatever
// it accepts survives a save and a load unchanged. Broken invariants trap.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "main/settings.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace

std::vector<std::vector<std::uint8_t>> fuzz_seeds() {
  // Three shapes: an object with all nine keys, an array giving the nine values by position, and
  // an object with an extra nested key and six keys left out.
  return {
      bytes("{\n  \"qtn_port\": 3650,\n  \"qtn_ip\": \"127.0.0.1\",\n  \"prodjlink_ip\": \"127.0.0.1\",\n"
            "  \"use_nfs\": false,\n  \"deck_shift\": false,\n  \"protocol_mode\": \"pioneer\",\n"
            "  \"use_multicast\": false,\n  \"link_id_mode\": \"auto\",\n  \"link_id\": 1\n}"),
      bytes(R"([9000, "10.0.0.1", "169.254.1.2", true, true, "denon", true, "manual", 0])"),
      bytes(
          R"({"theme": {"a": [1, 2.5, null, "\u00e9\n"]}, "qtn_port": 1, "qtn_ip": "a", "prodjlink_ip": "b"})"),
  };
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = settings::parse(text);
  if (!parsed) {
    // Rejected input is a normal outcome, but it must come with a reason.
    check(!parsed.error().empty());
    return 0;
  }
  auto saved = settings::serialize(*parsed);
  // Whatever the parser accepts must also be writable, so a failed save is a broken invariant.
  check(saved.has_value());
  auto again = settings::parse(*saved);
  check(again.has_value() && *again == *parsed);
  // Compares the text as well as the values: saving what was just loaded must give the same bytes.
  check(settings::serialize(*again) == saved);
  return 0;
}
