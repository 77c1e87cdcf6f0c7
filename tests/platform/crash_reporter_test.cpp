/*
 * Checks how a crash endpoint is parsed and what a CrashReporter sends to it. The parsing tests
 * need no network. The last test points a reporter at a local HTTP sink, queues breadcrumbs, a log
 * record and more events than its limits allow, destroys it, and then reads the JSON bodies that
 * arrived.
 */
#include "platform/crash_reporter.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/http_sink.h"

namespace {

using nlohmann::json;
constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

TEST(CrashEndpoint, ParsesTheKeyAndTheTarget) {
  // There are two layers: the outer result tells whether the text was valid, the inner optional
  // whether it names an endpoint. Empty text is valid and names none.
  auto off = platform::parse_crash_endpoint("");
  ASSERT_TRUE(off.has_value());
  EXPECT_FALSE(off->has_value());

  auto ok = platform::parse_crash_endpoint(std::string("https://") + kKey +
                                           "@reports.example.org:8443/api/7/store");
  ASSERT_TRUE(ok.has_value() && ok->has_value()) << (ok ? "" : ok.error());
  // The key is taken out of the address, while the port and path stay as written.
  EXPECT_EQ((*ok)->key, kKey);
  EXPECT_EQ((*ok)->url, "https://reports.example.org:8443/api/7/store");

  // Each entry breaks a rule: no scheme, a wrong scheme, no key, a key too short or one digit too
  // long, a password, no host, or a space inside or in front.
  const std::string bad[] = {
      "reports.example.org",
      std::string("ftp://") + kKey + "@host/x",
      "https://host/api",
      "https://0123@host/api",
      std::string("https://") + kKey + "0@host/api",
      std::string("https://") + kKey + ":secret@host/api",
      std::string("https://") + kKey + "@/api",
      std::string("https://") + kKey + "@host/a b",
      std::string(" https://") + kKey + "@host/api",
  };
  for (const auto& text : bad) {
    auto r = platform::parse_crash_endpoint(text);
    EXPECT_FALSE(r.has_value()) << text;
    if (!r) {
      EXPECT_EQ(r.error().find(kKey), std::string::npos) << "the key must not be shown";
    }
  }
}

TEST(CrashReporter, InactiveWithoutEndpoint) {
  auto r = platform::CrashReporter::create("", platform::crash_release());
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE((*r)->active());
  (*r)->capture_event({platform::CrashLevel::kError, "t", "m"});
  // An inactive reporter ignores events without counting them as dropped.
  EXPECT_EQ((*r)->dropped_events(), 0u);
  EXPECT_FALSE(platform::CrashReporter::create("not a url", "x").has_value());
  EXPECT_EQ(platform::crash_release(), "VelmaridonBridge@0.1.0");
}

TEST(CrashReporter, EventsCarryBreadcrumbsAndAreBoundedAndRateLimited) {
  test_support::HttpSink sink;
  platform::CrashReporter::Options options;
  // Limits small enough to be hit: with an hour to refill, only the burst of two gets through, so
  // eight of the ten events are dropped.
  options.max_breadcrumbs = 3;
  options.burst = 2;
  options.refill = std::chrono::hours(1);
  auto r = platform::CrashReporter::create(fmt::format("http://{}@127.0.0.1:{}/store", kKey, sink.port()),
                                           "VelmaridonBridge@0.1.0", options);
  ASSERT_TRUE(r.has_value()) << r.error();
  auto& reporter = **r;
  reporter.set_user("dj");
  for (int i = 0; i < 5; ++i)
    reporter.add_breadcrumb(
        {platform::CrashLevel::kInfo, "VelmaridonBridge::prolink", fmt::format("crumb {}", i)});
  reporter.add_log_record({platform::CrashLevel::kWarning, "VelmaridonBridge::nfs", "record \xff"});
  for (int i = 0; i < 10; ++i)
    reporter.capture_event(
        {platform::CrashLevel::kError, "VelmaridonBridge::qtn", fmt::format("error {}", i)}, {{"k", "v"}});
  EXPECT_EQ(reporter.dropped_events(), 8u);
  // Destroys the reporter, so the reference above must not be used from here on. Both accepted
  // events still have to reach the sink.
  r->reset();

  const auto requests = sink.wait_for(2);
  ASSERT_EQ(requests.size(), 2u);
  // With exceptions turned off, a broken body gives a value that is no object, and the next check
  // can print it.
  const auto first = json::parse(requests[0].body, nullptr, false);
  ASSERT_TRUE(first.is_object()) << requests[0].body;
  EXPECT_EQ(first["message"], "error 0");
  EXPECT_EQ(first["level"], "error");
  EXPECT_EQ(first["logger"], "VelmaridonBridge::qtn");
  EXPECT_EQ(first["user"]["username"], "dj");
  EXPECT_EQ(first["tags"]["k"], "v");
  ASSERT_EQ(first["breadcrumbs"].size(), 3u);
  // Five crumbs with room for three: 0 and 1 were pushed out, and the oldest left comes first.
  EXPECT_EQ(first["breadcrumbs"][0]["message"], "crumb 2");
  ASSERT_EQ(first["logs"].size(), 1u);
  EXPECT_EQ(first["logs"][0]["message"], "record \xef\xbf\xbd");  // a bad byte is replaced, not fatal
  // The log record left with the first event and is not sent again.
  EXPECT_EQ(json::parse(requests[1].body)["logs"].size(), 0u);
}

}  // namespace
