// Access tokens: a 64-bit value and an expiry second sealed with AES-GCM under the
// process-wide key, as 59 characters of URL-safe base64. Checking one needs no storage.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "act/error.h"

namespace token {

using Clock = std::chrono::system_clock;
using Seconds = std::chrono::sys_seconds;

// Installs the key: an empty seed gives 16 fresh random bytes, a 16- or 32-byte seed is the
// key itself (AES-128 or AES-256). Any other length fails with "length of seed must be 16 or
// 32 bytes" and keeps the key in force. Until the first call the key is random. Safe while
// other threads issue and check tokens: each of them uses either the old or the new key.
act::Error Init(std::string_view seed);

// A token for `value` that expires at `expiry`, rounded down to the second. Raises
// act::Failure only when the random source fails.
std::string New(std::uint64_t value, Clock::time_point expiry);

// Opens a token made under the current key. Errors: "token empty or too short",
// "corrupted token: <why>" (not base64, altered, or made under another key).
act::Error Inspect(std::string_view text, std::uint64_t* value, Seconds* expiry);

// Inspect, then "expired token" when `now` is after the expiry second; the value is still
// set then.
act::Error Verify(std::string_view text, std::uint64_t* value, Clock::time_point now);
inline act::Error Verify(std::string_view text, std::uint64_t* value) {
  return Verify(text, value, Clock::now());
}

}  // namespace token
