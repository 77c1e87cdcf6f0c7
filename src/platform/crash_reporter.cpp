/*
 * Turns crash records into JSON events and posts them from one background thread. create() parses
 * the endpoint, and the thread starts only when there is one. Breadcrumbs and log records collect
 * in bounded deques; capture_event folds them into a finished body and queues it, unless the queue
 * or the token bucket refuses. run() takes the bodies in order and hands each to post() with mu_
 * released, so that callers do not wait for the network. After construction mu_ guards the
 * changing state; wake_ announces work or stopping, idle_ tells the destructor that nothing is
 * left to send.
 */
#include "platform/crash_reporter.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <nlohmann/json.hpp>
#include <random>

#include "rt/thread_name.h"
#include "rt/utc_time.h"

#ifndef VELMARIDON_VERSION
#define VELMARIDON_VERSION "0.0.0"
#endif

namespace platform {

namespace {

using Json = nlohmann::json;

// Owns a libcurl URL handle for one scope. get() copies the part into a string and frees libcurl's
// own buffer; a part that the URL lacks comes back as nullopt.
struct CurlUrl {
  CURLU* h = curl_url();
  ~CurlUrl() { curl_url_cleanup(h); }
  std::optional<std::string> get(CURLUPart part) const {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
};

bool is_hex32(std::string_view s) {
  // The cast matters: isxdigit is undefined for negative values, which a plain char can hold.
  return s.size() == 32 &&
         std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

std::string iso_time(std::chrono::system_clock::time_point t) { return rt::utc_timestamp(t); }

Json record_json(const CrashRecord& r) {
  return Json{{"timestamp", iso_time(r.time)},
              {"level", crash_level_name(r.level)},
              {"category", r.target},
              {"message", r.message}};
}

std::string event_id() {
  // One generator per thread, so no lock is needed. Two 64-bit numbers, zero-padded to 16 digits
  // each, make an id of exactly 32 hexadecimal digits.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}{:016x}", rng(), rng());
}

void global_curl_init() {
  // The static's initialiser runs once even when several threads arrive together. The constructor
  // calls this before it starts the transport thread, so libcurl is set up before the first
  // request.
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

}  // namespace

std::string_view crash_level_name(CrashLevel level) {
  switch (level) {
    case CrashLevel::kInfo:
      return "info";
    case CrashLevel::kWarning:
      return "warning";
    case CrashLevel::kError:
      return "error";
    case CrashLevel::kFatal:
      return "fatal";
  }
  return "info";
}

std::string crash_release() { return std::string("VelmaridonBridge@") + VELMARIDON_VERSION; }

std::expected<std::optional<CrashEndpoint>, std::string> parse_crash_endpoint(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // The reasons are fixed phrases and never quote the endpoint, because its text contains the key.
  const auto bad = [](std::string_view why) {
    return std::unexpected(fmt::format("the crash-report endpoint is not valid: {}", why));
  };
  // This also refuses an embedded NUL, which would cut the text short at c_str() below. The
  // unsigned cast keeps bytes above 0x7f from counting as negative and so as control characters.
  if (std::any_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; }))
    return bad("it holds white space or control characters");
  CurlUrl url;
  const std::string owned(text);
  if (curl_url_set(url.h, CURLUPART_URL, owned.c_str(), 0) != CURLUE_OK) return bad("not a URL");
  const auto scheme = url.get(CURLUPART_SCHEME);
  if (!scheme || (*scheme != "http" && *scheme != "https")) return bad("the scheme is not http or https");
  const auto key = url.get(CURLUPART_USER);
  if (!key || !is_hex32(*key)) return bad("the key before '@' is not 32 hexadecimal digits");
  if (url.get(CURLUPART_PASSWORD)) return bad("it carries a password");
  const auto host = url.get(CURLUPART_HOST);
  if (!host || host->empty()) return bad("no host");
  // With the user part cleared, the URL read back next no longer contains the key; it travels
  // separately in CrashEndpoint.
  curl_url_set(url.h, CURLUPART_USER, nullptr, 0);
  auto target = url.get(CURLUPART_URL);
  if (!target) return bad("not a URL");
  return CrashEndpoint{std::move(*target), std::move(*key)};
}

std::string crash_event_json(const CrashRecord& record, const CrashTags& tags, std::string_view release,
                             std::string_view user, const std::deque<CrashRecord>& breadcrumbs,
                             const std::deque<CrashRecord>& log_records, std::uint64_t dropped_before) {
  // Starting from an explicit object, and from arrays below, gives {} and [] when there is nothing
  // to add, where a default Json would be null. A tag name that occurs twice keeps its last value.
  Json tag_obj = Json::object();
  for (const auto& [k, v] : tags) tag_obj[k] = v;
  Json crumbs = Json::array();
  for (const auto& b : breadcrumbs) crumbs.push_back(record_json(b));
  Json logs = Json::array();
  for (const auto& l : log_records) logs.push_back(record_json(l));
  Json event{{"event_id", event_id()},
             {"timestamp", iso_time(record.time)},
             {"level", crash_level_name(record.level)},
             {"logger", record.target},
             {"message", record.message},
             {"release", release},
             {"platform", "native"},
             {"user", Json{{"username", user}}},
             {"tags", std::move(tag_obj)},
             {"breadcrumbs", std::move(crumbs)},
             {"logs", std::move(logs)}};
  if (dropped_before > 0) event["dropped_events"] = dropped_before;
  // Log text can hold any bytes; never let a bad byte cost the report.
  return event.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::expected<std::unique_ptr<CrashReporter>, std::string> CrashReporter::create(std::string_view endpoint,
                                                                                 std::string release) {
  return create(endpoint, std::move(release), Options{});
}

std::expected<std::unique_ptr<CrashReporter>, std::string> CrashReporter::create(std::string_view endpoint,
                                                                                 std::string release,
                                                                                 Options options) {
  auto parsed = parse_crash_endpoint(endpoint);
  if (!parsed) return std::unexpected(parsed.error());
  // The constructor is private, so make_unique cannot reach it. An empty endpoint arrives here as
  // nullopt and gives an inactive reporter without a thread.
  return std::unique_ptr<CrashReporter>(new CrashReporter(std::move(*parsed), std::move(release), options));
}

CrashReporter::CrashReporter(std::optional<CrashEndpoint> endpoint, std::string release, Options options)
    : endpoint_(std::move(endpoint)), release_(std::move(release)), options_(options) {
  // The bucket starts full, so a burst right after the start is let through.
  tokens_ = static_cast<double>(options_.burst);
  refilled_at_ = std::chrono::steady_clock::now();
  if (endpoint_) {
    global_curl_init();
    transport_ = std::thread([this] { run(); });
  }
}

CrashReporter::~CrashReporter() {
  if (!transport_.joinable()) return;
  {
    std::unique_lock lock(mu_);
    // The wait releases mu_, so the thread can go on sending. The test of sending_ is needed
    // because a body leaves the queue before its request is finished.
    idle_.wait_for(lock, options_.shutdown_timeout, [&] { return queue_.empty() && !sending_; });
    // Set under mu_, so that run() cannot miss it between testing its condition and falling
    // asleep. A request already under way is still finished, so the join can last up to its
    // time-out.
    stopping_ = true;
  }
  wake_.notify_all();
  transport_.join();
}

void CrashReporter::set_user(std::string name) {
  if (!active()) return;
  std::lock_guard lock(mu_);
  // Bodies already queued keep the old name, since the user is written into an event when it is
  // captured.
  user_ = std::move(name);
}

void CrashReporter::add_breadcrumb(const CrashRecord& record) {
  if (!active()) return;
  std::lock_guard lock(mu_);
  breadcrumbs_.push_back(record);
  while (breadcrumbs_.size() > options_.max_breadcrumbs) breadcrumbs_.pop_front();
}

void CrashReporter::add_log_record(const CrashRecord& record) {
  if (!active()) return;
  std::lock_guard lock(mu_);
  // These are kept until an event takes them; the cap bounds memory while none does, dropping the
  // oldest first.
  log_records_.push_back(record);
  while (log_records_.size() > options_.max_log_records) log_records_.pop_front();
}

bool CrashReporter::take_token(std::chrono::steady_clock::time_point now) {
  if (options_.refill.count() > 0) {
    const double gained = std::chrono::duration<double>(now - refilled_at_) / options_.refill;
    tokens_ = std::min(static_cast<double>(options_.burst), tokens_ + gained);
  }
  refilled_at_ = now;
  if (tokens_ < 1.0) return false;
  tokens_ -= 1.0;
  return true;
}

void CrashReporter::capture_event(const CrashRecord& record, const CrashTags& tags) {
  if (!active()) return;
  {
    std::lock_guard lock(mu_);
    // The token is asked for last, so an event refused by a full queue does not spend one. A
    // refused event leaves the log records in place for the next accepted one.
    if (stopping_ || queue_.size() >= options_.max_queued_events ||
        !take_token(std::chrono::steady_clock::now())) {
      ++dropped_;
      return;
    }
    // The body is built under the lock, as a snapshot that later breadcrumbs cannot change. It
    // carries only the drops since the last queued event: with 7 dropped and 4 already reported,
    // it says 3.
    queue_.push_back(crash_event_json(record, tags, release_, user_, breadcrumbs_, log_records_,
                                      dropped_ - dropped_reported_));
    dropped_reported_ = dropped_;
    // Records travel with the event that follows them; the next one carries new ones.
    log_records_.clear();
  }
  wake_.notify_one();
}

std::uint64_t CrashReporter::dropped_events() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

std::uint64_t CrashReporter::delivered_events() const {
  std::lock_guard lock(mu_);
  return delivered_;
}

void CrashReporter::run() {
  rt::name_this_thread("vb-crash-report");
  std::unique_lock lock(mu_);
  while (true) {
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    // Stopping: what the destructor's wait did not deliver is given up, so an
    // unreachable service cannot hold up the end of the program.
    if (stopping_ || queue_.empty()) break;
    std::string body = std::move(queue_.front());
    queue_.pop_front();
    sending_ = true;
    // post() reads only the body and const members, so it needs no lock, and other threads can
    // queue events during the request.
    lock.unlock();
    const bool ok = post(body);
    lock.lock();
    sending_ = false;
    // A failed event is not sent again, and it counts neither as delivered nor as dropped.
    if (ok) ++delivered_;
    if (queue_.empty()) idle_.notify_all();
  }
  idle_.notify_all();
}

bool CrashReporter::post(const std::string& body) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return false;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  const std::string key_header = "X-Velmaridon-Key: " + endpoint_->key;
  headers = curl_slist_append(headers, key_header.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, endpoint_->url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // libcurl does not copy this buffer, so body must live until the transfer ends. The explicit
  // size below spares it from looking for a terminating NUL.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.request_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.request_timeout.count()));
  // Keeps libcurl from using signals for time-outs, which is needed in a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // A redirect is not followed, so the key header goes only to the configured endpoint; a 3xx
  // answer counts as a failure.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // The answer is not needed; swallow it instead of printing it.
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  // The transfer result alone is not enough: libcurl reports success for an answer such as 404 or
  // 500 too.
  return rc == CURLE_OK && status >= 200 && status < 300;
}

}  // namespace platform
