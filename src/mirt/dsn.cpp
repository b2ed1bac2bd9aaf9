/*
 * Turns connection settings into the connection string that Open reads, and converts the same
 * settings to and from JSON. Connect first builds the string with String, which raises on settings
 * the string could not carry, and then hands it to Open with the pool settings beside it, since
 * those have no place in the string. Reading JSON merges into existing settings: an absent key
 * keeps its old value, and a failed read changes nothing. Problems found here are raised as
 * act::Error.
 */
#include "mirt/dsn.h"

#include <climits>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "act/act.h"

namespace mirt {
namespace {

// Takes an unsigned byte so that UTF-8 bytes from 0x80 up match no range and get escaped.
bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// URL path-segment escaping; `escape_amp` also escapes "&", which a path segment may hold
// but which would end a parameter value early.
std::string Escape(std::string_view s, bool escape_amp) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The byte must be unsigned: a negative char shifted right would index outside kHex. "/" is
  // 0x2F, so it becomes "%2F".
  for (unsigned char c : s) {
    bool keep = Unreserved(c) || c == '$' || c == '+' || c == ':' || c == '=' || c == '@' ||
                (c == '&' && !escape_amp);
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// A parameter name must read back as itself: nothing that escaping would change, and no
// "&" or "=", which separate parameters and values.
bool GoodParamName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!Unreserved(c) && c != '$' && c != '+' && c != ':' && c != '@') return false;
  }
  return true;
}

[[noreturn]] void Invalid(const std::string& why) { act::Raise(act::Error("invalid DSN: " + why)); }

// ---- JSON reading ----

[[noreturn]] void WrongType(std::string_view key, std::string_view want, const nlohmann::json& j) {
  act::Raise(act::Error(act::Sprintf("json: %q: want %s, got %s", key, want, j.type_name())));
}

std::string ReadText(const nlohmann::json& j, std::string_view key) {
  if (!j.is_string()) WrongType(key, "a text", j);
  return j.get<std::string>();
}

int ReadInt(const nlohmann::json& j, std::string_view key) {
  if (!j.is_number_integer()) WrongType(key, "an integer", j);
  // A large unsigned value has to be compared as unsigned. Read as int64, 18446744073709551615
  // would turn into -1 and pass for an int.
  bool fits = j.is_number_unsigned()
                  ? j.get<std::uint64_t>() <= INT_MAX
                  : j.get<std::int64_t>() >= INT_MIN && j.get<std::int64_t>() <= INT_MAX;
  if (!fits) act::Raise(act::Error(act::Sprintf("json: %q: %s out of range", key, j.dump())));
  return j.get<int>();
}

// A duration text, or integer nanoseconds as the usual Go encoder writes them.
act::Duration ReadDuration(const nlohmann::json& j, std::string_view key) {
  if (j.is_number_integer()) {
    if (j.is_number_unsigned() && j.get<std::uint64_t>() > INT64_MAX) {
      act::Raise(act::Error(act::Sprintf("json: %q: %s out of range", key, j.dump())));
    }
    return act::Duration(j.get<std::int64_t>());
  }
  if (!j.is_string()) WrongType(key, "a duration text", j);
  try {
    return act::ParseDuration(j.get<std::string>());
  } catch (const act::Failure& f) {
    // Adds the key to the message and passes the parse error along with it.
    act::Raise(act::Error(act::Sprintf("json: %q: %s", key, f.what()), f.ToError()));
  }
}

// Assigns field by field, so a failure midway leaves `c` partly changed; callers pass a copy.
// `prefix` is "conn." for a nested object, giving keys like "conn.max_open" in errors, and loses
// its dot when the object itself is named.
void ReadConnCtrl(const nlohmann::json& j, ConnCtrl& c, std::string_view prefix) {
  if (!j.is_object())
    WrongType(prefix.empty() ? "conn" : prefix.substr(0, prefix.size() - 1), "an object", j);
  auto key = [&](const char* k) { return std::string(prefix) + k; };
  if (auto it = j.find("life_time"); it != j.end())
    c.Lifetime = ReadDuration(*it, key("life_time"));
  if (auto it = j.find("max_open"); it != j.end()) c.MaxOpen = ReadInt(*it, key("max_open"));
  if (auto it = j.find("max_idle"); it != j.end()) c.MaxIdel = ReadInt(*it, key("max_idle"));
  if (auto it = j.find("idle_time"); it != j.end())
    c.IdleTime = ReadDuration(*it, key("idle_time"));
}

}  // namespace

std::string PathEscape(std::string_view s) { return Escape(s, false); }

