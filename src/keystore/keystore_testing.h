// The fixture of the key store's unit tests: a fresh database in a temporary folder and the
// sealing key of a known installation secret.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "keystore/keys.h"
#include "store/store.h"
#include "testing/temp_dir.h"

namespace keystore::testing {

class KeyStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(store::DB::Open(dir_ + "/data.db", store::Options{}, &db_));
  }
  void TearDown() override { db_.reset(); }

  store::DB& db() { return *db_; }
  const std::string& seal() const { return seal_; }

  const std::string seal_ = MasterKeySealKey(std::string(32, '\x5a'));

  testing_util::TempDir tmp_{"keystore"};
  const std::string dir_ = tmp_.path();
  std::unique_ptr<store::DB> db_;
};

}  // namespace keystore::testing
