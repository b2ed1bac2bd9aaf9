/*
 * Runs scripts in one duktape heap per engine and carries values across its border as JSON. Global
 * access, evaluation, compiling and calls go through Protected, which sets the deadline, runs a
 * lambda inside duk_safe_call and turns a script error into an act::Error. The heap's user data is
 * the engine's Impl, so the allocator, the time-out hook and CallNative find their state there
 * without globals. Native functions are reached by a slot number stored in the script function,
 * and compiled functions by a number in the heap stash.
 */
#include "script/script.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>

#include "act/act.h"
#include "duktape.h"

namespace script {

using Clock = std::chrono::steady_clock;

// The heap holds this object's address from creation to destruction, so it must stay put;
// unique_ptr sees to that. `limit` must be set before the heap is created and never change later,
// because it decides whether a block has a size header.
struct Engine::Impl {
  // The heap's user data: the allocator and the time-out hook reach the engine through it.
  std::size_t limit = 0;  // 0: allocations are neither capped nor counted
  // Sum of the payload sizes of live blocks, headers not included; under a cap it never exceeds
  // `limit`.
  std::size_t used = 0;
  act::Duration time{};
  bool has_deadline = false;
  Clock::time_point deadline{};

  duk_context* ctx = nullptr;
  std::vector<Native> natives;  // indexed by the magic number of their script function
  // Slot in `natives` by global name; std::less<> lets a string_view be looked up without building
  // a string.
  std::map<std::string, std::size_t, std::less<>> native_slot;
  std::size_t kept = 0;  // functions kept by Compile, stored in the heap stash by number
};

}  // namespace script

// Called by the interpreter every few thousand instructions; true stops the script.
extern "C" int tazrin_script_timed_out(void* udata) {
  auto* s = static_cast<script::Engine::Impl*>(udata);
  // Once the deadline has passed the answer stays true, so a script that catches the error is
  // stopped again at the next check.
  return s->has_deadline && script::Clock::now() >= s->deadline;
}