std::string DSN::String(std::string_view driver) const {
  if (driver != "mysql") act::Raise(act::Error(act::Sprintf("unknown driver %q", driver)));
  // The default is filled in before the check, so an empty host counts as local and needs no user.
  const std::string host = Host.empty() ? "127.0.0.1" : Host;
  if (User.empty() && host != "127.0.0.1" && host != "localhost" && host != "::1") {
    Invalid("missing 'user'");
  }
  // Texts that would be read back as something else: a ":" ends the user name, a "?" or
  // "/" would cut the database name short.
  if (User.find(':') != std::string::npos) Invalid(act::Sprintf("user %q contains ':'", User));
  if (Name.find_first_of("/?") != std::string::npos) {
    Invalid(act::Sprintf("database name %q contains '/' or '?'", Name));
  }

  std::map<std::string, std::string> params = Args;
  // emplace does not overwrite, so a "loc" or "parseTime" given in Args wins.
  params.emplace("loc", "Local");
  params.emplace("parseTime", "true");

  std::string out = User.empty() ? "root" : User;
  // The password goes in unescaped and may hold "/" or "@". The last "/" of the string is still
  // the one before the database name, because names with "/" are refused above and parameter
  // values have it escaped.
  if (!Pass.empty()) out += ":" + Pass;
  out += "@tcp(";
  // Brackets keep the colons of an IPv6 address apart from the port: "::1" with port 0 gives
  // "[::1]:3306".
  out += host.find(':') == std::string::npos ? host : "[" + host + "]";
  out += ":" + std::to_string(Port == 0 ? 3306 : Port);
  out += ")/" + Name + "?";
  bool first = true;
  // The map is sorted, so equal settings give equal strings. The value '+01:00' with its quotes is
  // written as %27+01:00%27.
  for (const auto& [name, value] : params) {
    if (!GoodParamName(name)) Invalid(act::Sprintf("bad parameter name %q", name));
    if (!first) out += '&';
    first = false;
    out += name + "=" + Escape(value, true);
  }
  return out;
}

DB DSN::Connect(std::string_view driver) const { return Open(driver, String(driver), Conn); }

void to_json(nlohmann::json& j, const ConnCtrl& c) {
  j = nlohmann::json{{"life_time", act::FormatDuration(c.Lifetime)},
                     {"max_open", c.MaxOpen},
                     {"max_idle", c.MaxIdel},
                     {"idle_time", act::FormatDuration(c.IdleTime)}};
}

void from_json(const nlohmann::json& j, ConnCtrl& c) {
  ConnCtrl read = c;
  ReadConnCtrl(j, read, "");
  c = read;
}

void to_json(nlohmann::json& j, const DSN& d) {
  j = nlohmann::json{{"host", d.Host}, {"port", d.Port}, {"user", d.User}, {"pass", d.Pass},
                     {"name", d.Name}, {"args", d.Args}, {"conn", nullptr}};
  // An unset Conn stays null, which from_json reads back as unset.
  if (d.Conn) j["conn"] = *d.Conn;
}

void from_json(const nlohmann::json& j, DSN& out) {
  if (!j.is_object()) WrongType("dsn", "an object", j);
  // Read into a copy so that a failure leaves the settings as they were.
  DSN d = out;
  if (auto it = j.find("host"); it != j.end()) d.Host = ReadText(*it, "host");
  if (auto it = j.find("port"); it != j.end()) d.Port = ReadInt(*it, "port");
  if (auto it = j.find("user"); it != j.end()) d.User = ReadText(*it, "user");
  if (auto it = j.find("pass"); it != j.end()) d.Pass = ReadText(*it, "pass");
  if (auto it = j.find("name"); it != j.end()) d.Name = ReadText(*it, "name");
  if (auto it = j.find("args"); it != j.end()) {
    if (it->is_null()) {
      d.Args.clear();
    } else {
      if (!it->is_object()) WrongType("args", "an object", *it);
      for (const auto& [name, value] : it->items()) {
        // Merges by name: {"b":"2"} read over an existing "a" keeps both, while a null "args"
        // above clears them all.
        d.Args[name] = ReadText(value, "args." + name);
      }
    }
  }
  if (auto it = j.find("conn"); it != j.end()) {
    if (it->is_null()) {
      d.Conn.reset();
    } else {
      // Starts from the present pool settings, or defaults if there are none, so {"max_open":5}
      // alone changes just that field. An empty object still sets Conn.
      ConnCtrl c = d.Conn.value_or(ConnCtrl{});
      ReadConnCtrl(*it, c, "conn.");
      d.Conn = c;
    }
  }
  out = std::move(d);
}

}  // namespace mirt
