#pragma once
// The embedded fonts of the windows.

#include <expected>
#include <string>

namespace ui {

// The family name the deck cards ask for; it is mapped onto the embedded seven-segment face.
inline constexpr const char* kSevenSegmentFamily = "7-Segment";

// Registers the embedded seven-segment face from memory and maps "7-Segment" onto it. Call once,
// on the UI thread, after the application object exists and before any window is created; later
// calls return the first result. An error is a start-up error.
std::expected<void, std::string> register_fonts();

}  // namespace ui