namespace script {
namespace {

// Counted blocks carry their size in a header that keeps the payload maximally aligned.
constexpr std::size_t kHeader = alignof(std::max_align_t);

void* Alloc(void* udata, duk_size_t size) {
  auto* s = static_cast<Engine::Impl*>(udata);
  if (s->limit == 0) return std::malloc(size);
  // Subtracting keeps the test free of overflow, since `used` never exceeds `limit`. With a limit
  // of 100 and 90 used, a request for 10 passes and one for 11 fails.
  if (size > s->limit - s->used) return nullptr;
  auto* base = static_cast<char*>(std::malloc(size + kHeader));
  if (base == nullptr) return nullptr;
  std::memcpy(base, &size, sizeof size);
  s->used += size;
  return base + kHeader;
}

void Free(void* udata, void* ptr) {
  auto* s = static_cast<Engine::Impl*>(udata);
  // Without a cap, blocks come straight from malloc and have no header to step back over.
  if (s->limit == 0 || ptr == nullptr) {
    std::free(ptr);
    return;
  }
  char* base = static_cast<char*>(ptr) - kHeader;
  std::size_t size;
  std::memcpy(&size, base, sizeof size);
  s->used -= size;
  std::free(base);
}

void* Realloc(void* udata, void* ptr, duk_size_t size) {
  auto* s = static_cast<Engine::Impl*>(udata);
  if (s->limit == 0) return std::realloc(ptr, size);
  if (ptr == nullptr) return Alloc(udata, size);
  char* base = static_cast<char*>(ptr) - kHeader;
  std::size_t old;
  std::memcpy(&old, base, sizeof old);
  // Only growth is checked against the cap, and a refusal leaves the old block valid and counted.
  // Growing 40 to 60 bytes with 15 left fails, as it needs 20 more.
  if (size > old && size - old > s->limit - s->used) return nullptr;
  auto* grown = static_cast<char*>(std::realloc(base, size + kHeader));
  if (grown == nullptr) return nullptr;
  std::memcpy(grown, &size, sizeof size);
  s->used = s->used - old + size;
  return grown + kHeader;
}

// Reached only for an error outside every protected call, which this file never makes.
void Fatal(void*, const char* msg) {
  act::Log("script: fatal interpreter error: %s", msg ? msg : "");
  // The interpreter requires that its fatal handler does not return.
  std::abort();
}

// Reads back the pointer given to duk_create_heap as the allocator's user data.
Engine::Impl& ImplOf(duk_context* ctx) {
  duk_memory_functions funcs;
  duk_get_memory_functions(ctx, &funcs);
  return *static_cast<Engine::Impl*>(funcs.udata);
}

nlohmann::json ToJson(duk_context* ctx, duk_idx_t idx) {
  // A negative index would point at another value once duk_dup pushes a copy.
  idx = duk_normalize_index(ctx, idx);
  switch (duk_get_type(ctx, idx)) {
    case DUK_TYPE_BOOLEAN:
      return static_cast<bool>(duk_get_boolean(ctx, idx));
    case DUK_TYPE_NUMBER: {
      double d = duk_get_number(ctx, idx);
      // JSON has no NaN or infinity, so both become null.
      if (!std::isfinite(d)) return nullptr;
      // Below 2^53 in magnitude a whole double is exact, so 42.0 becomes the integer 42, while 1.5
      // and larger whole values stay doubles.
      if (d == std::trunc(d) && std::fabs(d) < 9007199254740992.0) {
        return static_cast<std::int64_t>(d);
      }
      return d;
    }
    case DUK_TYPE_STRING: {
      duk_size_t n = 0;
      const char* p = duk_get_lstring(ctx, idx, &n);
      return std::string(p, n);
    }
    case DUK_TYPE_OBJECT:
    case DUK_TYPE_BUFFER: {
      if (duk_is_function(ctx, idx)) return nullptr;
      // duk_json_encode replaces the value in its stack slot by the text, so it works on a copy
      // and the script's object stays as it was.
      duk_dup(ctx, idx);
      const char* text = duk_json_encode(ctx, -1);
      nlohmann::json out = text ? nlohmann::json::parse(text, nullptr, false) : nlohmann::json();
      duk_pop(ctx);
      if (out.is_discarded()) return nullptr;
      return out;
    }
    default:
      return nullptr;
  }
}

void PushJson(duk_context* ctx, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::boolean:
      duk_push_boolean(ctx, v.get<bool>());
      return;
    case nlohmann::json::value_t::number_integer:
      // Script numbers are doubles: 2^53 + 1 arrives as 2^53.
      duk_push_number(ctx, static_cast<double>(v.get<std::int64_t>()));
      return;
    case nlohmann::json::value_t::number_unsigned:
      duk_push_number(ctx, static_cast<double>(v.get<std::uint64_t>()));
      return;
    case nlohmann::json::value_t::number_float:
      duk_push_number(ctx, v.get<double>());
      return;
    case nlohmann::json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      duk_push_lstring(ctx, s.data(), s.size());
      return;
    }
    case nlohmann::json::value_t::object:
    case nlohmann::json::value_t::array: {
      // Invalid UTF-8 is replaced instead of making dump() throw.
      std::string text = v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      duk_push_lstring(ctx, text.data(), text.size());
      // Decodes in place: the text on top of the stack becomes the object or array.
      duk_json_decode(ctx, -1);
      return;
    }
    default:
      duk_push_null(ctx);
  }
}

// Makes the object or array at `idx` hold exactly `v`, keeping its identity, so that the
// script sees the change a native function made to an argument.
void Replace(duk_context* ctx, duk_idx_t idx, const nlohmann::json& v) {
  idx = duk_normalize_index(ctx, idx);
  if (duk_is_array(ctx, idx)) {
    if (!v.is_array()) return;
    // Dropping all old elements first means a shorter `v` leaves no tail behind.
    duk_set_length(ctx, idx, 0);
    duk_uarridx_t i = 0;
    for (const auto& item : v) {
      PushJson(ctx, item);
      duk_put_prop_index(ctx, idx, i++);
    }
    return;
  }
  if (!v.is_object() || !duk_is_object(ctx, idx) || duk_is_function(ctx, idx)) return;
  // Keys are gathered first and deleted after the enumeration ends, so the object does not change
  // while it is being walked.
  std::vector<std::string> keys;
  duk_enum(ctx, idx, DUK_ENUM_OWN_PROPERTIES_ONLY);
  while (duk_next(ctx, -1, 0)) {
    duk_size_t n = 0;
    const char* p = duk_get_lstring(ctx, -1, &n);
    keys.emplace_back(p, n);
    duk_pop(ctx);
  }
  duk_pop(ctx);
  for (const auto& k : keys) duk_del_prop_lstring(ctx, idx, k.data(), k.size());
  for (const auto& [k, item] : v.items()) {
    PushJson(ctx, item);
    duk_put_prop_lstring(ctx, idx, k.data(), k.size());
  }
}

