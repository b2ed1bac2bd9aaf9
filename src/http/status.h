// Status reason phrases and the HTTP date format.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace http {

// The standard reason phrase of `code` ("OK", "Not Found", "Too Many Requests"), or the
// empty text for a code without one.
std::string_view StatusText(int code);

// `t` as an HTTP-date in IMF-fixdate form, always UTC: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HttpDate(std::chrono::system_clock::time_point t);

}  // namespace http
