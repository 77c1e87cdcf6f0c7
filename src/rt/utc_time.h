#pragma once
// UTC time texts for log lines, log file names and crash reports.

#include <chrono>
#include <string>

namespace rt {

// "2026-03-01T12:00:00.123456Z"
std::string utc_timestamp(std::chrono::system_clock::time_point t);
// "2026-03-01"
std::string utc_date(std::chrono::system_clock::time_point t);

}  // namespace rt