// The entry point shared by all native functions. The magic number set by SetFunction selects the
// slot, and DUK_VARARGS makes the stack top equal the number of arguments passed.
duk_ret_t CallNative(duk_context* ctx) {
  Engine::Impl& s = ImplOf(ctx);
  const auto slot = static_cast<std::size_t>(duk_get_current_magic(ctx));
  const duk_idx_t n = duk_get_top(ctx);
  std::vector<nlohmann::json> args;
  args.reserve(n);
  for (duk_idx_t i = 0; i < n; ++i) args.push_back(ToJson(ctx, i));
  // Kept for comparison after the call, so that only changed arguments are rewritten. Rewriting an
  // unchanged object would swap its nested objects for copies and lose members JSON cannot carry,
  // such as functions.
  const std::vector<nlohmann::json> before = args;
  nlohmann::json out;
  std::string failure;
  bool failed = false;
  // Copied: the function may replace itself in the table while it runs.
  Native fn = s.natives.at(slot);
  // Exceptions are caught here so that none travels through the interpreter's own frames.
  try {
    out = fn(args);
  } catch (const std::exception& e) {
    failed = true;
    failure = e.what();
  } catch (...) {
    failed = true;
    failure = "native function failed";
  }
  // duk_error does not return, so a failed call writes no argument changes back. The "%s" keeps
  // percent signs in the message literal.
  if (failed) duk_error(ctx, DUK_ERR_ERROR, "%s", failure.c_str());
  for (duk_idx_t i = 0; i < n; ++i) {
    if (args[i] != before[i]) Replace(ctx, i, args[i]);
  }
  PushJson(ctx, out);
  return 1;
}

Type TypeAt(duk_context* ctx, duk_idx_t idx) {
  switch (duk_get_type(ctx, idx)) {
    case DUK_TYPE_UNDEFINED:
      return Type::kUndefined;
    case DUK_TYPE_NULL:
      return Type::kNull;
    case DUK_TYPE_BOOLEAN:
      return Type::kBoolean;
    case DUK_TYPE_NUMBER:
      return Type::kNumber;
    case DUK_TYPE_STRING:
      return Type::kString;
    case DUK_TYPE_LIGHTFUNC:
      return Type::kFunction;
    case DUK_TYPE_OBJECT:
      return duk_is_function(ctx, idx) ? Type::kFunction : Type::kObject;
    default:
      return Type::kOther;
  }
}

// Fills `out` from the value on top of the stack, leaving the stack as it was.
void Describe(duk_context* ctx, Result* out) {
  if (out == nullptr) return;
  out->type = TypeAt(ctx, -1);
  // duk_to_lstring converts in place, hence the copy. It may run the value's own toString, which
  // can throw, so this belongs inside a protected call.
  duk_dup(ctx, -1);
  duk_size_t n = 0;
  const char* p = duk_to_lstring(ctx, -1, &n);
  out->text.assign(p, n);
  duk_pop(ctx);
}

// Adapts a lambda to the plain C callback of duk_safe_call; `udata` points at the lambda, which
// outlives the call.
template <class F>
duk_ret_t Thunk(duk_context* ctx, void* udata) {
  return (*static_cast<F*>(udata))(ctx);
}

// Runs `body` as a protected call under the time bound; a script error becomes the result.
template <class F>
act::Error Protected(Engine::Impl& s, F&& body) {
  s.has_deadline = s.time > act::Duration::zero();
  if (s.has_deadline) s.deadline = Clock::now() + s.time;
  // No arguments in, exactly one value out: undefined after a body that returns 0, or the error
  // value. The single pop below therefore balances the stack in both cases.
  duk_int_t rc = duk_safe_call(s.ctx, &Thunk<std::remove_reference_t<F>>, &body, 0, 1);
  // Cleared before the error is turned into text; after a time-out the hook would otherwise stop
  // that conversion too.
  s.has_deadline = false;
  act::Error err;
  if (rc != DUK_EXEC_SUCCESS) {
    duk_size_t n = 0;
    const char* p = duk_safe_to_lstring(s.ctx, -1, &n);
    err = act::Error(std::string(p, n));
  }
  duk_pop(s.ctx);
  return err;
}

}  // namespace

Engine::Engine(Limits limits) : impl_(std::make_unique<Impl>()) {
  impl_->limit = limits.memory;
  impl_->time = limits.time;
  impl_->ctx = duk_create_heap(&Alloc, &Realloc, &Free, impl_.get(), &Fatal);
  // Creation also fails when the memory cap is too small for the interpreter's own structures.
  if (impl_->ctx == nullptr) act::Raise(act::Error("script: cannot create the interpreter"));
}

Engine::~Engine() {
  // The heap goes first, while Impl is still alive, because Free reads `limit` and updates `used`
  // through it.
  if (impl_->ctx != nullptr) duk_destroy_heap(impl_->ctx);
}

