#pragma once
// Logging facade: one spdlog logger per target. Module code logs through
// rt::module_log("prolink") (target "VelmaridonBridge::prolink"); a few
// lines use plain targets such as "qtn_discovery" through rt::target_log.
//
// Every logger shares one sink list; the application shell replaces it
// (daily file, crash reporter) with set_sinks(). Until then lines go to
// standard output. Use the VB_LOG_* macros so that lines carry file and line.

#include <spdlog/logger.h>
#include <spdlog/spdlog.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace rt {

// Logger for the module path under VelmaridonBridge, e.g. "prolink".
spdlog::logger& module_log(std::string_view module);
// Logger for an exact target name, e.g. "qtn_discovery" or "VelmaridonBridge::qtn".
spdlog::logger& target_log(std::string_view target);

// Replaces the sinks of every existing and future logger.
void set_sinks(std::vector<spdlog::sink_ptr> sinks);
// Adds one sink to every existing and future logger (tests use this to capture).
void add_sink(spdlog::sink_ptr sink);
void remove_sink(const spdlog::sink_ptr& sink);
// Level of every existing and future logger.
void set_level(spdlog::level::level_enum level);
// Level per target, for every existing and future logger (the log filter).
// The policy is called under the registry lock: it must not log.
void set_level_policy(std::function<spdlog::level::level_enum(std::string_view target)> policy);

}  // namespace rt

#define VB_LOG(logger, level, ...) \
  (logger).log(spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION}, level, __VA_ARGS__)
#define VB_DEBUG(logger, ...) VB_LOG(logger, spdlog::level::debug, __VA_ARGS__)
#define VB_INFO(logger, ...) VB_LOG(logger, spdlog::level::info, __VA_ARGS__)
#define VB_WARN(logger, ...) VB_LOG(logger, spdlog::level::warn, __VA_ARGS__)
#define VB_ERROR(logger, ...) VB_LOG(logger, spdlog::level::err, __VA_ARGS__)
