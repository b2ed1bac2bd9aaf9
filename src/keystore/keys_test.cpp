/*
 * Drives the master key functions against a fresh database for each test and checks both what they
 * return and what they leave in the bucket. Records are read back raw as JSON, which shows the
 * sealed bytes and absent fields that a listing blanks or fills in. Sealed text taken this way is
 * then opened or fed to the CPU key derivation. An act::Error tests true when it holds a failure,
 * so ASSERT_FALSE around a call means that the call succeeded.
 */
#include "keystore/keys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "act/codec.h"
#include "keystore/keystore_testing.h"
#include "testing/shell.h"
#include "zel/reply.h"

namespace keystore {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;
using testing::KeyStoreTest;

// Walks the bytes as unsigned char, since bytes from 0x80 up would turn negative where char is
// signed. Byte 0x0a must give "0a", because openssl's hexkey needs two digits per byte.
std::string HexOf(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += act::Sprintf("%02x", c);
  return out;
}

// The stored record of a key, bypassing the listing.
nlohmann::json Stored(store::DB& db, std::uint64_t number) {
  nlohmann::json j;
  EXPECT_FALSE(db.View([&](store::Tx& tx) -> act::Error {
    // The bucket and the record must exist: value() throws for a number without a record.
    j = nlohmann::json::parse(tx.GetBucket(kKeysBucket)->Get(MasterKeyId(number)).value());
    return {};
  }));
  return j;
}

TEST_F(KeyStoreTest, NumbersComeFromTheSequenceAndListingsFilterByState) {
  std::vector<MasterKey> list;
  ASSERT_FALSE(ListMasterKeys(db(), 2, &list));  // no bucket yet
  EXPECT_TRUE(list.empty());

  std::uint64_t first = 0, second = 0;
  ASSERT_FALSE(CreateMasterKey(db(), seal(), "one", &first));
  ASSERT_FALSE(CreateMasterKey(db(), seal(), "two", &second));
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 2u);
  // Records are stored under the 8-byte big-endian number, without an id.
  nlohmann::json stored = Stored(db(), 1);
  EXPECT_FALSE(stored.contains("id"));
  EXPECT_EQ(stored["name"], "one");
  EXPECT_EQ(stored["stat"], 0);

  // The empty name keeps "one", so only the state changes: key 1 is now disabled and key 2 in use,
  // as the cases below expect.
  ASSERT_FALSE(EditMasterKey(db(), 1, "", 1));
  struct Case {
    int stat;
    std::vector<std::string> ids;
  };
  // 2 is neither state, so it filters nothing and both keys come back in number order.
  for (const Case& c : {Case{0, {"2"}}, Case{1, {"1"}}, Case{2, {"1", "2"}}}) {
    SCOPED_TRACE(c.stat);
    ASSERT_FALSE(ListMasterKeys(db(), c.stat, &list));
    std::vector<std::string> ids;
    for (const MasterKey& k : list) {
      ids.push_back(k.ID);
      EXPECT_EQ(k.Data, "");
    }
    EXPECT_EQ(ids, c.ids);
  }
  ASSERT_FALSE(ListMasterKeys(db(), 2, &list));
  EXPECT_THAT(list, ElementsAre(Field(&MasterKey::Name, "one"), Field(&MasterKey::Name, "two")));
  // The id appears here because the listing set it, while the empty data is still written out as
  // "".
  EXPECT_EQ(nlohmann::json(list[0]),
            nlohmann::json::parse(R"({"data":"","id":"1","name":"one","stat":1})"));

  // A number is never handed out twice, even past 255 (the key is big-endian).
  std::uint64_t n = 0;
  // Two keys exist already, so 300 more end at 302. With little-endian keys, 256 would start with
  // byte 00 and sort before 1.
  for (int i = 0; i < 300; ++i) ASSERT_FALSE(CreateMasterKey(db(), seal(), "k", &n));
  EXPECT_EQ(n, 302u);
  ASSERT_FALSE(ListMasterKeys(db(), 2, &list));
  ASSERT_EQ(list.size(), 302u);
  // Position i must hold number i + 1, which proves order and the absence of gaps at once.
  for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].ID, std::to_string(i + 1));
}

