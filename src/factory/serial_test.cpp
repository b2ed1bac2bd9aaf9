/*
 * Checks the two serial readers, the text forms and the check character, first on fixed tables and
 * then on random texts. Table rows run through RunParseCases, which reads into a record that
 * already holds a serial, to show what an error leaves behind. Of the random tests, one sends
 * serials through StringX and back through ParseX, and the other compares the stored groups with
 * RE2 captures. Their seeds are fixed, so a failure can be repeated.
 */
#include "factory/serial.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>
#include <string>

namespace factory {
namespace {

// One text and its expected outcome. The fields also matter for errors other than "invalid
// serial", because the readers store the groups before they check sequence, check character and
// length.
struct ParseCase {
  std::string text;
  const char* error;  // "" when the text reads
  const char* model = "";
  const char* batch = "";
  std::int64_t seq = 0;
};

// The tables keep c_str() pointers into these two strings, so the strings must be defined before
// the tables and stay unchanged.
const std::string kModel53(53, 'M');  // canonical form of 64 characters with a 4-char batch
// 54 + 1 + 4 + 1 + 5 = 65 characters, one over the limit.
const std::string kModel54(54, 'M');

const ParseCase kParseCases[] = {
    {" kvs2tmd05-23a1-1 ", "", "KVS2TMD05", "23A1", 1},
    {"KVS2TMD05-23A1-00001", "", "KVS2TMD05", "23A1", 1},
    {"A.B-C-2301-00001", "", "A.B-C", "2301", 1},
    {"x-ab01b-99999", "", "X", "AB01B", 99999},
    {"\t\u00a0X-2301-42\u3000\n", "", "X", "2301", 42},
    // Without a check-character group the check character reads as the sequence.
    {"KVS2TMD05-23A1-00001-7", "", "KVS2TMD05-23A1", "00001", 7},
    {kModel53 + "-2301-00001", "", kModel53.c_str(), "2301", 1},
    {kModel54 + "-2301-00001", "serial must not exceed 64 characters", kModel54.c_str(), "2301", 1},
    {"X-2301-00000", "serial sequence overflow", "X", "2301", 0},
    {"X-2301-0", "serial sequence overflow", "X", "2301", 0},
    {"X-23C1-00001", "invalid serial"},
    {"X-2301-123456", "invalid serial"},
    {"X-230-00001", "invalid serial"},
    {"X-230101-00001", "invalid serial"},
    {"-2301-00001", "invalid serial"},
    {"X_1-2301-00001", "invalid serial"},
    {"X-2301-00001 x", "invalid serial"},
    {"X-2301-0000\u0661", "invalid serial"},  // only ASCII digits
    {"kv\u017f-2301-1", "invalid serial"},    // upper-casing is ASCII only
    {"", "invalid serial"},
    {" \t ", "invalid serial"},
};

// Some rows that Parse would accept are invalid here: lower case, a one-digit sequence, and a
// letter among the first two characters of the batch.
const ParseCase kParseXCases[] = {
    {"KVS2TMD05-23A1-00001", "", "KVS2TMD05", "23A1", 1},
    {" TR9-25A07-00042-S\t", "", "TR9", "25A07", 42},
    {"TR9-25A07-00042", "", "TR9", "25A07", 42},
    {"KVS2TMD05-23A1-00038-*", "", "KVS2TMD05", "23A1", 38},
    {"A.B-C-2301-00001-U", "", "A.B-C", "2301", 1},
    {"X-23B01-00001", "", "X", "23B01", 1},
    {"TR9-25A07-00042-T", "ISO/IEC 7064 checksum failure", "TR9", "25A07", 42},
    {"KVS2TMD05-23A1-00038-0", "ISO/IEC 7064 checksum failure", "KVS2TMD05", "23A1", 38},
    {"X-2301-00000", "serial sequence overflow", "X", "2301", 0},
    // Checked in this order: sequence, then check character, then length.
    {"X-2301-00000-0", "serial sequence overflow", "X", "2301", 0},
    {kModel54 + "-2301-00001-0", "ISO/IEC 7064 checksum failure", kModel54.c_str(), "2301", 1},
    {kModel54 + "-2301-00001", "serial must not exceed 64 characters", kModel54.c_str(), "2301", 1},
    {kModel53 + "-2301-00001", "", kModel53.c_str(), "2301", 1},
    {"TR9-25A07-00042-", "invalid serial"},
    {"TR9-25A07-00042-s", "invalid serial"},
    {"TR9-25A07-00042-SS", "invalid serial"},
    {"kvs2tmd05-23a1-00001", "invalid serial"},
    {"KVS2TMD05-23A1-1", "invalid serial"},
    {"X-AB01B-00001", "invalid serial"},
    {"X-23C1-00001", "invalid serial"},
    {"X-2301-123456", "invalid serial"},
    {"X-23A-00001", "invalid serial"},
    {"X-23A012-00001", "invalid serial"},
    {"", "invalid serial"},
};

void RunParseCases(const ParseCase* begin, const ParseCase* end, bool strict) {
  for (const ParseCase* c = begin; c != end; ++c) {
    SCOPED_TRACE("text \"" + c->text + "\"");
    SN sn;
    // An act::Error tests true when it holds an error, so ASSERT_FALSE demands success. Starting
    // from a known serial exposes a reader that leaves an old field behind.
    ASSERT_FALSE(sn.Parse("OLD-2301-00007"));
    const act::Error err = strict ? sn.ParseX(c->text) : sn.Parse(c->text);
    EXPECT_EQ(err.Text(), c->error);
    if (std::string_view(c->error) == "invalid serial") {
      // The record is left as it was.
      EXPECT_EQ(sn.String(), "OLD-2301-00007");
      // Rows for this error keep the default fields, which must not be compared with the old
      // record.
      continue;
    }
    EXPECT_EQ(sn.Model(), c->model);
    EXPECT_EQ(sn.Batch(), c->batch);
    EXPECT_EQ(sn.Sequence(), c->seq);
  }
}

TEST(Serial, Parse) { RunParseCases(std::begin(kParseCases), std::end(kParseCases), false); }

TEST(Serial, ParseX) { RunParseCases(std::begin(kParseXCases), std::end(kParseXCases), true); }

TEST(Serial, TextForms) {
  SN zero;
  EXPECT_EQ(zero.String(), "--00000");

  struct Case {
    const char* text;
    const char* canonical;
    // For "0-0000-1" the running value stays 0 through nine zeros, the final 1 makes it (0 + 1) *
    // 2 = 2, and (38 - 2) % 37 = 36 selects the star, the last of the 37 characters.
    char check;
  };
  // Check characters computed independently of this code.
  constexpr Case kCases[] = {
      {"TR9-25A07-00042", "TR9-25A07-00042", 'S'},
      {"kvs2tmd05-23a1-1", "KVS2TMD05-23A1-00001", 'P'},
      {"KVS2TMD05-23A1-2", "KVS2TMD05-23A1-00002", 'N'},
      {"KVS2TMD05-23A1-38", "KVS2TMD05-23A1-00038", '*'},
      {"0-0000-1", "0-0000-00001", '*'},
      {"a.b-c-2301-1", "A.B-C-2301-00001", 'U'},
      {"Z-99B99-99999", "Z-99B99-99999", '8'},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    SN sn;
    ASSERT_FALSE(sn.Parse(c.text));
    EXPECT_EQ(sn.String(), c.canonical);
    EXPECT_EQ(sn.Mod372(), c.check);
    EXPECT_EQ(sn.StringX(), std::string(c.canonical) + "-" + c.check);
  }
}

// The worked example: only "S" completes "TR9-25A07-00042".
TEST(Serial, ParseXRejectsEveryOtherCheckCharacter) {
  // These are the 37 characters the strict pattern admits, so a wrong one fails at the checksum
  // and not at the form.
  for (char c : std::string("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ*")) {
    SCOPED_TRACE(std::string(1, c));
    SN sn;
    const act::Error err = sn.ParseX(std::string("TR9-25A07-00042-") + c);
    EXPECT_EQ(err.Text(), c == 'S' ? "" : "ISO/IEC 7064 checksum failure");
  }
}

// Whatever Parse reads, its checked form reads back through ParseX to the same record when
// the batch fits the strict form.
TEST(Serial, CheckedFormRoundTrips) {
  std::mt19937 rng(7);
  // Dots and dashes may appear anywhere in the model, so the round trip also covers models that
  // look like several groups.
  const std::string model_chars = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ.-";
  auto pick = [&](const std::string& from) {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)];
  };
  int stars = 0;
  for (int i = 0; i < 2000; ++i) {
    std::string model(std::uniform_int_distribution<int>(1, 20)(rng), 'X');
    for (char& c : model) c = pick(model_chars);
    // Two digits, one of "0-9AB" and one digit, with another digit on odd rounds: a batch that
    // both readers accept.
    std::string batch = {pick("0123456789"), pick("0123456789"), pick("0123456789AB"),
                         pick("0123456789")};
    if (i % 2) batch.push_back(pick("0123456789"));
    const int seq = std::uniform_int_distribution<int>(1, 99999)(rng);
    SN sn;
    const std::string text = model + "-" + batch + "-" + std::to_string(seq);
    // The canonical form has at most 20 + 1 + 5 + 1 + 5 = 32 characters and the sequence is at
    // least 1, so neither the length nor the range check can refuse it.
    ASSERT_FALSE(sn.Parse(text)) << text;
    SN back;
    ASSERT_FALSE(back.ParseX(sn.StringX())) << sn.StringX();
    EXPECT_EQ(back.String(), sn.String());
    EXPECT_EQ(back.Model(), sn.Model());
    stars += sn.Mod372() == '*';
  }
  // Roughly one serial in 37 ends in a star, so 2000 rounds should meet the one check character
  // that is neither digit nor letter.
  EXPECT_GT(stars, 0);
}

