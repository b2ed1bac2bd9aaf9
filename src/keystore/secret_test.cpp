/*
 * Checks the installation secret file when it is created, reread and refused, and then the key
 * derivation and MD5 helpers. The file tests work in a temporary folder and judge both the
 * returned secret and what is left on disk.
 */
#include "keystore/secret.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "testing/temp_dir.h"

namespace keystore {
namespace {

namespace fs = std::filesystem;

class SecretTest : public ::testing::Test {
 protected:
  // Must stay declared before dir_, which reads its path during initialisation.
  testing_util::TempDir tmp_{"secret"};
  const std::string dir_ = tmp_.path();
};

TEST_F(SecretTest, MadeOnceWithMode0600AndKeptAfterwards) {
  const std::string path = dir_ + "/tazrin.secret";
  std::string first, second;
  ASSERT_FALSE(LoadSecret(path, &first));
  EXPECT_EQ(first.size(), kSecretSize);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_FALSE(LoadSecret(path, &second));
  EXPECT_EQ(first, second);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST_F(SecretTest, RefusesAFileOfTheWrongSizeOrAMissingFolder) {
  // Empty, one byte short and one byte over; the loader asks for 33 bytes so that it notices the
  // last.
  for (std::size_t size : {0, 31, 33}) {
    SCOPED_TRACE(size);
    const std::string path = dir_ + "/s" + std::to_string(size);
    std::ofstream(path) << std::string(size, 'x');
    std::string secret = "kept";
    act::Error err = LoadSecret(path, &secret);
    EXPECT_EQ(err.Text(), "installation secret " + path + ": must hold exactly 32 bytes");
    EXPECT_EQ(secret, "kept");
  }
  std::string secret;
  // A missing folder also gives ENOENT, so the loader tries to create the secret and fails there.
  act::Error err = LoadSecret(dir_ + "/no/such/folder/s", &secret);
  ASSERT_TRUE(err);
  EXPECT_FALSE(act::IsNotExist(err)) << "must not read as a missing configuration";
}

TEST(DeriveKey, DependsOnSecretAndLabel) {
  const std::string secret(32, 's');
  std::string a = DeriveKey(secret, "tazrin access token", 16);
  EXPECT_EQ(a.size(), 16u);
  EXPECT_EQ(a, DeriveKey(secret, "tazrin access token", 16));
  EXPECT_NE(a, DeriveKey(secret, "other purpose", 16));
  EXPECT_NE(a, DeriveKey(std::string(32, 't'), "tazrin access token", 16));
  // An HMAC-SHA-256 digest has 32 bytes, which caps the request for 64.
  EXPECT_EQ(DeriveKey(secret, "x", 64).size(), 32u);
}

TEST(Md5, KnownDigest) {
  // RFC 1321 test suite.
  std::string d = Md5("abc");
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : d) hex += {kHex[c >> 4], kHex[c & 15]};
  EXPECT_EQ(hex, "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
}  // namespace keystore
