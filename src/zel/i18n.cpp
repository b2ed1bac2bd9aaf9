/*
 * Keeps translation tables by language, chooses a reply language for a preference list and formats
 * messages with grouped digits. RegisterLanguage stores a table and rebuilds the ICU matcher,
 * which MatchLanguage consults to get a registered tag or "en". LocalizerFor turns such a tag into
 * a cached localiser. Formatting does not consult the tables; TranslationTable only hands out
 * copies. Readers of the registry share its lock, while registration takes it exclusively.
 */
#include "zel/i18n.h"

#include <unicode/localematcher.h>
#include <unicode/locid.h>

#include <mutex>
#include <shared_mutex>
#include <vector>

namespace zel {
namespace {

// The framework's own message vocabulary in Simplified Chinese.
std::map<std::string, std::string> ChineseTable() {
  // Each key is a whole English template and is compared exactly, so a changed space or position
  // makes a different entry. Numbered positions let a translation put the argument name first
  // where the English text has it last.
  return {
      {"invalid content-type '%s'", "不允许内容类型为'%s'"},
      {"argument '%[1]s' is not valid (%[2]v)", "参数'%[1]s'的值非法（%[2]v）"},
      {"missing required argument '%s'", "缺少必须参数'%s'"},
      {"length (%[2]d) less than min (%[3]d bytes) (arg: %[1]s)", "参数'%[1]s'太短（%[2]d），至少应为%[3]d字节"},
      {"length (%[2]d) greater than max (%[3]d bytes) (arg: %[1]s)", "参数'%[1]s'太长（%[2]d），不能超过%[3]d字节"},
      {"length (%[2]d) less than min (%[3]d characters) (arg: %[1]s)", "参数'%[1]s'太短（%[2]d），至少应为%[3]d字符"},
      {"length (%[2]d) greater than max (%[3]d characters) (arg: %[1]s)", "参数'%[1]s'太长（%[2]d），不能超过%[3]d字符"},
      {"value (%[2]v) less than min (%[3]v) (arg: %[1]s)", "参数'%[1]s'的值（%[2]d）太小，至少应为%[3]d"},
      {"value (%[2]v) greater than max (%[3]v) (arg: %[1]s)", "参数'%[1]s'的值（%[2]d）太大，不能超过%[3]d"},
      {"value (%[2]v) not less than max (%[3]v) (arg: %[1]s)", "参数'%[1]s'的值（%[2]d）应该小于%[3]d"},
      {"value (%[2]v) not greater than min (%[3]v) (arg: %[1]s)", "参数'%[1]s'的值（%[2]d）应该大于%[3]d"},
      {"value (%[2]v) is not allowed (arg: %[1]s)", "参数'%[1]s'的值（%[2]v）不在允许列表中"},
      {"case-insensitive text '%[2]v' is not allowed (arg: %[1]s)", "参数'%[1]s'的值（%[2]v）不在允许列表中（不区分大小写）"},
      {"'%[2]s' does not start with '%[3]s' (arg: %[1]s)", "参数'%[1]s'的值（%[2]s）应该以'%[3]s'打头"},
      {"'%[2]s' does not end with '%[3]s' (arg: %[1]s)", "参数'%[1]s'的值（%[2]s）应该以'%[3]s'结尾"},
      {"'%[2]s' does not match '%[3]s' (arg: %[1]s)", "参数'%[1]s'的值（%[2]s）不匹配模式'%[3]s'"},
      {"contains illegal character '%[2]s' (arg: %[1]s)", "参数'%[1]s'的值包含不允许的字符'%[2]s'"},
      {"length between %[1]d~%[2]d bytes", "长度必须在%[1]d~%[2]d字节之间"},
      {"length at least %[1]d bytes", "长度不能小于%[1]d字节"},
      {"length at most %[1]d bytes", "长度不能大于%[1]d字节"},
      {"length between %[1]d~%[2]d characters", "长度必须在%[1]d~%[2]d字符之间"},
      {"length at least %[1]d characters", "长度不能小于%[1]d字符"},
      {"length at most %[1]d characters", "长度不能大于%[1]d字符"},
      {"value between %[1]v~%[2]v", "值必须在%[1]v~%[2]v之间"},
      {"value less than %v", "值必须小于%v"},
      {"value greater than %v", "值必须大于%v"},
      {"one of: %s", "下列值之一：%s"},
      {"one of: %s (case-insensitive)", "下列值之一：%s（不区分大小写）"},
      {"has prefix: %s", "以'%s'开头"},
      {"has prefix: %s (case insensitive)", "以'%s'开头（不区分大小写）"},
      {"has suffix: %s", "以'%s'结尾"},
      {"has suffix: %s (case insensitive)", "以'%s'结尾（不区分大小写）"},
      {"matches regular expression: %s", "匹配正则表达式：%s"},
      {"consists of these characters: %s", "仅包含下列字符：%s"},
      {"consists of uppercase English letters", "仅包含大写英文字母"},
      {"consists of lowercase English letters", "仅包含小写英文字母"},
      {"consists of English letters", "仅包含英文字母"},
      {"consists of English letters or digits", "仅包含英文字母和数字"},
      {"consists of digits 0-9", "仅包含数字"},
      {"consists of hexadecimal digits 0-9 and A-F", "仅包含16进制数字（0-9,A-F）"},
      {"Mock data. Backend not implemented", "这是模拟数据，后端接口未实现"},
      {"Request failed due to a technical issue. Please retry later or contact support.", "请求因技术问题失败。请稍后再试或联系支持。"},
  };
}

struct Registry {
  std::shared_mutex mu;
  std::map<std::string, std::map<std::string, std::string>> tables;  // guarded by mu
  std::unique_ptr<icu::LocaleMatcher> matcher;                        // guarded by mu

