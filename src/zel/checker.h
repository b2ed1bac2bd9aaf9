// Validators ("checkers") of typed request arguments, and the help texts they show in the
// API catalogue.
#pragma once

#include <any>
#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "act/act.h"

namespace zel {

class Localizer;

// A message template with its arguments; formatted for the request's language when sent.
struct ParametricMessage {
  std::string text;
  std::vector<act::Value> args;
};

// Splits a help text into paragraphs: carriage returns are dropped; lines holding only white
// space separate paragraphs; trailing white space is cut from every line; the leading blanks,
// tabs and form feeds of a paragraph's first line are removed from each of its lines that
// begins with them. "Line one\n  indented\n\nSecond" gives "Line one\n  indented" and "Second".
std::vector<std::string> Segment(std::string_view text);

// `tmpl` formatted with `args` by the localiser, or plainly when there is none.
std::string FormatWith(const Localizer* localizer, std::string_view tmpl,
                       std::span<const act::Value> args);

// What a check function says about one value. All empty means "acceptable, unchanged".
struct CheckResult {
  // When set, replaces the value in the argument list (it may be of another type: a parsed
  // record, say).
  std::any replacement;
  // The failure template; empty when the value is acceptable. Its own arguments are numbered
  // from %[2]: %[1] is the parameter name, added when the message is made.
  std::string tmpl;
  std::vector<act::Value> args;
};

namespace detail {
[[noreturn]] void CheckedWrongType(const std::any& value, const std::type_info& want);
}

// A validator of values of type T: a check function and the rule it enforces, described for
// the catalogue and for refusals. Check functions are shared by all requests and must be safe
// for concurrent calls.
template <class T>
class Checker {
 public:
  using Fn = std::function<CheckResult(const T&)>;

  explicit Checker(Fn fn, std::string rule = {}, std::vector<act::Value> rule_args = {})
      : chkf_(std::make_shared<const Fn>(std::move(fn))),
        rule_(std::move(rule)),
        rarg_(std::move(rule_args)) {}

  // Replaces the rule text; returns the same checker.
  template <class... A>
  Checker& WithHelp(std::string tmpl, A&&... args) {
    rule_ = std::move(tmpl);
    rarg_ = {act::Value(std::forward<A>(args))...};
    return *this;
  }

  // Checks each value in order, replacing those the check function replaces. Returns the first
  // failure (template and its arguments), or none. A value that is not a T (an earlier checker
  // replaced it by another type) raises.
  std::optional<ParametricMessage> Validate(std::vector<std::any>& values) const {
    for (std::any& v : values) {
      const T* p = std::any_cast<T>(&v);
      if (p == nullptr) detail::CheckedWrongType(v, typeid(T));
      CheckResult r = (*chkf_)(*p);
      if (!r.tmpl.empty()) return ParametricMessage{std::move(r.tmpl), std::move(r.args)};
      if (r.replacement.has_value()) v = std::move(r.replacement);
    }
    return std::nullopt;
  }

  // The rule as paragraphs; none when the rule is empty.
  std::vector<std::string> Help(const Localizer* localizer) const {
    if (rule_.empty()) return {};
    return Segment(FormatWith(localizer, rule_, rarg_));
  }

  const std::string& Rule() const { return rule_; }
  const std::vector<act::Value>& RuleArgs() const { return rarg_; }

 private:
  std::shared_ptr<const Fn> chkf_;
  std::string rule_;
  std::vector<act::Value> rarg_;
};

// A checker made by an endpoint from its own check function, without a rule text until
// WithHelp gives one.
template <class T>
Checker<T> NewChecker(typename Checker<T>::Fn fn) {
  return Checker<T>(std::move(fn));
}

namespace detail {
// "'a', 'b', 'c'": each option in its default text form, quoted with '.
std::string QuoteOptions(std::span<const act::Value> options);
}  // namespace detail

// Accepts a text equal to one of the options ignoring letter case (Unicode simple case folding).
// Rule "one of: %s (case-insensitive)"; failure "case-insensitive text '%[2]v' is not allowed".
Checker<std::string> TextIsOneOf(std::vector<std::string> options);
template <std::convertible_to<std::string_view>... O>
Checker<std::string> TextIsOneOf(O&&... options) {
  return TextIsOneOf(std::vector<std::string>{std::string(std::string_view(options))...});
}

// Accepts a text that begins with `prefix` (both lower-cased first when `ignore_case`).
// Rule "has prefix: %s" or "has prefix: %s (case insensitive)"; failure
// "'%[2]s' does not start with '%[3]s'".
Checker<std::string> TextHasPrefix(std::string prefix, bool ignore_case = false);

// Replaces each text by the text without surrounding white space; never refuses. No rule.
Checker<std::string> TextTrimSpace();

// Accepts a value equal to one of the options. Rule "one of: %s"; failure
// "value (%[2]v) is not allowed".
template <class T, class... O>
Checker<T> ValueIsOneOf(O&&... options) {
  std::vector<T> opts{T(std::forward<O>(options))...};
  std::vector<act::Value> shown(opts.begin(), opts.end());
  return Checker<T>(
      [opts = std::move(opts)](const T& v) -> CheckResult {
        for (const T& o : opts) {
          if (o == v) return {};
        }
        return {{}, "value (%[2]v) is not allowed", {act::Value(v)}};
      },
      "one of: %s", {act::Value(detail::QuoteOptions(shown))});
}

// Accepts min <= value <= max. Rule "value between %[1]v~%[2]v"; failures
// "value (%[2]v) less than min (%[3]v)" and "value (%[2]v) greater than max (%[3]v)".
template <class T>
Checker<T> ValueBetween(std::type_identity_t<T> min, std::type_identity_t<T> max) {
  return Checker<T>(
      [min, max](const T& v) -> CheckResult {
        // Written so that a NaN is refused too.
        if (!(min <= v)) return {{}, "value (%[2]v) less than min (%[3]v)", {v, min}};
        if (!(v <= max)) return {{}, "value (%[2]v) greater than max (%[3]v)", {v, max}};
        return {};
      },
      "value between %[1]v~%[2]v", {act::Value(min), act::Value(max)});
}

// Accepts value > min. Rule "value greater than %v"; failure
// "value (%[2]v) not greater than min (%[3]v)".
template <class T>
Checker<T> ValueGreaterThan(std::type_identity_t<T> min) {
  return Checker<T>(
      [min](const T& v) -> CheckResult {
        if (v > min) return {};
        return {{}, "value (%[2]v) not greater than min (%[3]v)", {v, min}};
      },
      "value greater than %v", {act::Value(min)});
}

}  // namespace zel
