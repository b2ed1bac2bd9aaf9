// The error-flow helpers: code that cannot go on raises a Failure (Assert, Ensure, Raise);
// a few boundaries catch it back into an Error (Catch) and log it.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "act/error.h"
#include "act/format.h"
#include "act/stack.h"
#include "act/value.h"

namespace act {

// A raised failure. It carries one value (an Error, a text, or any other value) and the
// stack lines of the place where it was raised.
class Failure : public std::exception {
 public:
  explicit Failure(Value value);
  const Value& value() const { return value_; }
  // The raised value's default text form.
  const char* what() const noexcept override { return text_.c_str(); }
  // "(file:line) function" lines of the raising point, innermost first.
  std::vector<std::string> StackLines() const { return stack_.Lines(); }
  // The failure as an error value: an Error stays itself, anything else becomes an error
  // with its default text form.
  Error ToError() const;

 private:
  Value value_;
  std::string text_;
  Stack stack_;
};

[[noreturn]] void Raise(Value value);

// From the first call on, an integer division by zero raises a Failure "runtime error:
// integer divide by zero" on the thread that divided, so that the boundary catching
// failures answers it like any other instead of the process dying of SIGFPE. The code that
// divides must be compiled with -fnon-call-exceptions (the build does so everywhere).
void TrapIntegerDivision();

// Any exception turned into an error value: a Failure by its ToError(), a standard exception
// by its what(), anything else by a fixed text naming the unknown type.
Error ToError(std::exception_ptr e);
// The stack lines of a caught exception: the raising point of a Failure, else none.
std::vector<std::string> StackLinesOf(std::exception_ptr e);

namespace detail {
[[noreturn]] void AssertFailed(const Value& v, std::string_view tmpl, std::span<const Value> args,
                               bool has_message);
}

// Passes on nil, true and "no error"; raises "assertion failed" (or the formatted message)
// on false, the error itself (or the formatted message when non-empty) on an error, and
// "act:assert(): expect <error> or <bool>, got <%T>" on any other value.
inline void Assert(const Value& v) {
  if (v.IsNil() || (v.kind() == Value::Kind::kBool && v.AsBool())) return;
  detail::AssertFailed(v, {}, {}, false);
}
template <class... A>
void Assert(const Value& v, std::string_view tmpl, A&&... args) {
  if (v.IsNil() || (v.kind() == Value::Kind::kBool && v.AsBool())) return;
  const Value values[] = {Value(), Value(std::forward<A>(args))...};
  detail::AssertFailed(v, tmpl, std::span<const Value>(values + 1, sizeof...(A)), true);
}

// The values Ensure passes on.
class Vals {
 public:
  explicit Vals(std::vector<Value> values) : values_(std::move(values)) {}
  std::size_t size() const { return values_.size(); }
  const Value& operator[](std::size_t i) const { return values_[i]; }

  // Stores each value into the variable its target points to, converting numbers between
  // numeric types and texts to texts. Raises "act:vals.scan(): number of arguments mismatch",
  // "act:vals.scan(): argument must be pointer" or "act:vals.scan(): argument type mismatch";
  // targets before a failing one stay set.
  template <class... T>
  void Scan(T&&... targets) const {
    if (sizeof...(T) != values_.size()) Raise(Error("act:vals.scan(): number of arguments mismatch"));
    std::size_t i = 0;
    (ScanOne(values_[i++], targets), ...);
  }

 private:
  template <class T>
  static void ScanOne(const Value& v, T&& target);

  std::vector<Value> values_;
};

// Checks the last value (a success flag or an error) and returns the others. Raises
// "act:ensure(): missing values", "ensure not ok", the error itself, or
// "act:ensure(): last value must be of type bool or error".
Vals EnsureValues(std::vector<Value> values);
template <class... A>
Vals Ensure(A&&... values) {
  std::vector<Value> v;
  v.reserve(sizeof...(A));
  (v.emplace_back(std::forward<A>(values)), ...);
  return EnsureValues(std::move(v));
}

// Catch runs `body`; a failure it raises is stopped, turned into an Error and logged
// according to the catch logging level. The three forms match the three targets a caller
// can give: none (the error is returned), a place for the error (set only when there is
// one), and an operation that is called with the error (also when there is none) and whose
// result is returned.
Error Catch(const std::function<void()>& body);
void Catch(Error* place, const std::function<void()>& body);
Error Catch(const std::function<void()>& body, const std::function<Error(Error)>& op);

// Destination of diagnostic lines. Implementations must take concurrent Write calls; each
// call carries whole lines.
class LogWriter {
 public:
  virtual ~LogWriter() = default;
  virtual void Write(std::string_view text) = 0;
};
std::shared_ptr<LogWriter> StdOut();
std::shared_ptr<LogWriter> StdErr();

// Sets the log destination (nullptr silences Log) and the catch logging level: 0 for none,
// 1 for standard output or error, 2 for anything else.
void SetLogWriter(std::shared_ptr<LogWriter> destination);
int CatchLogLevel();

// Formats one line and writes it to the log destination in a single write, adding a line
// feed when missing.
void LogFormatted(std::string_view tmpl, std::span<const Value> args);
template <class... A>
void Log(std::string_view tmpl, A&&... args) {
  const Value values[] = {Value(), Value(std::forward<A>(args))...};
  LogFormatted(tmpl, std::span<const Value>(values + 1, sizeof...(A)));
}

// "(file:line) function" lines of the current call stack from the caller outward, leaving
// out the runtime's and these helpers' own frames.
std::vector<std::string> Trace();

// ---- implementation of Vals::Scan ----

namespace detail {
[[noreturn]] void ScanMismatch();
[[noreturn]] void ScanNotPointer();
}  // namespace detail

template <class T>
void Vals::ScanOne(const Value& v, T&& target) {
  using P = std::decay_t<T>;
  if constexpr (!std::is_pointer_v<P>) {
    detail::ScanNotPointer();
  } else {
    using U = std::remove_cv_t<std::remove_pointer_t<P>>;
    if (target == nullptr) detail::ScanNotPointer();
    if constexpr (std::is_same_v<U, Value>) {
      *target = v;
    } else if constexpr (std::is_same_v<U, bool>) {
      if (v.kind() != Value::Kind::kBool) detail::ScanMismatch();
      *target = v.AsBool();
    } else if constexpr (std::is_arithmetic_v<U>) {
      switch (v.kind()) {
        case Value::Kind::kInt: *target = static_cast<U>(v.AsInt()); break;
        case Value::Kind::kUint: *target = static_cast<U>(v.AsUint()); break;
        case Value::Kind::kFloat: *target = static_cast<U>(v.AsFloat()); break;
        default: detail::ScanMismatch();
      }
    } else if constexpr (std::is_same_v<U, std::string>) {
      if (v.kind() != Value::Kind::kString) detail::ScanMismatch();
      *target = v.AsString();
    } else if constexpr (std::is_same_v<U, Error>) {
      if (v.kind() != Value::Kind::kError && !v.IsNil()) detail::ScanMismatch();
      *target = v.AsError();
    } else if constexpr (std::is_same_v<U, Bytes>) {
      if (v.kind() != Value::Kind::kBytes) detail::ScanMismatch();
      *target = Bytes(v.AsString().begin(), v.AsString().end());
    } else {
      const U* p = v.Get<U>();
      if (p == nullptr) detail::ScanMismatch();
      *target = *p;
    }
  }
}

}  // namespace act
