// Error values: a text-bearing error, optionally wrapping another.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace act {

// An error value. A default-constructed Error is "no error" (Go's nil); copies share one
// immutable body, so passing errors around is cheap and thread-safe.
class Error {
 public:
  // The body of an error. Subclasses carry richer values (a reply, an OS error code) and are
  // found again with As<T>().
  class Body {
   public:
    virtual ~Body() = default;
    virtual std::string Text() const = 0;
    // Name printed by %T.
    virtual std::string TypeName() const { return "error"; }
    // The wrapped error, if any.
    virtual Error Unwrap() const;
  };

  Error() = default;
  // An error with this text.
  explicit Error(std::string text);
  // An error with this text that wraps `cause`.
  Error(std::string text, Error cause);
  explicit Error(std::shared_ptr<const Body> body) : body_(std::move(body)) {}

  explicit operator bool() const { return body_ != nullptr; }
  // The error's text; empty for "no error".
  std::string Text() const { return body_ ? body_->Text() : std::string(); }
  std::string TypeName() const { return body_ ? body_->TypeName() : "<nil>"; }
  Error Unwrap() const { return body_ ? body_->Unwrap() : Error(); }
  const Body* body() const { return body_.get(); }

  // The first body in the wrap chain that is a T, or nullptr.
  template <class T>
  const T* As() const {
    for (Error e = *this; e; e = e.Unwrap()) {
      if (auto* p = dynamic_cast<const T*>(e.body_.get())) return p;
    }
    return nullptr;
  }

 private:
  std::shared_ptr<const Body> body_;
};

// An error from an errno value: "<context>: <strerror>", keeping the code for callers that
// need to tell permission problems from others.
class SystemError : public Error::Body {
 public:
  SystemError(std::string context, int code) : context_(std::move(context)), code_(code) {}
  std::string Text() const override;
  std::string TypeName() const override { return "*os.SyscallError"; }
  int code() const { return code_; }

 private:
  std::string context_;
  int code_;
};

// Error(SystemError(context, errno)).
Error ErrnoError(std::string context, int code);

// True when `err` (or anything it wraps) is a system error for EACCES or EPERM.
bool IsPermission(const Error& err);
// True when `err` (or anything it wraps) is a system error for ENOENT: a missing file or a
// missing folder on its path.
bool IsNotExist(const Error& err);

}  // namespace act
