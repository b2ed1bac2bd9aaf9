// Refusals: the expected "no" of a domain operation (bad input, a record that is not there, a
// state that forbids the change), told apart from failures. A refusal keeps its message
// template with the arguments, so that whoever shows it formats it for its reader, and a kind
// from which an endpoint picks its reply code.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "act/error.h"
#include "act/format.h"
#include "act/value.h"

namespace act {

class Refusal : public Error::Body {
 public:
  enum class Kind { kInvalid, kNotFound, kForbidden, kConflict };

  Refusal(Kind kind, std::string tmpl, std::vector<Value> args)
      : kind_(kind), tmpl_(std::move(tmpl)), args_(std::move(args)) {}

  std::string Text() const override { return Format(tmpl_, args_); }
  Kind kind() const { return kind_; }
  const std::string& tmpl() const { return tmpl_; }
  const std::vector<Value>& args() const { return args_; }

 private:
  Kind kind_;
  std::string tmpl_;
  std::vector<Value> args_;
};

// An error whose body is a refusal of `kind` with the message `tmpl` % `args`.
template <class... A>
Error Refuse(Refusal::Kind kind, std::string tmpl, A&&... args) {
  return Error(std::make_shared<Refusal>(kind, std::move(tmpl),
                                         std::vector<Value>{Value(std::forward<A>(args))...}));
}

// Whether `err` (or anything it wraps) is a refusal of `kind`.
inline bool IsRefusal(const Error& err, Refusal::Kind kind) {
  const Refusal* r = err.As<Refusal>();
  return r != nullptr && r->kind() == kind;
}

}  // namespace act