  Registry() { Register("zh-Hans", ChineseTable()); }

  void Register(std::string_view language, std::map<std::string, std::string> table) {
    // One exclusive lock covers both the table and the matcher, so a reader does not see a new
    // table with a half-built matcher.
    std::unique_lock lock(mu);
    tables[std::string(language)] = std::move(table);
    std::vector<icu::Locale> locales;
    UErrorCode err = U_ZERO_ERROR;
    for (const auto& [lang, unused] : tables) {
      // ICU calls do nothing once err holds a failure, so a single check after the build covers
      // all of these steps.
      locales.push_back(icu::Locale::forLanguageTag(lang, err));
    }
    // Without an explicit default, ICU falls back to the first supported locale, and a request for
    // French could be answered as Chinese. "und" makes "no match" recognisable in MatchLanguage.
    icu::Locale fallback("und");
    auto built = icu::LocaleMatcher::Builder()
                     .setSupportedLocales(locales.begin(), locales.end())
                     .setDefaultLocale(&fallback)
                     .build(err);
    // On failure the previous matcher stays in use.
    if (U_SUCCESS(err)) matcher = std::make_unique<icu::LocaleMatcher>(std::move(built));
  }
};

Registry& TheRegistry() {
  // Built once on first use, even with several threads arriving together, so the Chinese table is
  // present before any caller reads the registry.
  static Registry r;
  return r;
}

}  // namespace

Localizer::Localizer(std::string language) : language_(std::move(language)) {
  // Both languages the service speaks group digits by three with a comma.
  options_.group_separator = ',';
  // An integer 15000 prints as 15,000.
  options_.group_size = 3;
}

std::string Localizer::Format(std::string_view tmpl, std::span<const act::Value> args) const {
  return act::Format(tmpl, args, options_);
}

std::shared_ptr<const Localizer> LocalizerFor(std::string_view language) {
  static std::mutex mu;
  // Entries are never removed, and each distinct spelling gets its own. Pass tags from a bounded
  // set, such as results of MatchLanguage, not raw header text. The transparent comparison finds a
  // string_view without building a string first.
  static std::map<std::string, std::shared_ptr<const Localizer>, std::less<>> cache;
  std::lock_guard lock(mu);
  auto it = cache.find(language);
  if (it == cache.end()) {
    it = cache.emplace(std::string(language), std::make_shared<Localizer>(std::string(language)))
             .first;
  }
  return it->second;
}

void RegisterLanguage(std::string_view language, std::map<std::string, std::string> table) {
  TheRegistry().Register(language, std::move(table));
}

std::map<std::string, std::string> TranslationTable(std::string_view language) {
  Registry& r = TheRegistry();
  std::shared_lock lock(r.mu);
  auto it = r.tables.find(std::string(language));
  // The copy is made while the lock is held, so the caller may use it freely during a later
  // registration.
  return it == r.tables.end() ? std::map<std::string, std::string>() : it->second;
}

std::string MatchLanguage(std::string_view preferences) {
  if (preferences.find_first_not_of(" \t") == std::string_view::npos) return "en";
  Registry& r = TheRegistry();
  // The lock must last until the tag is built, because the locale returned by the matcher belongs
  // to the matcher, which a registration would replace.
  std::shared_lock lock(r.mu);
  if (!r.matcher) return "en";
  UErrorCode err = U_ZERO_ERROR;
  icu::StringPiece list(preferences.data(), static_cast<int32_t>(preferences.size()));
  const icu::Locale* best = r.matcher->getBestMatchForListString(list, err);
  // The "und" fallback can report its language as empty or as "und", so both count as no match.
  if (U_FAILURE(err) || best == nullptr || std::string_view(best->getLanguage()).empty() ||
      std::string_view(best->getLanguage()) == "und") {
    return "en";
  }
  // The tag is that of the registered locale, not of the request: "zh-CN" gives "zh-Hans".
  return best->toLanguageTag<std::string>(err);
}

}  // namespace zel
