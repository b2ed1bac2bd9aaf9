// The installation secret: 32 random bytes in a file of mode 0600, made on first start, from
// which the service derives its keys when none is configured.
#pragma once

#include <string>
#include <string_view>

#include "act/error.h"

namespace keystore {

inline constexpr std::size_t kSecretSize = 32;

// Reads the secret at `path`, creating it when the file does not exist. Fails when it cannot
// be read or made, or does not hold exactly 32 bytes.
act::Error LoadSecret(const std::string& path, std::string* secret);

// A key for one purpose: the first `size` bytes (at most 32) of HMAC-SHA-256(secret, label).
std::string DeriveKey(std::string_view secret, std::string_view label, std::size_t size);

// The 16-byte MD5 digest of `data`.
std::string Md5(std::string_view data);

}  // namespace keystore