// The readers split the groups themselves after RE2 has accepted a text. Compare their groups
// with the pattern's own captures on texts built from the pieces serials are made of.
TEST(Serial, GroupsEqualPatternCaptures) {
  // These two patterns repeat those in Parse and ParseX; a change there must be made here as well,
  // or the test compares against old rules.
  static const RE2 kPlain(R"(^([0-9A-Z.-]+?)-([0-9AB]{4,5})-(\d{1,5})$)");
  static const RE2 kStrict(
      R"(^([0-9A-Z.-]+?)-([0-9]{2}[0-9AB][0-9]{1,2})-(\d{5})(?:-([0-9A-Z*]))?$)");
  std::mt19937 rng(11);
  // A number from 0 to n - 1; n must be at least 1.
  const auto below = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  const auto pick = [&](std::string_view from) {
    return from[static_cast<std::size_t>(below(static_cast<int>(from.size())))];
  };
  const auto run = [&](std::string_view from, int len) {
    std::string out;
    for (int k = 0; k < len; ++k) out.push_back(pick(from));
    return out;
  };
  int matched[2] = {0, 0};
  for (int i = 0; i < 30000; ++i) {
    const bool strict = i % 2;
    // Model chunks, a batch, a sequence and a check piece, each often just off the rules.
    // Parse upper-cases its input, so its texts carry no lower case: RE2 sees what Parse sees.
    std::string text;
    // One to three chunks joined by dashes. A chunk may be empty, so the model can be missing or
    // begin or end with a dash.
    for (int c = below(3); c >= 0; --c) {
      text += run("0123456789ABXYZ.", below(5));
      if (c > 0) text.push_back('-');
    }
    // The first case meets the strict batch rule and the second the plain one; the default can
    // also have 3 or 6 characters or a C, which neither reader accepts.
    switch (below(3)) {
      case 0:
        text += "-" + run("0123456789", 2) + pick("0123456789AB") + run("0123456789", 1 + below(2));
        break;
      case 1:
        text += "-" + run("0123456789AB", 4 + below(2));
        break;
      default:
        text += "-" + run("0123456789ABC", 3 + below(4));
        break;
    }
    const int seq_lengths[] = {5, 5, 5, 1, 4, 6};
    // About one text in ten gets the sequence 00000, which the patterns accept but the range check
    // refuses.
    text += "-" + (below(10) == 0 ? std::string(5, '0') : run("0123456789", seq_lengths[below(6)]));
    switch (below(4)) {
      case 0:
        text += "-" + run(strict ? "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ*a"
                                 : "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ*",
                          1);
        break;
      // A length of 0 leaves a bare dash at the end, and 2 is one character too many.
      case 1:
        text += "-" + run("0123456789AZ*", below(3));
        break;
      default:
        break;
    }
    // Damages some texts by overwriting or removing one character. The text holds at least two
    // dashes here, so below() gets a valid bound.
    if (below(10) == 0)
      text[static_cast<std::size_t>(below(static_cast<int>(text.size())))] =
          pick(strict ? "-.*a_B" : "-.*_B");
    if (below(20) == 0)
      text.erase(static_cast<std::size_t>(below(static_cast<int>(text.size()))), 1);
    SCOPED_TRACE("text \"" + text + "\"");

    re2::StringPiece model, batch, seq, check;
    // The captures point into text, so text must not change until they have been compared.
    const bool want = strict ? RE2::FullMatch(text, kStrict, &model, &batch, &seq, &check)
                             : RE2::FullMatch(text, kPlain, &model, &batch, &seq);
    SN sn;
    const act::Error err = strict ? sn.ParseX(text) : sn.Parse(text);
    if (!want) {
      ASSERT_EQ(err.Text(), "invalid serial");
      continue;
    }
    ++matched[strict];
    // Overflow and checksum errors may occur here, and the groups can still be compared because
    // they were stored first.
    ASSERT_NE(err.Text(), "invalid serial");
    EXPECT_EQ(sn.Model(), std::string(model.data(), model.size()));
    EXPECT_EQ(sn.Batch(), std::string(batch.data(), batch.size()));
    EXPECT_EQ(sn.Sequence(), std::stoll(std::string(seq.data(), seq.size())));
    // A zero sequence is reported before the check character is looked at, so the checksum result
    // says nothing then.
    if (sn.Sequence() != 0) {
      // check stays empty for plain texts and for strict ones without a check group, which makes
      // bad_check false.
      const bool bad_check = !check.empty() && check[0] != sn.Mod372();
      EXPECT_EQ(err.Text() == "ISO/IEC 7064 checksum failure", bad_check);
    }
  }
  // Each reader gets 15000 texts; if no more than a fifth matched, the comparison above would have
  // seen too little.
  EXPECT_GT(matched[0], 3000);
  EXPECT_GT(matched[1], 3000);
}

}  // namespace
}  // namespace factory
