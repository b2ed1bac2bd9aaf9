/*
 * Stores the arguments of a request under normalised names, writes them out as JSON and recycles
 * the sets through a pool. A set comes from AcquireArgs, is filled and read through its methods,
 * and is emptied by its releaser before it can be handed out again. Two things are shared by the
 * whole process, the table of JSON forms and the pool, each behind its own lock; a set itself has
 * no lock.
 */
#include "zel/args.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <unordered_map>

#include "zel/json.h"

namespace zel {
namespace {

// Decodes the character at `i`; invalid bytes give a negative value and advance by one.
UChar32 NextChar(std::string_view s, std::size_t* i) {
  // ICU's macro advances an int32_t index in place, so the position goes through a local copy.
  int32_t at = static_cast<int32_t>(*i);
  UChar32 c;
  U8_NEXT(s.data(), at, static_cast<int32_t>(s.size()), c);
  *i = static_cast<std::size_t>(at);
  return c;
}

struct JsonForms {
  std::shared_mutex mu;
  std::unordered_map<std::type_index, nlohmann::json (*)(const std::any&)> forms;  // guarded by mu
};

JsonForms& Forms() {
  // Created at first use, so that other files can register forms during static initialisation,
  // whatever the order in which files are initialised.
  static JsonForms forms;
  return forms;
}

template <class T>
bool Put(const std::any& v, nlohmann::json* out) {
  const T* p = std::any_cast<T>(&v);
  if (p == nullptr) return false;
  // Integers are widened by signedness, so the largest uint64 is not written as -1. bool is an
  // integral type too and is kept out of the signed branch so that it stays true or false.
  if constexpr (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t> ||
                std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t> ||
                std::is_same_v<T, unsigned long long>) {
    *out = static_cast<std::uint64_t>(*p);
  } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    *out = static_cast<std::int64_t>(*p);
  } else {
    *out = *p;
  }
  return true;
}

template <class... T>
struct TypeList {};
// Every type a parameter reads values as.
using ValueTypes = TypeList<std::string, bool, long long, std::int8_t, std::int16_t, std::int32_t,
                            std::int64_t, unsigned long long, std::uint8_t, std::uint16_t,
                            std::uint32_t, std::uint64_t, float, double>;

template <class... T>
bool PutAny(TypeList<T...>, const std::any& v, nlohmann::json* out) {
  return (Put<T>(v, out) || ...);
}

template <class... T>
std::string_view NameAmong(TypeList<T...>, const std::type_info& t) {
  // The fold stops at the first matching type, since the comma expression assigns the name and
  // yields true; the name stays empty when none matches.
  std::string_view name;
  ((t == typeid(T) && (name = kValueTypeName<T>, true)) || ...);
  return name;
}

nlohmann::json JsonOf(const std::any& v) {
  nlohmann::json out;
  if (PutAny(ValueTypes{}, v, &out) || Put<nlohmann::json>(v, &out)) return out;
  // An empty value becomes JSON null here; further down it would be written as the text "<nil>".
  if (!v.has_value()) return nullptr;
  {
    JsonForms& f = Forms();
    std::shared_lock lock(f.mu);
    auto it = f.forms.find(std::type_index(v.type()));
    // The form runs with the shared lock held, so it must not call RegisterJsonForm, which would
    // wait for that lock forever.
    if (it != f.forms.end()) return it->second(v);
  }
  return TypeNameOf(v);
}

// Kept sets are bounded so that a burst of requests does not pin its memory for good.
constexpr std::size_t kMaxPooled = 256;

struct Pool {
  Pool() { free.reserve(kMaxPooled); }  // so that releasing never allocates
  std::mutex mu;
  std::vector<std::unique_ptr<Args>> free;  // guarded by mu
};

Pool& ArgsPool() {
  static Pool* pool = new Pool;  // never destroyed: sets may be released during exit
  return *pool;
}

// Gives Values something to refer to for an absent name, as it returns a reference.
const std::vector<std::any> kNoValues;

}  // namespace

std::string LowerText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      // ASCII letters skip the Unicode lookup: 'T' is 84, plus 32 gives 't', 116.
      out += static_cast<char>(b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b);
      ++i;
      continue;
    }
    std::size_t start = i;
    UChar32 c = NextChar(text, &i);
    if (c < 0) {
      out.append(text.substr(start, i - start));
      continue;
    }
    // Lower-casing can change a character's length in bytes, as U+023A takes two and its lower
    // case U+2C65 three, so the result is encoded afresh instead of being written over the input.
    char buf[U8_MAX_LENGTH];
    int32_t n = 0;
    U8_APPEND_UNSAFE(buf, n, u_tolower(c));
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Normalising twice changes nothing, so Gets and Get can pass a finished key to Values, which
// normalises it again.
std::string Key(std::string_view text) { return LowerText(TrimSpace(text)); }

