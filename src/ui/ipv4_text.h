#pragma once
// Address checks for the windows' text fields.

#include <string_view>

namespace ui {

// Whether the whole text is a dotted IPv4 address as the bridge's sender reads one: four
// decimal parts of 0 to 255, without signs, blanks or leading zeros ("0" itself is a part).
bool is_ipv4_address(std::string_view text);

}  // namespace ui
