/*
 * Turns the filter text into a default level plus a list of target directives, and looks up the
 * level of a logging target in them. filter_from_env is the way in from the environment: it parses
 * the text and falls back to the built-in filter if that fails. parse_log_filter keeps at most one
 * directive per target, so level_for only has to find the longest one that covers the target.
 */
#include "main/log_filter.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "main/ffmpeg_log.h"

namespace logging {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::optional<Level> parse_level(std::string_view s) {
  std::string lower(s);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "trace") return Level::trace;
  if (lower == "debug") return Level::debug;
  if (lower == "info") return Level::info;
  if (lower == "warn") return Level::warn;
  if (lower == "error") return Level::err;
  if (lower == "off") return Level::off;
  return std::nullopt;
}

// A directive ending in a colon would cover nothing below it, since covers expects "::" right
// after the directive.
bool valid_target(std::string_view t) {
  if (t.empty() || t.front() == ':' || t.back() == ':') return false;
  return std::all_of(t.begin(), t.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == ':' || c == '.' || c == '-';
  });
}

bool covers(std::string_view directive, std::string_view target) {
  if (!target.starts_with(directive)) return false;
  // The "::" test keeps matches to whole name parts: "ffmpeg" covers "ffmpeg::mp3" but not
  // "ffmpegx".
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

}  // namespace

Level LogFilter::level_for(std::string_view target) const {
  std::size_t best = 0;
  Level level = default_level;
  for (const auto& [t, l] : directives) {
    // With "ffmpeg=warn,ffmpeg::mp3=debug", the target "ffmpeg::mp3" matches at lengths 6 and 11
    // and gets debug, in whichever order the two stand.
    if (covers(t, target) && t.size() >= best) {
      best = t.size();
      level = l;
    }
  }
  return level;
}

std::expected<LogFilter, std::string> parse_log_filter(std::string_view text) {
  LogFilter filter;
  if (trim(text).empty()) return std::unexpected(std::string("the filter is empty"));
  std::size_t start = 0;
  // start may equal the size: a trailing comma then gives one more, empty directive, and the text
  // is rejected.
  while (start <= text.size()) {
    const auto comma = text.find(',', start);
    const auto end = comma == std::string_view::npos ? text.size() : comma;
    const auto d = trim(text.substr(start, end - start));
    if (d.empty()) return std::unexpected(std::string("empty directive"));
    const auto eq = d.find('=');
    if (eq == std::string_view::npos) {
      // Level names win over targets: a bare "info" sets the default, while "info=debug" names a
      // target.
      if (auto l = parse_level(d)) {
        filter.default_level = *l;
      } else if (valid_target(d)) {
        std::erase_if(filter.directives, [&](const auto& e) { return e.first == d; });
        filter.directives.emplace_back(std::string(d), Level::trace);
      } else {
        return std::unexpected(fmt::format("invalid directive \"{}\"", d));
      }
    } else {
      const auto target = trim(d.substr(0, eq));
      const auto level = parse_level(trim(d.substr(eq + 1)));
      if (!valid_target(target) || !level) return std::unexpected(fmt::format("invalid directive \"{}\"", d));
      // A later directive replaces an earlier one for the same target.
      std::erase_if(filter.directives, [&](const auto& e) { return e.first == target; });
      filter.directives.emplace_back(std::string(target), *level);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return filter;
}

LogFilter default_log_filter() {
  LogFilter f;
  for (auto target : {kFfmpegFormatTarget, kFfmpegCoreTarget, kFfmpegMp3Target, kFfmpegAacTarget})
    f.directives.emplace_back(std::string(target), Level::warn);
  return f;
}

LogFilter filter_from_env(const char* env, std::string* rejected) {
  // An unset variable is no error; a set but blank one fails to parse and is reported in rejected.
  if (env == nullptr) return default_log_filter();
  auto parsed = parse_log_filter(env);
  if (parsed) return *parsed;
  if (rejected != nullptr) *rejected = parsed.error();
  return default_log_filter();
}

}  // namespace logging
