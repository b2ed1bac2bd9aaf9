// The fixture of the identity unit tests: a fresh database in a temporary folder as the
// runtime's database, the issuer and token lifetime set, and stored users made without
// waiting for bcrypt.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "store/store.h"
#include "tazrin/password.h"
#include "tazrin/runtime.h"
#include "tazrin/user.h"

namespace tazrin::testing {

class UserStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/users.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_FALSE(store::DB::Open(dir_ + "/data.db", store::Options{}, &Rt().db));
    Rt().cfg.otp_issuer = "tazrin-test";
    Rt().cfg.token_ttl = 3600;
  }
  void TearDown() override {
    Rt().db.reset();
    std::filesystem::remove_all(dir_);
  }

  // Stores a user with the given password hash (one hash shared by the tests) and seed.
  static User Put(const std::string& login, tazrin::Role role = {},
                  const std::string& seed = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ") {
    User u;
    u.Login = login;
    u.Name = "user " + login.substr(7);
    u.Passwd = KnownHash();
    u.OTPSeed = seed;
    u.Role = role;
    u.Update();
    return u;
  }
  static constexpr const char* kPassword = "abCd1234";
  static const std::string& KnownHash() {
    static const std::string hash = HashPassword(kPassword);
    return hash;
  }

  std::string dir_;
};

}  // namespace tazrin::testing
