#pragma once
// Forwards the audio decoding library's own messages into our logging, under
// targets named after the part of the library that speaks.

#include <string_view>

namespace logging {

inline constexpr std::string_view kFfmpegFormatTarget = "ffmpeg::format";  // demuxers, metadata readers, I/O
inline constexpr std::string_view kFfmpegCoreTarget = "ffmpeg::core";      // the utility core, no context
inline constexpr std::string_view kFfmpegMp3Target = "ffmpeg::mp3";        // MP3 decoders
inline constexpr std::string_view kFfmpegAacTarget = "ffmpeg::aac";        // AAC decoders
inline constexpr std::string_view kFfmpegCodecTarget = "ffmpeg::codec";    // every other decoder
inline constexpr std::string_view kFfmpegResampleTarget = "ffmpeg::resample";

// The target for a message of a context with this class and item name
// (either may be empty).
std::string_view ffmpeg_target(std::string_view class_name, std::string_view item_name);

// Installs the library's log callback (process-wide, any thread). The text of
// each message is escaped like peer text: a crafted file's tags can end up in it.
void install_ffmpeg_log_forwarding();

}  // namespace logging