std::string TypeNameOf(const std::type_info& t) {
  // An empty std::any reports the type void.
  if (t == typeid(void)) return "<nil>";
  std::string_view name = NameAmong(ValueTypes{}, t);
  return name.empty() ? act::Demangle(t) : std::string(name);
}

std::string TypeNameOf(const std::any& value) { return TypeNameOf(value.type()); }

void RegisterJsonForm(std::type_index type, nlohmann::json (*form)(const std::any&)) {
  JsonForms& f = Forms();
  std::unique_lock lock(f.mu);
  f.forms[type] = form;
}

Args& Args::WithContext(std::string_view name, std::any value) {
  ctxt_[Key(name)] = std::move(value);
  return *this;
}

const std::any* Args::Context(std::string_view name) const {
  auto it = ctxt_.find(Key(name));
  return it == ctxt_.end() ? nullptr : &it->second;
}

bool Args::HasContext(std::string_view name) const { return ctxt_.count(Key(name)) != 0; }

void Args::Add(std::string_view name, std::any value) {
  args_[Key(name)].push_back(std::move(value));
}

// Replaces the whole list, where Add appends to it. With an empty list Has is true although Value
// gives nullptr.
void Args::Set(std::string_view name, std::vector<std::any> values) {
  args_[Key(name)] = std::move(values);
}

void Args::Del(std::string_view name) { args_.erase(Key(name)); }

bool Args::Has(std::string_view name) const { return args_.count(Key(name)) != 0; }

std::vector<std::string> Args::Keys() const {
  std::vector<std::string> keys;
  keys.reserve(args_.size());
  for (const auto& [k, unused] : args_) keys.push_back(k);
  return keys;
}

const std::vector<std::any>& Args::Values(std::string_view name) const {
  auto it = args_.find(Key(name));
  return it == args_.end() ? kNoValues : it->second;
}

const std::any* Args::Value(std::string_view name) const {
  const std::vector<std::any>& v = Values(name);
  return v.empty() ? nullptr : &v.front();
}

void Args::SetExtras(zel::Values extras) { xtra_ = std::move(extras); }

std::string Args::Extra(const std::string& name) const {
  auto it = xtra_.find(name);
  return it == xtra_.end() || it->second.empty() ? std::string() : it->second.front();
}

Args& Args::WithLocalizer(std::shared_ptr<const Localizer> localizer) {
  i18n_ = std::move(localizer);
  return *this;
}

std::string Args::String() const {
  // Most calls without arguments are asked this too (the call log's record of each call).
  if (xtra_.empty() && args_.empty()) return "{}";
  try {
    nlohmann::json out = nlohmann::json::object();
    // Extras go in first so that a declared argument of the same name overwrites them.
    for (const auto& [k, texts] : xtra_) out[k] = texts;
    for (const auto& [k, values] : args_) {
      nlohmann::json list = nlohmann::json::array();
      for (const std::any& v : values) list.push_back(JsonOf(v));
      out[k] = std::move(list);
    }
    return MarshalJson(out);
  } catch (const std::exception& e) {
    return e.what();
  }
}

// Has to clear every member: whatever is left behind would show up in the next request that gets
// this set from the pool.
void Args::Reset() {
  args_.clear();
  ctxt_.clear();
  xtra_.clear();
  i18n_.reset();
}

// Emptying the set before taking the lock keeps the destructors of its values out of the critical
// section. When the pool is full, owned still holds the set and deletes it after the lock is
// released, being declared earlier.
void ArgsReleaser::operator()(Args* args) const noexcept {
  std::unique_ptr<Args> owned(args);
  owned->Reset();
  Pool& pool = ArgsPool();
  std::lock_guard lock(pool.mu);
  if (pool.free.size() < kMaxPooled) pool.free.push_back(std::move(owned));
}

PooledArgs AcquireArgs() {
  Pool& pool = ArgsPool();
  {
    std::lock_guard lock(pool.mu);
    if (!pool.free.empty()) {
      // Ownership passes from a plain unique_ptr to one that returns the set to the pool; the null
      // pointer left behind is then popped.
      PooledArgs args(pool.free.back().release());
      pool.free.pop_back();
      return args;
    }
  }
  return PooledArgs(new Args);
}

namespace detail {
// Reading an int64 limit as a string raises "arg.gets: type of 'limit' is 'int64', not 'string'".
// It must not return, because Gets dereferences the null cast result right after the call.
void WrongArgType(std::string_view name, const std::any& value, const std::type_info& want) {
  act::Raise(act::Error(act::Sprintf("arg.gets: type of '%s' is '%s', not '%s'", name,
                                     TypeNameOf(value), TypeNameOf(want))));
}
}  // namespace detail

}  // namespace zel
