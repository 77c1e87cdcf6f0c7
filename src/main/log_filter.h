#pragma once
// The log filter: one level per target, from the environment variable
// VELMARIDON_LOG or the default.
//
// Syntax: directives separated by commas, each one of
//   level            the level of every target without a directive of its own
//   target=level     the level of that target and of every target below it
//                    ("ffmpeg" covers "ffmpeg::mp3")
//   target           the same as target=trace
// Levels: trace, debug, info, warn, error, off (any case). Parsing is strict:
// one malformed or empty directive makes the whole filter invalid, and the
// caller falls back to the default.

#include <spdlog/common.h>

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace logging {

using Level = spdlog::level::level_enum;

struct LogFilter {
  Level default_level = Level::info;
  std::vector<std::pair<std::string, Level>> directives;

  // The most specific directive that covers the target, else the default.
  Level level_for(std::string_view target) const;
};

std::expected<LogFilter, std::string> parse_log_filter(std::string_view text);

// INFO for everything, WARN for the audio decoding library's demuxer and
// metadata reader, its core, and its MP3 and AAC decoders.
LogFilter default_log_filter();

// The environment's filter when `env` is set and valid; otherwise the default
// and, for a set but invalid value, the reason in `rejected`.
LogFilter filter_from_env(const char* env, std::string* rejected = nullptr);

}  // namespace logging