// Takes effect at the next protected call; a deadline already set is not moved.
void Engine::SetTimeLimit(act::Duration time) { impl_->time = time; }

std::size_t Engine::MemoryInUse() const { return impl_->used; }

act::Error Engine::SetGlobal(std::string_view name, const nlohmann::json& value) {
  return Protected(*impl_, [&](duk_context* ctx) -> duk_ret_t {
    PushJson(ctx, value);
    duk_put_global_lstring(ctx, name.data(), name.size());
    return 0;
  });
}

act::Error Engine::GetGlobal(std::string_view name, nlohmann::json* value) {
  return Protected(*impl_, [&](duk_context* ctx) -> duk_ret_t {
    duk_get_global_lstring(ctx, name.data(), name.size());
    *value = ToJson(ctx, -1);
    return 0;
  });
}

// Pushes the value and reads it back inside one protected call, without touching any global.
act::Error Engine::Convert(const nlohmann::json& value, nlohmann::json* out) {
  return Protected(*impl_, [&](duk_context* ctx) -> duk_ret_t {
    PushJson(ctx, value);
    *out = ToJson(ctx, -1);
    return 0;
  });
}

act::Error Engine::SetFunction(std::string_view name, Native fn) {
  Impl& s = *impl_;
  std::size_t slot;
  if (auto it = s.native_slot.find(name); it != s.native_slot.end()) {
    slot = it->second;
    // The script function already carries this slot number, so changing the table entry is enough,
    // and references the script saved elsewhere reach the new function too.
    s.natives[slot] = std::move(fn);
    return {};
  }
  slot = s.natives.size();
  // The magic number is a signed 16-bit value, so the last usable slot is 32767.
  if (slot > static_cast<std::size_t>(std::numeric_limits<std::int16_t>::max())) {
    return act::Error("script: too many native functions");
  }
  s.natives.push_back(std::move(fn));
  act::Error err = Protected(s, [&](duk_context* ctx) -> duk_ret_t {
    duk_push_c_function(ctx, &CallNative, DUK_VARARGS);
    duk_set_magic(ctx, -1, static_cast<duk_int_t>(slot));
    duk_put_global_lstring(ctx, name.data(), name.size());
    return 0;
  });
  if (err) {
    // Undoes the push so that the slot is free again; the name is recorded only after success.
    s.natives.pop_back();
    return err;
  }
  s.native_slot.emplace(std::string(name), slot);
  return {};
}

act::Error Engine::Eval(std::string_view code, Result* result) {
  return Protected(*impl_, [&](duk_context* ctx) -> duk_ret_t {
    duk_push_lstring(ctx, code.data(), code.size());
    // The 1 counts the source text as the one value on the stack. An error jumps out to Protected,
    // leaving `result` unwritten.
    duk_eval_raw(ctx, nullptr, 0, 1 | DUK_COMPILE_EVAL | DUK_COMPILE_NOFILENAME);
    Describe(ctx, result);
    return 0;
  });
}

act::Error Engine::Compile(std::string_view code, std::size_t* id) {
  Impl& s = *impl_;
  bool function = false;
  act::Error err = Protected(s, [&](duk_context* ctx) -> duk_ret_t {
    duk_push_lstring(ctx, code.data(), code.size());
    duk_eval_raw(ctx, nullptr, 0, 1 | DUK_COMPILE_EVAL | DUK_COMPILE_NOFILENAME);
    // Ends normally with `function` still false, which keeps this case apart from a script error.
    if (!duk_is_function(ctx, -1)) return 0;
    function = true;
    // The stash keeps the function from being garbage collected and is out of the script's reach.
    duk_push_heap_stash(ctx);
    duk_dup(ctx, -2);
    duk_put_prop_index(ctx, -2, static_cast<duk_uarridx_t>(s.kept));
    return 0;
  });
  // `kept` and `*id` change only on success, so a failed attempt uses up no number.
  if (err) return err;
  if (!function) return act::Error("not a function");
  *id = s.kept++;
  return {};
}

act::Error Engine::Call(std::size_t id, const std::vector<nlohmann::json>& args, Result* result) {
  Impl& s = *impl_;
  if (id >= s.kept) return act::Error("script: no such function");
  return Protected(s, [&](duk_context* ctx) -> duk_ret_t {
    duk_push_heap_stash(ctx);
    duk_get_prop_index(ctx, -1, static_cast<duk_uarridx_t>(id));
    for (const auto& a : args) PushJson(ctx, a);
    // Replaces the function and its arguments on the stack by the return value, which Describe
    // then reads from the top.
    duk_call(ctx, static_cast<duk_idx_t>(args.size()));
    Describe(ctx, result);
    return 0;
  });
}

}  // namespace script
