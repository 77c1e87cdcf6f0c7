#pragma once
// Expected bytes for the StageLinQ wire tests, written from the layouts.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace stagelinq::test {

using B = std::vector<std::uint8_t>;

inline B cat(std::initializer_list<B> parts) {
  B out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline B u32(std::uint32_t v) {
  return {B::value_type(v >> 24), B::value_type(v >> 16), B::value_type(v >> 8), B::value_type(v)};
}
// A network string of ASCII text: byte count, then one UTF-16BE unit per character.
inline B ascii16(const std::string& s) {
  B out = u32(static_cast<std::uint32_t>(s.size() * 2));
  for (char c : s) out.insert(out.end(), {0, static_cast<std::uint8_t>(c)});
  return out;
}

}  // namespace stagelinq::test
