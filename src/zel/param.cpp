/*
 * Holds the parts of a declared parameter that need no value type. Param<T> fills the help and
 * missing-argument fields while an endpoint declares the parameter, and its Parse turns each kind
 * of failure into a ParseResult through Invalid, Refused or Missing. These leave the value list
 * empty, so a result never mixes values with messages.
 */
#include "zel/param.h"

namespace zel::detail {

ParamCore::ParamCore(std::string_view name) : key_(Key(name)) {}

std::vector<std::string> ParamCore::Help(const Localizer* localizer) const {
  if (doc_.empty()) return {};
  return Segment(FormatWith(localizer, doc_, dag_));
}

void ParamCore::SetHelp(std::string tmpl, std::vector<act::Value> args) {
  doc_ = std::move(tmpl);
  dag_ = std::move(args);
}

void ParamCore::SetRequired(std::span<const std::string_view> messages) {
  if (messages.size() > 1) act::Raise(act::Error("IsRequired(): too many arguments"));
  req_ = true;
  omm_ = "missing required argument '%s'";
  // A blank message counts as none, so the standard text stays.
  if (messages.size() == 1 && !TrimSpace(messages[0]).empty()) omm_ = std::string(messages[0]);
}

ParseResult ParamCore::Invalid(const act::Error& failure) const {
  ParseResult r;
  r.messages.push_back({"argument '%[1]s' is not valid (%[2]v)", {key_, failure}});
  return r;
}

ParseResult ParamCore::Refused(const std::string& rule, const std::vector<act::Value>& rule_args,
                               ParametricMessage failure) const {
  ParseResult r;
  if (!rule.empty()) r.messages.push_back({rule, rule_args});
  std::vector<act::Value> args;
  // The key goes in front as %[1]s, which moves the checker's arguments up by one: its first is
  // reached as %[2]s.
  args.reserve(failure.args.size() + 1);
  args.emplace_back(key_);
  for (act::Value& a : failure.args) args.push_back(std::move(a));
  r.messages.push_back({failure.text + " (arg: %[1]s)", std::move(args)});
  return r;
}

ParseResult ParamCore::Missing() const {
  ParseResult r;
  // A message of the endpoint's own that does not name the argument ("请提供令牌") is sent as
  // written, not with the name tacked on as an unused argument.
  std::vector<act::Value> args;
  if (omm_.find('%') != std::string::npos) args.emplace_back(key_);
  r.messages.push_back({omm_, std::move(args)});
  return r;
}

}  // namespace zel::detail
