// Typed request parameters: what an endpoint declares it accepts, how the gathered texts become
// typed values, and the messages that refuse unacceptable input.
//
//   zel::NewParam<std::int64_t>("limit")
//       .WithDefault(10)
//       .WithCheckers(zel::ValueBetween<std::int64_t>(1, 100))
//       .WithHelp("rows per page")
#pragma once

#include <any>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "act/act.h"
#include "zel/args.h"
#include "zel/checker.h"
#include "zel/numbers.h"

namespace zel {

class Localizer;

// What Parse gives: typed values, or the messages that refuse the input (then no values). The
// first message becomes the reply's message, the second (if any) its data.
struct ParseResult {
  std::vector<std::any> values;
  std::vector<ParametricMessage> messages;
};

// The interface every declared parameter offers to handlers and the catalogue. Parameters are
// built at program initialisation and read-only afterwards, so concurrent use is safe.
class ParamBase {
 public:
  virtual ~ParamBase() = default;
  // The normalised name.
  virtual const std::string& Name() const = 0;
  // "string", "bool", "int", "int64", "uint8", ...
  virtual std::string_view Type() const = 0;
  virtual bool Required() const = 0;
  // The default in its default text form ("10", "true", "abc"); none without a default.
  virtual std::optional<std::string> Default() const = 0;
  // The help text formatted (by the localiser when given) and split into paragraphs.
  virtual std::vector<std::string> Help(const Localizer* localizer) const = 0;
  // One entry per checker, in order: its rule as paragraphs.
  virtual std::vector<std::vector<std::string>> Rules(const Localizer* localizer) const = 0;
  // The values of this parameter from the gathered arguments, or the messages refusing them.
  virtual ParseResult Parse(const Values& values) const = 0;
  // A shared copy, for handlers that keep their parameters.
  virtual std::shared_ptr<const ParamBase> Clone() const = 0;
};

using ParamPtr = std::shared_ptr<const ParamBase>;

namespace detail {

// The part of a parameter that does not depend on its value type.
class ParamCore : public ParamBase {
 public:
  const std::string& Name() const override { return key_; }
  bool Required() const override { return req_; }
  std::vector<std::string> Help(const Localizer* localizer) const override;

 protected:
  explicit ParamCore(std::string_view name);
  void SetHelp(std::string tmpl, std::vector<act::Value> args);
  // Raises "IsRequired(): too many arguments" for more than one message.
  void SetRequired(std::span<const std::string_view> messages);
  // "argument '<key>' is not valid (<failure>)".
  ParseResult Invalid(const act::Error& failure) const;
  // The rule (when the checker has one), then the failure with " (arg: %[1]s)" appended.
  ParseResult Refused(const std::string& rule, const std::vector<act::Value>& rule_args,
                      ParametricMessage failure) const;
  // The missing-argument message.
  ParseResult Missing() const;

  std::string key_;
  std::string doc_;
  std::string omm_;
  std::vector<act::Value> dag_;
  bool req_ = false;
};

}  // namespace detail

// A parameter whose values are of type T: std::string, bool, long long ("int"), std::int8_t,
// std::int16_t, std::int32_t, std::int64_t, unsigned long long ("uint"), std::uint8_t,
// std::uint16_t, std::uint32_t, std::uint64_t, float, double.
template <class T>
class Param final : public detail::ParamCore {
 public:
  explicit Param(std::string_view name) : ParamCore(name) {}

  Param& WithDefault(T value) {
    def_ = std::move(value);
    return *this;
  }
  // Replaces the checkers; they run in the given order.
  template <class... C>
  Param& WithCheckers(C&&... checkers) {
    chk_ = {Checker<T>(std::forward<C>(checkers))...};
    return *this;
  }
  template <class... A>
  Param& WithHelp(std::string tmpl, A&&... args) {
    SetHelp(std::move(tmpl), {act::Value(std::forward<A>(args))...});
    return *this;
  }
  // Makes the parameter required. The missing-argument message is "missing required argument
  // '%s'" unless one message with non-blank text is given; more than one raises
  // "IsRequired(): too many arguments".
  template <class... M>
  Param& IsRequired(const M&... message) {
    const std::string_view messages[] = {std::string_view(), std::string_view(message)...};
    SetRequired(std::span<const std::string_view>(messages + 1, sizeof...(M)));
    return *this;
  }

  std::string_view Type() const override { return ValueTypeName<T>(); }
  std::optional<std::string> Default() const override {
    if (!def_) return std::nullopt;
    return act::Value(*def_).Text();
  }
  std::vector<std::vector<std::string>> Rules(const Localizer* localizer) const override {
    std::vector<std::vector<std::string>> rules;
    rules.reserve(chk_.size());
    for (const Checker<T>& c : chk_) rules.push_back(c.Help(localizer));
    return rules;
  }
  ParseResult Parse(const Values& values) const override;
  std::shared_ptr<const ParamBase> Clone() const override {
    return std::make_shared<Param<T>>(*this);
  }

  const std::vector<Checker<T>>& Checkers() const { return chk_; }

 private:
  std::optional<T> def_;
  std::vector<Checker<T>> chk_;
};

template <class T>
Param<T> NewParam(std::string_view name) {
  return Param<T>(name);
}

template <class T>
ParseResult Param<T>::Parse(const Values& values) const {
  ParseResult r;
  try {
    if (auto it = values.find(key_); it != values.end()) {
      r.values.reserve(it->second.size());
      for (const std::string& text : it->second) {
        if constexpr (std::is_same_v<T, std::string>) {
          if (!text.empty()) r.values.emplace_back(text);
        } else if (text.empty()) {
          // A bare flag ("?debug") means true; an empty number means the default.
          if constexpr (std::is_same_v<T, bool>) {
            r.values.emplace_back(true);
          } else {
            r.values.emplace_back(def_.value_or(T{}));
          }
        } else {
          Parsed<T> p = ReadAs<T>(text);
          if (p.err) return Invalid(p.err);
          r.values.emplace_back(p.value);
        }
      }
    }
    if (!r.values.empty()) {
      for (const Checker<T>& c : chk_) {
        if (auto failure = c.Validate(r.values)) {
          return Refused(c.Rule(), c.RuleArgs(), std::move(*failure));
        }
      }
      return r;
    }
  } catch (...) {
    // A check function that raises refuses the argument instead of failing the request.
    return Invalid(act::ToError(std::current_exception()));
  }
  if (req_) return Missing();
  if (def_) r.values.emplace_back(*def_);
  return r;
}

}  // namespace zel
