/*
 * Pins down how foreign text is made fit for a log line and how often similar lines are let
 * through. The escaping tests compare whole output strings, covering control characters, malformed
 * UTF-8 and the length limit. The limiter tests run on a manual clock, so a period ends exactly
 * when a test advances the clock and no test sleeps. Each call to admit either lets a line pass,
 * giving the number left out before it, or returns nullopt and adds to that number.
 */
#include "rt/escape.h"

#include <gtest/gtest.h>

#include "rt/rate_limit.h"

namespace {

struct EscapeCase {
  std::string in;
  std::string out;
};

TEST(EscapeText, ControlsAreEscapedAndPrintableTextIsKept) {
  const std::vector<EscapeCase> cases = {
      {"Plain Title", "Plain Title"},
      {"Café ☕ – Ünïcode", "Café ☕ – Ünïcode"},
      {"a\nb\r\tc", "a\\nb\\r\\tc"},
      {std::string("nul\0x", 5), "nul\\0x"},
      {"\x1b[31mred", "\\u{1b}[31mred"},
      {"del\x7f", "del\\u{7f}"},
      {"c1\xc2\x85|\xc2\x9b", "c1\\u{85}|\\u{9b}"},
      {"bidi\u202eevil\u2066x\u2069", "bidi\\u{202e}evil\\u{2066}x\\u{2069}"},
      {"sep\u2028par\u2029", "sep\\u{2028}par\\u{2029}"},
      {"back\\slash \"q\"", "back\\\\slash \"q\""},
      {"bad\xff\xc0\xafutf8", "bad\\xff\\xc0\\xafutf8"},
      {"cut\xe2\x82", "cut\\xe2\\x82"},
      {"surrogate\xed\xa0\x80", "surrogate\\xed\\xa0\\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(rt::escape_text(c.in), c.out) << c.out;
}

TEST(EscapeText, ForgedLogLineStaysOnOneLine) {
  const std::string title = "x\n{\"DeviceConnected\":{\"deck\":1}}\r\x1b[2K";
  const std::string out = rt::escape_text(title);
  // Without these three characters the forged record can neither start a line of its own nor use a
  // terminal sequence to erase the real one.
  EXPECT_EQ(out.find('\n'), std::string::npos);
  EXPECT_EQ(out.find('\r'), std::string::npos);
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  EXPECT_EQ(rt::debug_quoted("a\"b"), "\"a\\\"b\"");
}

// A peer's text of any length gives a line of bounded length: the first 256
// characters, escaped, and a mark that the rest was left out.
TEST(EscapeText, LongTextIsCutAfter256CharactersWithAMark) {
  const std::string cut(rt::kCutMark);
  const auto times = [](std::string_view part, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += part;
    return s;
  };
  const std::string a256(256, 'a');
  const std::vector<EscapeCase> cases = {
      {a256, a256},
      {a256 + "b", a256 + cut},
      {std::string(200'000, 'x'), std::string(256, 'x') + cut},
      {std::string(300, '\x1b'), times("\\u{1b}", 256) + cut},
      {times("\u00e9", 257), times("\u00e9", 256) + cut},
      {std::string(256, '\xff') + "z", times("\\xff", 256) + cut},
  };
  for (const auto& c : cases) EXPECT_EQ(rt::escape_text(c.in), c.out) << c.in.size();
  // The mark goes inside the closing quote, so the result is still one quoted string.
  EXPECT_EQ(rt::debug_quoted(a256 + "b"), "\"" + a256 + cut + "\"");
}

TEST(EscapeText, DebugQuotedShowsCommandTypesAsLogLinesDo) {
  EXPECT_EQ(rt::debug_quoted("play"), "\"play\"");
  EXPECT_EQ(rt::debug_quoted("a\"b\\c\n\t\r"), "\"a\\\"b\\\\c\\n\\t\\r\"");
  // The explicit length keeps the leading NUL, which has the short form \0, while other controls
  // are written in hex without padding.
  EXPECT_EQ(rt::debug_quoted(std::string_view("\0\x01\x7f", 3)), "\"\\0\\u{1}\\u{7f}\"");
  EXPECT_EQ(rt::debug_quoted("Café ☕"), "\"Café ☕\"");
  // The no-break space is shown escaped, like the C1 controls before it.
  EXPECT_EQ(rt::debug_quoted("a\u00a0b\u0085"), "\"a\\u{a0}b\\u{85}\"");
}

TEST(LogRateLimiter, OncePerPeriodPerKindAndSenderWithLeftOutCount) {
  auto clock = std::make_shared<rt::ManualClock>();
  // No burst is given here, and one line per period passes for each pair of kind and sender.
  rt::LogRateLimiter lim(clock, std::chrono::seconds(10), 8);
  EXPECT_EQ(lim.admit("bad chunk", "10.0.0.1"), std::optional<std::uint64_t>(0));
  EXPECT_EQ(lim.admit("bad chunk", "10.0.0.1"), std::nullopt);
  EXPECT_EQ(lim.admit("bad chunk", "10.0.0.1"), std::nullopt);
  EXPECT_EQ(lim.admit("bad chunk", "10.0.0.2"), std::optional<std::uint64_t>(0));
  EXPECT_EQ(lim.admit("length", "10.0.0.1"), std::optional<std::uint64_t>(0));
  clock->advance(std::chrono::milliseconds(9999));
  EXPECT_EQ(lim.admit("bad chunk", "10.0.0.1"), std::nullopt);
  clock->advance(std::chrono::milliseconds(1));
  // The count is 3: two lines refused at the start and one at 9999 ms. The period ends at exactly
  // 10000 ms.
  EXPECT_EQ(lim.admit("bad chunk", "10.0.0.1"), std::optional<std::uint64_t>(3));
  EXPECT_EQ(rt::suppressed_suffix(0), "");
  EXPECT_EQ(rt::suppressed_suffix(3), " (3 similar lines left out)");
}

// Lines that ordinary traffic writes a few of at once: the first `burst` of a
// period pass, the rest are counted, and the period starts at its first line.
TEST(LogRateLimiter, ABurstAPeriodThenTheRestCounted) {
  auto clock = std::make_shared<rt::ManualClock>();
  rt::LogRateLimiter lim(clock, std::chrono::seconds(10), 8, 3);
  std::vector<std::optional<std::uint64_t>> got;
  for (int i = 0; i < 5; ++i) got.push_back(lim.admit("request", ""));
  const std::vector<std::optional<std::uint64_t>> first = {0, 0, 0, std::nullopt, std::nullopt};
  EXPECT_EQ(got, first);
  clock->advance(std::chrono::milliseconds(9999));
  EXPECT_EQ(lim.admit("request", ""), std::nullopt);
  clock->advance(std::chrono::milliseconds(1));
  // Two of the first five and the one at 9999 ms were refused, which makes 3. The count is handed
  // over once, so the next line of the new burst reports 0.
  EXPECT_EQ(lim.admit("request", ""), std::optional<std::uint64_t>(3));
  EXPECT_EQ(lim.admit("request", ""), std::optional<std::uint64_t>(0));
  EXPECT_EQ(lim.admit("other", ""), std::optional<std::uint64_t>(0)) << "each kind has its own burst";
}

TEST(LogRateLimiter, SpoofedSendersShareOneEntryWhenTheTableIsFull) {
  auto clock = std::make_shared<rt::ManualClock>();
  rt::LogRateLimiter lim(clock, std::chrono::seconds(10), 4);
  int written = 0;
  // Every sender is new, so a table that grew with them, or let unknown senders pass, would write
  // 10000 lines.
  for (int i = 0; i < 10000; ++i)
    if (lim.admit("flood", "10.0.0." + std::to_string(i))) ++written;
  // Four places: at most four distinct senders and the shared overflow entry get a line.
  EXPECT_LE(written, 5);
  EXPECT_GE(written, 2);
  clock->advance(std::chrono::seconds(10));
  // After a period the shared entry reports what it left out.
  std::uint64_t reported = 0;
  // These senders are new as well, so a count above zero can't be their own; it comes from the
  // shared entry.
  for (int i = 0; i < 100; ++i)
    if (auto n = lim.admit("flood", "10.1.0." + std::to_string(i))) reported += *n;
  EXPECT_GT(reported, 0u);
}

}  // namespace