TEST_F(KeyStoreTest, NamesAreNormalisedOnCreationOnlyAndBadInputIsRefused) {
  std::uint64_t n = 0;
  ASSERT_FALSE(CreateMasterKey(db(), seal(), "A（B）", &n));
  // Each full-width bracket becomes an ASCII one with a space on its outer side, hence the
  // trailing space.
  EXPECT_EQ(Stored(db(), n)["name"], "A (B) ");
  ASSERT_FALSE(EditMasterKey(db(), n, "A（B）", 2));
  EXPECT_EQ(Stored(db(), n)["name"], "A（B）");
  EXPECT_EQ(Stored(db(), n)["stat"], 0);  // 2 leaves the state
  ASSERT_FALSE(EditMasterKey(db(), n, "", 7));
  EXPECT_EQ(Stored(db(), n)["name"], "A（B）");

  // '<' and '>' are outside the allowed characters, and the reply puts "母密钥" in front of the
  // rule's text.
  act::Error bad = CreateMasterKey(db(), seal(), "a<b>", &n);
  ASSERT_TRUE(bad);
  zel::Reply reply = zel::ReplyFor(bad);
  EXPECT_EQ(reply.Code(), 400);
  EXPECT_EQ(reply.Mesg(),
            "母密钥长度必须为1~64，允许大小写字母、数字、中文、空格、逗号、减号和括号");

  // Only key 1 exists at this point, and the sequence starts at 1, so neither 9 nor 0 has a
  // record.
  for (std::uint64_t missing : {std::uint64_t{9}, std::uint64_t{0}}) {
    act::Error err = EditMasterKey(db(), missing, "x", 0);
    ASSERT_TRUE(err);
    reply = zel::ReplyFor(err);
    EXPECT_EQ(reply.Code(), 404);
    EXPECT_EQ(reply.Mesg(), "需编辑的母密钥不存在");
  }
  // On a database without any key too.
  ASSERT_FALSE(db().Update([](store::Tx& tx) -> act::Error {
    // Dropping the bucket takes key 1 with it; the absent bucket must read as not found, not as a
    // store failure.
    tx.DeleteBucket(kKeysBucket);
    return {};
  }));
  EXPECT_EQ(zel::ReplyFor(EditMasterKey(db(), 1, "x", 0)).Code(), 404);
  MasterKey key;
  EXPECT_TRUE(IsNotFound(LoadMasterKey(db(), 1, &key)));
}

TEST_F(KeyStoreTest, KeyBytesAreSealedUnderTheInstallationSecret) {
  std::uint64_t a = 0, b = 0;
  ASSERT_FALSE(CreateMasterKey(db(), seal(), "a", &a));
  ASSERT_FALSE(CreateMasterKey(db(), seal(), "b", &b));
  const std::string sealed_a = Stored(db(), a)["data"], sealed_b = Stored(db(), b)["data"];
  std::string bytes_a, bytes_b;
  ASSERT_FALSE(OpenKeyData(seal(), sealed_a, &bytes_a));
  ASSERT_FALSE(OpenKeyData(seal(), sealed_b, &bytes_b));
  EXPECT_EQ(bytes_a.size(), kMasterKeySize);
  EXPECT_NE(bytes_a, bytes_b);
  // Looks for the plain bytes in hex and in base64url, which would show up if the data were merely
  // encoded.
  EXPECT_EQ(sealed_a.find(HexOf(bytes_a)), std::string::npos);
  EXPECT_EQ(sealed_a.find(act::Base64UrlEncode(bytes_a)), std::string::npos);

  // Another installation cannot open them, nor can anyone open an altered text.
  std::string altered = sealed_a;
  // Picks a letter sure to differ from the present one, so the text really changes.
  altered[10] = altered[10] == 'A' ? 'B' : 'A';
  std::string plain;
  EXPECT_TRUE(OpenKeyData(seal(), altered, &plain));
  EXPECT_TRUE(OpenKeyData(seal(), "not sealed!", &plain));
  // The fixture's secret is 32 bytes of 0x5a, so this one yields a different sealing key.
  const std::string foreign = MasterKeySealKey(std::string(32, '\x01'));
  EXPECT_TRUE(OpenKeyData(foreign, sealed_a, &plain));
  std::string key;
  EXPECT_TRUE(DeriveCpuKey(foreign, sealed_a, "CPU1", "b", &key));
}

TEST_F(KeyStoreTest, CpuKeyIsTheHmacOfIdAndBatchUnderTheKeyBytes) {
  std::uint64_t n = 0;
  ASSERT_FALSE(CreateMasterKey(db(), seal(), "a", &n));
  const std::string sealed = Stored(db(), n)["data"];
  std::string bytes;
  ASSERT_FALSE(OpenKeyData(seal(), sealed, &bytes));

  std::string key, again, other;
  ASSERT_FALSE(DeriveCpuKey(seal(), sealed, "CPU-01", "00112233445566778899aabbccddeeff", &key));
  ASSERT_FALSE(DeriveCpuKey(seal(), sealed, "CPU-01", "00112233445566778899aabbccddeeff", &again));
  ASSERT_FALSE(DeriveCpuKey(seal(), sealed, "CPU-02", "00112233445566778899aabbccddeeff", &other));
  EXPECT_EQ(key, again);
  // Only the last digit of the CPU-ID differs, with the same batch and master key.
  EXPECT_NE(key, other);
  // Checked against an independent implementation.
  std::string expected =
      testing_util::Shell(
          "printf '%s' 'CPU-01:00112233445566778899aabbccddeeff' | openssl dgst -sha256 -mac HMAC "
          "-macopt hexkey:" +
          HexOf(bytes) + " -r")
          .out;
  // With -r, openssl prints the digest, a space, "*stdin" and a newline, so that tail is added
  // before comparing.
  EXPECT_EQ(key + " *stdin\n", expected);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(key.size(), 64u);
}

}  // namespace
}  // namespace keystore
