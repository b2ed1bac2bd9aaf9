// Durations in the text form the configuration uses: "90s", "30m", "1h30m", "1.5h", "300ms".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace act {

// A signed count of nanoseconds, like the durations of the configuration texts.
using Duration = std::chrono::nanoseconds;

// Reads a duration text: an optional sign and a sequence of decimal numbers, each with an
// optional fraction and a unit ("ns", "us", "µs", "μs", "ms", "s", "m", "h"), e.g. "1h30m",
// "-1.5h", "300ms"; a bare "0" is zero. Raises act::Failure carrying
// `time: invalid duration "…"`, `time: missing unit in duration "…"` or
// `time: unknown unit "…" in duration "…"`.
Duration ParseDuration(std::string_view text);

// The shortest text that reads back to `d`: "0s", "1.5s", "300ms", "1h30m0s", "-2µs".
std::string FormatDuration(Duration d);

}  // namespace act
