/*
 * Routes each logger through one shared dispatching sink, so that sinks can be swapped without
 * touching the loggers. A logger is made on the first lookup of its target and kept in a registry,
 * whose lock covers the sink list, the level policy and the logger map. A sink change edits the
 * registry's list, then publishes a copy to the dispatcher. The dispatcher has a lock of its own,
 * and a log call holds that one just long enough to copy a pointer.
 */
#include "rt/log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/sink.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "rt/console.h"

namespace rt {
namespace {

// The one sink of every logger: forwards to the current sink list, which can be
// swapped while other threads log (the list is copied on change, never edited).
class DispatchSink final : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& msg) override {
    // Holding this snapshot for the whole loop keeps the sinks alive if replace() runs meanwhile;
    // a sink just removed may still get this line.
    auto list = current();
    for (auto& s : *list)
      if (s->should_log(msg.level)) s->log(msg);
  }
  void flush() override {
    auto list = current();
    for (auto& s : *list) s->flush();
  }
  void set_pattern(const std::string& pattern) override {
    for (auto& s : *current()) s->set_pattern(pattern);
  }
  void set_formatter(std::unique_ptr<spdlog::formatter> f) override {
    for (auto& s : *current()) s->set_formatter(f->clone());
  }
  void replace(std::vector<spdlog::sink_ptr> sinks) {
    // The new list is allocated before taking the lock that log calls need.
    auto next = std::make_shared<const std::vector<spdlog::sink_ptr>>(std::move(sinks));
    std::lock_guard lock(mutex_);
    list_ = std::move(next);
  }
  std::shared_ptr<const std::vector<spdlog::sink_ptr>> current() const {
    std::lock_guard lock(mutex_);
    return list_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const std::vector<spdlog::sink_ptr>> list_ =
      std::make_shared<const std::vector<spdlog::sink_ptr>>();
};

// spdlog's default line on standard output; a line that does not fit is left out.
class ConsoleSink final : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    {
      // The formatter keeps state between lines and can be swapped, so formatting is locked; the
      // write happens after the lock is released.
      std::lock_guard lock(mutex_);
      formatter_->format(msg, buf);
    }
    standard_output()->write(std::string_view(buf.data(), buf.size()));
  }
  void flush() override {}
  void set_pattern(const std::string& pattern) override {
    std::lock_guard lock(mutex_);
    formatter_ = std::make_unique<spdlog::pattern_formatter>(pattern);
  }
  void set_formatter(std::unique_ptr<spdlog::formatter> f) override {
    std::lock_guard lock(mutex_);
    formatter_ = std::move(f);
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<spdlog::formatter> formatter_ = std::make_unique<spdlog::pattern_formatter>();
};

struct Registry {
  std::mutex mutex;
  std::vector<spdlog::sink_ptr> sinks;
  std::shared_ptr<DispatchSink> dispatch = std::make_shared<DispatchSink>();
  // The transparent comparator lets find() take a string_view without building a string.
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  std::function<spdlog::level::level_enum(std::string_view)> policy = [](std::string_view) {
    return spdlog::level::info;
  };

  Registry() {
    sinks.push_back(stdout_sink());
    dispatch->replace(sinks);
  }

  // The caller holds `mutex`, so lists are published in the order they were changed.
  void apply_sinks_locked() { dispatch->replace(sinks); }
};

Registry& registry() {
  // Never destroyed: tasks may log while the process exits.
  static auto* r = new Registry();
  return *r;
}

}  // namespace

spdlog::sink_ptr stdout_sink() { return std::make_shared<ConsoleSink>(); }

// The returned reference stays valid: loggers are not erased from the map, and the registry
// outlives every caller.
spdlog::logger& target_log(std::string_view target) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.loggers.find(target);
  if (it == r.loggers.end()) {
    auto logger = std::make_shared<spdlog::logger>(std::string(target), r.dispatch);
    logger->set_level(r.policy(target));
    logger->flush_on(spdlog::level::warn);
    it = r.loggers.emplace(std::string(target), std::move(logger)).first;
  }
  return *it->second;
}

spdlog::logger& module_log(std::string_view module) {
  // Put together on the stack: modules log from hot paths, which allocate nothing.
  constexpr std::string_view kRoot = "VelmaridonBridge::";
  char target[128];
  // The prefix takes 18 of the 128 characters, so a module name of up to 110 fits on the stack; a
  // longer one pays for a heap string.
  if (kRoot.size() + module.size() > sizeof target) return target_log(std::string(kRoot).append(module));
  std::copy(kRoot.begin(), kRoot.end(), target);
  std::copy(module.begin(), module.end(), target + kRoot.size());
  return target_log(std::string_view(target, kRoot.size() + module.size()));
}

void set_sinks(std::vector<spdlog::sink_ptr> sinks) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.sinks = std::move(sinks);
  r.apply_sinks_locked();
}

void add_sink(spdlog::sink_ptr sink) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.sinks.push_back(std::move(sink));
  r.apply_sinks_locked();
}

void remove_sink(const spdlog::sink_ptr& sink) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // Matches by pointer: the caller must pass the sink it added, as a fresh stdout_sink() equals
  // none in the list.
  std::erase(r.sinks, sink);
  r.apply_sinks_locked();
}

void set_level(spdlog::level::level_enum level) {
  set_level_policy([level](std::string_view) { return level; });
}

void set_level_policy(std::function<spdlog::level::level_enum(std::string_view target)> policy) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // Stored as well as applied, so that loggers created later get their level from it too.
  r.policy = std::move(policy);
  for (auto& [name, logger] : r.loggers) logger->set_level(r.policy(name));
}

}  // namespace rt
