// Identity: users, roles, passwords, one-time passwords, access tokens and the login guard,
// with the endpoints /api/login, /api/otp, /api/auth, /api/user and /api/init.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace store {
class DB;
}

namespace ident {

using WallClock = std::chrono::system_clock;

// What identity works on, given by the program. Read-only while serving; must outlive every
// registration and action made with it.
struct Deps {
  store::DB* db = nullptr;     // holds the "users" bucket
  std::string otp_issuer;      // written into one-time-password key links
  std::int64_t token_ttl = 0;  // seconds an access token stays valid
  std::function<WallClock::time_point()> now = WallClock::now;
};

// Registers the identity endpoints on the process-wide router.
void RegisterApi(const Deps& deps);

}  // namespace ident
