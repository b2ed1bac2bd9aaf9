// Users: the record kept in the `users` bucket under the login (a mobile number), the rules
// for logins, display names and new users, and the record's one-time-password key.
#pragma once

#include <climits>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "act/error.h"
#include "ident/otp.h"
#include "ident/role.h"

namespace store {
class DB;
}

namespace ident {

inline constexpr std::string_view kUsersBucket = "users";
// Below every step: no code has been used.
inline constexpr std::int64_t kNoStep = INT64_MIN;

struct User {
  std::string Login;     // "login": the mobile number, also the record's key
  std::string Name;      // "name"
  std::string Password;  // "password": a new plain password waiting to be saved
  std::string Passwd;    // "passwd": bcrypt hash
  std::string Secret;    // a new one-time-password secret waiting to be saved; never written
  std::string OTPSeed;   // "otp_seed": the Base32 one-time-password secret
  ident::Role Role;      // "role"

  // The saved form: a waiting password becomes its bcrypt hash, a waiting secret becomes
  // the seed (both leave their waiting fields empty); then the record's JSON. Raises when
  // hashing fails.
  std::string Bytes();

  // First the code (against the seed, one step of leeway), then the password. Errors
  // "OTP码错误" (also for a user without a seed, and for a code of step `used_step` or
  // earlier) and "密码错误". On success `*step` (when given) is the step of the code.
  act::Error Verify(std::string_view password, std::string_view code,
                    WallClock::time_point now = WallClock::now(), std::int64_t used_step = kNoStep,
                    std::int64_t* step = nullptr) const;

  // The key link of the stored seed, with the issuer `issuer`.
  std::string GetOTPKey(std::string_view issuer) const;
  // Draws a new secret into Secret (saved as the seed) and returns its key link.
  std::string SetOTPKey(std::string_view issuer);

  // Saves the record (its saved form) under its login in one write transaction, replacing
  // what is there. Raises when the store fails.
  void Update(store::DB& db);
};

void to_json(nlohmann::json& j, const User& u);
void from_json(const nlohmann::json& j, User& u);

// "1" followed by one of 3, 4, 5, 7, 8 and nine more digits.
bool IsLogin(std::string_view login);

// The display-name normalisation: full-width commas, brackets and blanks become ASCII ones,
// runs of ASCII white space one blank; the result must be 1 to 64 characters of Han, ASCII
// letters and digits, "_", ",", " ", "(", ")" and "-". The rule's text is the error.
act::Error un(std::string_view name, std::string* out);

// A new user in memory: checks the login (refused as invalid: "'%s'不是合法的手机号"), the
// name (at most 16 bytes, refused as invalid: "名字（name）长度超过16字符") and a non-zero
// role (the error "role的值不合法"); then the default name "手机用户" + the login's last four
// characters, a generated password in Password and a new secret in Secret. Raises when the
// random source fails.
act::Error CreateUser(std::string_view login, std::string_view name, ident::Role role, User* out);

// The user stored under `login`; none when there is none. Raises when the store fails or
// the record does not decode.
std::optional<User> FindUser(store::DB& db, std::string_view login);
// FindUser, raising "用户'%s'不存在" when there is none.
User LoadUser(store::DB& db, std::string_view login);
// Deletes the user in one write transaction; whether it was there.
bool DeleteUser(store::DB& db, std::string_view login);

struct UserPage {
  std::uint64_t total = 0;
  std::vector<User> list;
};
// The users in login order, `limit` of them after skipping limit * (page - 1), in one read
// transaction. Raises when a record does not decode.
UserPage ListUsers(store::DB& db, std::int64_t page, std::int64_t limit);

}  // namespace ident
