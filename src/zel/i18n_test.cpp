/*
 * Tests language choice, digit grouping and the built-in Chinese table. The tests share one
 * process-wide registry, and the last one adds "de" without removing it, so anything run later
 * finds German registered too.
 */
#include "zel/i18n.h"

#include <gtest/gtest.h>

namespace zel {
namespace {

TEST(MatchLanguage, ChineseVariantsAndEverythingElse) {
  struct {
    const char* header;
    const char* want;
  } const cases[] = {
      {"zh-CN,zh;q=0.9", "zh-Hans"},
      {"zh", "zh-Hans"},
      // English is no registered language, so an accepted Chinese variant still wins.
      {"en-US,en;q=0.8,zh-CN;q=0.5", "zh-Hans"},
      {"zh-TW", "en"},
      {"fr", "en"},
      {"", "en"},
      {"!!!;q=x", "en"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(MatchLanguage(c.header), c.want);
  }
}

TEST(Localizer, GroupsDigitsOnly) {
  auto l = LocalizerFor("zh-Hans");
  EXPECT_EQ(l->Language(), "zh-Hans");
  EXPECT_EQ(l->Sprintf("value (%[2]v) greater than max (%[3]v) (arg: %[1]s)", "n", 15000, 9999),
            "value (15,000) greater than max (9,999) (arg: n)");
  // A text made of digits stays ungrouped, since only numbers are grouped.
  EXPECT_EQ(l->Sprintf("%s", "12345"), "12345");
  EXPECT_EQ(LocalizerFor("zh-Hans"), l);  // one per language
}

TEST(Translations, ChineseTableIsRegistered) {
  auto t = TranslationTable("zh-Hans");
  EXPECT_EQ(t.at("missing required argument '%s'"), "缺少必须参数'%s'");
  // Adding or removing a row in the built-in table means changing this count.
  EXPECT_EQ(t.size(), 42u);
  RegisterLanguage("de", {{"a", "b"}});
  EXPECT_EQ(MatchLanguage("de-DE"), "de");
}

}  // namespace
}  // namespace zel
