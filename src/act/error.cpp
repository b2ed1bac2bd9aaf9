/*
 * Implements the error bodies behind Error: plain text with an optional cause, and system errors
 * that keep their errno code. The two predicates walk the wrap chain through As, so a wrapped
 * system error is still recognised.
 */
#include "act/error.h"

#include <cerrno>
#include <cstring>

namespace act {
namespace {

class TextError : public Error::Body {
 public:
  TextError(std::string text, Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Text() const override { return text_; }
  std::string TypeName() const override { return "*errors.errorString"; }
  Error Unwrap() const override { return cause_; }

 private:
  std::string text_;
  Error cause_;
};

}  // namespace

// An empty Error ends the loop in As.
Error Error::Body::Unwrap() const { return Error(); }

Error::Error(std::string text) : body_(std::make_shared<TextError>(std::move(text), Error())) {}

Error::Error(std::string text, Error cause)
    : body_(std::make_shared<TextError>(std::move(text), std::move(cause))) {}

std::string SystemError::Text() const {
  std::string s = context_;
  if (!s.empty()) s += ": ";
  char buf[256];
  // The returned pointer is what counts: the GNU strerror_r may return a fixed string and leave
  // buf untouched.
  s += strerror_r(code_, buf, sizeof buf);
  return s;
}

Error ErrnoError(std::string context, int code) {
  return Error(std::make_shared<SystemError>(std::move(context), code));
}

bool IsPermission(const Error& err) {
  const SystemError* e = err.As<SystemError>();
  return e != nullptr && (e->code() == EACCES || e->code() == EPERM);
}

bool IsNotExist(const Error& err) {
  const SystemError* e = err.As<SystemError>();
  return e != nullptr && e->code() == ENOENT;
}

}  // namespace act
