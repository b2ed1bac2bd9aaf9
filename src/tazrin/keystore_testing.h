// The fixture of the key store's unit tests: a fresh database in a temporary folder and a
// known installation secret.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "store/store.h"
#include "tazrin/runtime.h"

namespace tazrin::testing {

class KeyStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/keystore.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    Rt().secret = std::string(32, '\x5a');
    ASSERT_FALSE(store::DB::Open(dir_ + "/data.db", store::Options{}, &db_));
  }
  void TearDown() override {
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  store::DB& db() { return *db_; }

  std::string dir_;
  std::unique_ptr<store::DB> db_;
};

}  // namespace tazrin::testing
