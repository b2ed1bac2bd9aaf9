// Reply languages: the registered languages, language choice for a request, and the
// localiser that formats messages for one language.
#pragma once

#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "act/format.h"

namespace zel {

// Formats templates for one language. Formatting is that of act::Format; the language only
// adds digit grouping to integers and decimals printed by %d and %v. Texts are never
// translated: a message is sent in the language of its template.
class Localizer {
 public:
  explicit Localizer(std::string language);
  // The BCP 47 text of the language ("en", "zh-Hans").
  const std::string& Language() const { return language_; }
  std::string Format(std::string_view tmpl, std::span<const act::Value> args) const;
  template <class... A>
  std::string Sprintf(std::string_view tmpl, A&&... args) const {
    const act::Value values[] = {act::Value(), act::Value(std::forward<A>(args))...};
    return Format(tmpl, std::span<const act::Value>(values + 1, sizeof...(A)));
  }

 private:
  std::string language_;
  act::FormatOptions options_;
};

// The shared localiser of a language; one per language for the life of the process.
std::shared_ptr<const Localizer> LocalizerFor(std::string_view language);

// Stores the translation table of a language (replacing an earlier one) and rebuilds the
// matcher from all registered languages. Simplified Chinese ("zh-Hans") is registered at load.
void RegisterLanguage(std::string_view language, std::map<std::string, std::string> table);

// The registered table of a language; empty when not registered.
std::map<std::string, std::string> TranslationTable(std::string_view language);

// The language for a preference list (an Accept-Language value): the best registered match
// when there is one better than "no match", else "en". A malformed list gives "en".
std::string MatchLanguage(std::string_view preferences);

}  // namespace zel
