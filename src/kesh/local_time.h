// Local-time texts of the log writer.
#pragma once

#include <chrono>
#include <string>

namespace kesh::detail {

using TimePoint = std::chrono::system_clock::time_point;

// Appends the record time: "20240315_143005.123+0800", or "Z" in place of a zero offset.
void AppendRecordTime(std::string* out, TimePoint t);

// The rotated-file suffix: "20240315_143005".
std::string FileStamp(TimePoint t);

// RFC 3339 with up to nine fraction digits, trailing zeros dropped:
// "2024-03-15T14:30:05.5+08:00", "2024-03-15T06:30:05Z".
std::string Rfc3339(TimePoint t);

}  // namespace kesh::detail
