// The fixture of the identity unit tests: a fresh database in a temporary folder, the
// dependencies of identity over it (issuer and token lifetime set), and stored users made
// without waiting for bcrypt.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ident/ident.h"
#include "ident/password.h"
#include "ident/user.h"
#include "store/store.h"
#include "testing/temp_dir.h"

namespace ident::testing {

class UserStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(store::DB::Open(dir_ + "/data.db", store::Options{}, &db_));
    deps_.db = db_.get();
    deps_.otp_issuer = "tazrin-test";
    deps_.token_ttl = 3600;
  }
  void TearDown() override { db_.reset(); }

  // Stores a user with the given password hash (one hash shared by the tests) and seed.
  User Put(const std::string& login, ident::Role role = {},
           const std::string& seed = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ") {
    User u;
    u.Login = login;
    u.Name = "user " + login.substr(7);
    u.Passwd = KnownHash();
    u.OTPSeed = seed;
    u.Role = role;
    u.Update(*db_);
    return u;
  }
  static constexpr const char* kPassword = "abCd1234";
  static const std::string& KnownHash() {
    static const std::string hash = HashPassword(kPassword);
    return hash;
  }

  store::DB& db() { return *db_; }

  testing_util::TempDir tmp_{"users"};
  const std::string dir_ = tmp_.path();
  std::unique_ptr<store::DB> db_;
  Deps deps_;
};

}  // namespace ident::testing
