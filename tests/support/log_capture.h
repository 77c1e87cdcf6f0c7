#pragma once
// Captures log lines for assertions: attach for the lifetime of the object.

#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

namespace test_support {

struct LogLine {
  std::string target;
  spdlog::level::level_enum level;
  std::string text;
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<LogLine> lines() const;
  // Number of lines whose text equals `text` exactly.
  std::size_t count(const std::string& text) const;
  // Number of lines whose text contains `part`.
  std::size_t count_containing(const std::string& part) const;
  bool contains(const std::string& part) const { return count_containing(part) > 0; }
  void clear();

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace test_support
