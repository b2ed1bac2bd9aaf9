// The `dsn` configuration section: MySQL connection settings, their connection string and
// the pooled database handle opened from them.
#pragma once

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "mirt/db.h"
#include "act/duration.h"

namespace mirt {

// Connection settings of a MySQL database.
struct DSN {
  std::string Host;  // empty = "127.0.0.1"
  int Port = 0;      // 0 = 3306
  std::string User;  // empty = "root", allowed only for a local server
  std::string Pass;
  std::string Name;                         // database
  std::map<std::string, std::string> Args;  // extra client parameters
  std::optional<ConnCtrl> Conn;

  // The client connection string for `driver` (only "mysql" is known), e.g.
  // "svc:secret@tcp(db1:3306)/logs?loc=Local&parseTime=true"; parameters are sorted by
  // name, values are escaped as URL path segments and "&" as "%26" too. Raises act::Failure
  // carrying "invalid DSN: missing 'user'" when the user is empty and the host is not local, or a
  // text naming any other reason the string could not be written (unknown driver, a name that would
  // corrupt the string).
  std::string String(std::string_view driver) const;

  // Opens the pooled handle for `driver` with the pool settings of `Conn`. No connection is
  // made here: an unreachable server shows at first use. Raises what String raises, or
  // "bad DSN: …" when the connection string cannot be read back into client options.
  DB Connect(std::string_view driver) const;

  bool operator==(const DSN&) const = default;
};

// Percent-encodes `s` as one URL path segment: letters, digits and "-_.~$&+:=@" stay,
// everything else becomes %XX ("a b/c" -> "a%20b%2Fc").
std::string PathEscape(std::string_view s);

// JSON forms with the configuration keys (host, port, user, pass, name, args, conn;
// life_time, max_open, max_idle, idle_time). Durations are written as duration texts and
// read from texts or from integer nanoseconds. Reading sets only the keys present (like
// decoding over defaults), adds `args` entries to those already there, and raises
// act::Failure naming the key on a value of the wrong type or a bad duration, leaving the
// settings as they were.
void to_json(nlohmann::json& j, const ConnCtrl& c);
void from_json(const nlohmann::json& j, ConnCtrl& c);
void to_json(nlohmann::json& j, const DSN& d);
void from_json(const nlohmann::json& j, DSN& d);

}  // namespace mirt
