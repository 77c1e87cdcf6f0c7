#pragma once
// Crash reports: breadcrumbs, crash events and log records, POSTed as JSON
// with libcurl to the endpoint of the build setting VELMARIDON_CRASH_ENDPOINT.
//
// Endpoint form: http[s]://<32 hex digits key>@host[:port]/path. The key goes
// in the header "X-Velmaridon-Key", never into a log line. An empty endpoint
// turns reporting off (the client is inactive and drops everything); only a
// non-empty malformed one is an error.
//
// Error log lines become events, so the client must never turn a log flood
// into an HTTP flood: events wait in a bounded queue, are rate-limited, and
// what is left out is counted into the next event that goes out. One transport
// thread sends; callers never wait for the network.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace platform {

enum class CrashLevel { kInfo, kWarning, kError, kFatal };
std::string_view crash_level_name(CrashLevel level);

struct CrashRecord {
  CrashLevel level = CrashLevel::kInfo;
  std::string target;
  std::string message;
  std::chrono::system_clock::time_point time = std::chrono::system_clock::now();
};

using CrashTags = std::vector<std::pair<std::string, std::string>>;

// What the logging layer and the fatal-error hook feed. Calls come from any
// thread and never block on the network.
class CrashClient {
 public:
  virtual ~CrashClient() = default;
  virtual bool active() const = 0;
  virtual void add_breadcrumb(const CrashRecord& record) = 0;
  virtual void add_log_record(const CrashRecord& record) = 0;
  virtual void capture_event(const CrashRecord& record, const CrashTags& tags = {}) = 0;
};

struct CrashEndpoint {
  std::string url;  // where events are POSTed (the endpoint without the key)
  std::string key;  // the 32 hexadecimal digits
};

// nullopt for an empty text (reporting off); an error for a malformed one.
std::expected<std::optional<CrashEndpoint>, std::string> parse_crash_endpoint(std::string_view text);

// The release text of this build: "VelmaridonBridge@<version>".
std::string crash_release();

class CrashReporter final : public CrashClient {
 public:
  struct Options {
    std::size_t max_breadcrumbs = 100;
    std::size_t max_log_records = 200;
    std::size_t max_queued_events = 32;
    // At most `burst` events at once, refilled at one per `refill`.
    std::size_t burst = 10;
    std::chrono::milliseconds refill{6000};
    std::chrono::milliseconds request_timeout{5000};
    // How long the destructor waits for pending reports.
    std::chrono::milliseconds shutdown_timeout{2000};
  };

  static std::expected<std::unique_ptr<CrashReporter>, std::string> create(std::string_view endpoint,
                                                                           std::string release);
  static std::expected<std::unique_ptr<CrashReporter>, std::string> create(std::string_view endpoint,
                                                                           std::string release,
                                                                           Options options);
  // Delivers what is queued within the shutdown time-out, then stops.
  ~CrashReporter() override;
  CrashReporter(const CrashReporter&) = delete;
  CrashReporter& operator=(const CrashReporter&) = delete;

  // The user name that every event carries; nothing happens when inactive.
  void set_user(std::string name);

  bool active() const override { return endpoint_.has_value(); }
  void add_breadcrumb(const CrashRecord& record) override;
  void add_log_record(const CrashRecord& record) override;
  void capture_event(const CrashRecord& record, const CrashTags& tags = {}) override;

  // Events that the queue or the rate limit left out so far.
  std::uint64_t dropped_events() const;
  // Events that reached the service (answer 2xx).
  std::uint64_t delivered_events() const;

 private:
  CrashReporter(std::optional<CrashEndpoint> endpoint, std::string release, Options options);
  void run();
  bool post(const std::string& body);
  bool take_token(std::chrono::steady_clock::time_point now);

  const std::optional<CrashEndpoint> endpoint_;
  const std::string release_;
  const Options options_;

  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  bool stopping_ = false;
  bool sending_ = false;
  std::string user_;
  std::deque<CrashRecord> breadcrumbs_;
  std::deque<CrashRecord> log_records_;
  std::deque<std::string> queue_;  // event bodies, ready to send
  double tokens_ = 0;
  std::chrono::steady_clock::time_point refilled_at_{};
  std::uint64_t dropped_ = 0;
  std::uint64_t dropped_reported_ = 0;
  std::uint64_t delivered_ = 0;
  std::thread transport_;
};

// The JSON body of one event (exposed for tests of the format).
std::string crash_event_json(const CrashRecord& record, const CrashTags& tags, std::string_view release,
                             std::string_view user, const std::deque<CrashRecord>& breadcrumbs,
                             const std::deque<CrashRecord>& log_records, std::uint64_t dropped_before);

}  // namespace platform
