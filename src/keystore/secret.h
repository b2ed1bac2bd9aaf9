// The installation secret: 32 random bytes in a file of mode 0600, made on first start, from
// which the service derives its keys when none is configured.
#pragma once

#include <string>
#include <string_view>

#include "act/error.h"
#include "crypto/crypto.h"

namespace keystore {

inline constexpr std::size_t kSecretSize = 32;

// Reads the secret at `path`, creating it when the file does not exist. Fails when it cannot
// be read or made, or does not hold exactly 32 bytes.
act::Error LoadSecret(const std::string& path, std::string* secret);

// A key for one purpose: the first `size` bytes (at most 32) of HMAC-SHA-256(secret, label).
using crypto::DeriveKey;

// The 16-byte MD5 digest of `data`.
using crypto::Md5;

}  // namespace keystore
