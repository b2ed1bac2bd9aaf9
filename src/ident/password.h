// Passwords: the strength rule, generated passwords, and bcrypt hashes (cost 12) made and
// checked on a small pool of low-priority threads, so that a burst of logins takes CPU time
// only when other requests leave it.
#pragma once

#include <string>
#include <string_view>

#include "act/error.h"

namespace ident {

inline constexpr int kBcryptCost = 12;
inline constexpr std::size_t kMinPasswordLength = 8;

// At least 8 bytes ("密码长度必须是%d或更长"), and characters of three of the four classes
// digit, upper-case letter, lower-case letter, ASCII punctuation
// ("密码至少包含数字、大/小写字母和符号中的三种").
act::Error CheckStrength(std::string_view password);

// 8 characters of standard Base64 taken from 16 secure random bytes, drawn again until they
// pass CheckStrength. Raises when the random source fails.
std::string GeneratePassword();

// The bcrypt hash ("$2b$12$...") of `password`. Raises when hashing fails, and for a password
// holding a NUL byte (bcrypt would silently hash only the part before it).
std::string HashPassword(std::string_view password);

// Whether `password` matches a bcrypt hash of the $2a$, $2b$ or $2y$ kind. False for a
// malformed hash and for a password holding a NUL byte.
bool ComparePassword(std::string_view hash, std::string_view password);

}  // namespace ident
