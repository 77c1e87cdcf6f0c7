/*
 * Collects log messages in memory through a spdlog sink that is added on construction and removed
 * on destruction. Queries work on a copy taken under the sink's lock, so other threads can keep
 * logging while a test counts matches.
 */
#include "support/log_capture.h"

#include "rt/log.h"

namespace test_support {

class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogLine> snapshot() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear_lines() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 protected:
  // base_sink calls this with mutex_ already held, so locking it here would deadlock.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The name and payload are views into the logger's memory, so both are copied into strings.
    lines_.push_back({std::string(msg.logger_name.begin(), msg.logger_name.end()), msg.level,
                      std::string(msg.payload.begin(), msg.payload.end())});
  }
  void flush_() override {}

 private:
  std::vector<LogLine> lines_;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
  sink_->set_level(spdlog::level::trace);
  rt::add_sink(sink_);
}
LogCapture::~LogCapture() { rt::remove_sink(sink_); }

std::vector<LogLine> LogCapture::lines() const { return sink_->snapshot(); }

std::size_t LogCapture::count(const std::string& text) const {
  std::size_t n = 0;
  for (auto& l : sink_->snapshot()) n += l.text == text;
  return n;
}

std::size_t LogCapture::count_containing(const std::string& part) const {
  std::size_t n = 0;
  for (auto& l : sink_->snapshot()) n += l.text.find(part) != std::string::npos;
  return n;
}

void LogCapture::clear() { sink_->clear_lines(); }

}  // namespace test_support
