// The embedded ECMAScript interpreter (duktape, ES5.1 with some later additions): one Engine
// per user, with a time bound on every evaluation and an optional cap on its memory, JSON
// values across the border, and native functions written in C++.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "act/duration.h"
#include "act/error.h"

namespace script {

struct Limits {
  // Longest run of one Eval or Call. A script still running then is stopped with
  // "RangeError: execution timeout", which no script-level catch can swallow for good.
  // Zero: no bound.
  act::Duration time = std::chrono::seconds(1);
  // Most bytes the interpreter may hold at once, its own structures included (a fresh
  // engine takes roughly 100 KiB). An allocation beyond it fails, and the script gets an
  // "alloc failed" error. Zero: no cap.
  std::size_t memory = 0;
};

// The kind of a script value, as `typeof` would tell it (null apart from objects).
enum class Type { kUndefined, kNull, kBoolean, kNumber, kString, kObject, kFunction, kOther };

struct Result {
  Type type = Type::kUndefined;
  // The value's text form, as String(value) gives it.
  std::string text;
};

// A native function. Its arguments come as JSON (undefined and functions as null). When it
// changes an argument that is an object or array, the change is written back to the
// script's object, so such an argument works by reference. Its JSON result is the call's
// value. A failure it raises (any exception) becomes a script Error carrying the text.
using Native = std::function<nlohmann::json(std::vector<nlohmann::json>& args)>;

// Not thread-safe: one caller at a time. Everything a script leaves in the global object
// stays until the engine is destroyed.
class Engine {
 public:
  explicit Engine(Limits limits = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  void SetTimeLimit(act::Duration time);
  // Bytes the interpreter holds now (tracked only when a memory cap is set, else 0).
  std::size_t MemoryInUse() const;

  // Sets global `name` to a copy of `value`.
  act::Error SetGlobal(std::string_view name, const nlohmann::json& value);
  // The JSON form of global `name` (null when absent or not representable).
  act::Error GetGlobal(std::string_view name, nlohmann::json* value);
  // `value` as a script holds it, read back: numbers become doubles (an integer beyond 2^53
  // keeps only the digits a double has), the rest is unchanged. Fails like SetGlobal when
  // the value does not fit under the memory cap.
  act::Error Convert(const nlohmann::json& value, nlohmann::json* out);
  // Defines (or replaces) global function `name`.
  act::Error SetFunction(std::string_view name, Native fn);

  // Evaluates `code` as a program; `result` receives its completion value. Syntax errors,
  // uncaught script errors, the time bound and the memory cap come back as the error, in
  // the script's own text form ("SyntaxError: …", "RangeError: execution timeout").
  act::Error Eval(std::string_view code, Result* result = nullptr);

  // Evaluates `code`, which must give a function, and keeps that function; `*id` names it
  // for Call. A value that is no function fails with "not a function".
  act::Error Compile(std::string_view code, std::size_t* id);
  // Calls a kept function with `args`.
  act::Error Call(std::size_t id, const std::vector<nlohmann::json>& args,
                  Result* result = nullptr);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace script
