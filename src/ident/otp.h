// Time-based one-time passwords (HMAC-SHA1, 6 digits, 30-second steps), their secrets, the
// key link that authenticator apps read, and its QR image.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "act/error.h"

namespace ident {

using WallClock = std::chrono::system_clock;

inline constexpr int kOtpDigits = 6;
inline constexpr int kOtpPeriod = 30;  // seconds

// A fresh secret: 20 secure random bytes as Base32 without padding. Raises when the random
// source fails.
std::string NewOTPSecret();

// The number of the 30-second step that holds `t`.
std::int64_t OtpStep(WallClock::time_point t);

// The 6-digit code of `step` for a Base32 secret; empty when the secret does not decode.
std::string OtpCode(std::string_view secret, std::int64_t step);

// The step whose code `code` is, looking at the step of `now` and one step on each side;
// none when it is none of them or the secret does not decode.
std::optional<std::int64_t> MatchOtp(std::string_view secret, std::string_view code,
                                     WallClock::time_point now);

// "otpauth://totp/<issuer>:<account>?algorithm=SHA1&digits=6&issuer=<issuer>&period=30&
// secret=<secret>", the label path-escaped and the values query-escaped.
std::string OTPKeyURL(std::string_view issuer, std::string_view account, std::string_view secret);

// A PNG image of exactly size x size pixels showing `text` as a QR code (error correction
// level M, modes chosen automatically), scaled by a whole factor and centred, with a quiet
// zone of four modules when it fits. Fails when the code does not fit or encoding fails.
act::Error QrPng(std::string_view text, int size, std::string* png);

}  // namespace ident
