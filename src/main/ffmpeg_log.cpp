/*
 * Receives the messages of libavutil's logger and passes them to the logger of the matching
 * target. The context's class and item name choose the target and the library's level the
 * severity; text is formatted only if that logger takes the level.
 */
#include "main/ffmpeg_log.h"

#include <cstdarg>
#include <cstdio>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "rt/escape.h"
#include "rt/log.h"

namespace logging {

namespace {

// Library levels grow as messages matter less, so the tests run from the most severe up: panic and
// fatal fall under err, verbose under debug.
spdlog::level::level_enum level_of(int av_level) {
  if (av_level <= AV_LOG_ERROR) return spdlog::level::err;
  if (av_level <= AV_LOG_WARNING) return spdlog::level::warn;
  if (av_level <= AV_LOG_INFO) return spdlog::level::info;
  if (av_level <= AV_LOG_DEBUG) return spdlog::level::debug;
  return spdlog::level::trace;
}

void forward(void* avcl, int av_level, const char* fmt, va_list args) {
  if (av_level < 0 || fmt == nullptr) return;  // AV_LOG_QUIET
  // A context structure starts with a pointer to its AVClass, which this cast reads.
  const AVClass* cls = avcl != nullptr ? *static_cast<const AVClass* const*>(avcl) : nullptr;
  const char* class_name = cls != nullptr && cls->class_name != nullptr ? cls->class_name : "";
  const char* item = cls != nullptr && cls->item_name != nullptr ? cls->item_name(avcl) : "";
  auto& log = rt::target_log(ffmpeg_target(class_name, item != nullptr ? item : ""));
  const auto level = level_of(av_level);
  // Reject before formatting: the library is chatty below INFO.
  if (!log.should_log(level)) return;
  char buf[1024];
  const int n = std::vsnprintf(buf, sizeof buf, fmt, args);
  if (n <= 0) return;
  // vsnprintf returns the full length even when it cuts the text, so a result of 3000 becomes the
  // 1023 characters present in buf.
  std::string_view text(buf, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (text.empty()) return;
  log.log(level, "{}", rt::escape_text(text));
}

}  // namespace

std::string_view ffmpeg_target(std::string_view class_name, std::string_view item_name) {
  if (class_name == "AVFormatContext" || class_name == "AVIOContext" || class_name == "URLContext")
    return kFfmpegFormatTarget;
  if (class_name == "AVCodecContext") {
    // The prefix also catches variants such as mp3float.
    if (item_name.starts_with("mp3")) return kFfmpegMp3Target;
    if (item_name.starts_with("aac")) return kFfmpegAacTarget;
    return kFfmpegCodecTarget;
  }
  if (class_name == "SWResampler") return kFfmpegResampleTarget;
  return kFfmpegCoreTarget;
}

void install_ffmpeg_log_forwarding() { av_log_set_callback(forward); }

}  // namespace logging
