#pragma once
// How deep a JSON text nests, found before any reader builds it: a JSON
// reader that makes a value of every level costs time and memory in step with
// the depth, so a text of nothing but brackets from a peer or a file must be
// refused first.

#include <cstddef>
#include <string_view>

namespace rt {

// True when no object or array in `json` lies more than `limit` levels deep
// (brackets inside strings are text). One pass, nothing allocated.
bool json_nesting_within(std::string_view json, std::size_t limit);

}  // namespace rt
