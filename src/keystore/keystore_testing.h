// The fixture of the key store's unit tests: a fresh database in a temporary folder and the
// sealing key of a known installation secret.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "keystore/keys.h"
#include "store/store.h"

namespace keystore::testing {

class KeyStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/keystore.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_FALSE(store::DB::Open(dir_ + "/data.db", store::Options{}, &db_));
  }
  void TearDown() override {
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  store::DB& db() { return *db_; }
  const std::string& seal() const { return seal_; }

  const std::string seal_ = MasterKeySealKey(std::string(32, '\x5a'));

  std::string dir_;
  std::unique_ptr<store::DB> db_;
};

}  // namespace keystore::testing
