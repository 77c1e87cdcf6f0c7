#include "rt/json_nesting.h"

#include <gtest/gtest.h>

namespace rt {
namespace {

// Only brackets outside strings nest; an escaped quote does not end a string.
TEST(JsonNesting, IsCountedOutsideStrings) {
  const struct {
    const char* json;
    bool within_two;
  } cases[] = {
      {R"({"a":[1]})", true},
      {R"({"a":[[1]]})", false},
      {R"({"a":"[[[{{{"})", true},
      {R"({"a":"\"[[["})", true},
      {R"({"a":"\\",[[1]]})", false},
      {R"([1],[2],[[3]])", true},
      {R"(]]]][[)", true},
      {R"("[[[)", true},
  };
  for (const auto& c : cases) EXPECT_EQ(json_nesting_within(c.json, 2), c.within_two) << c.json;
}

}  // namespace
}  // namespace rt
