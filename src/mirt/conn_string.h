// Reading a connection string back into the options the MySQL client takes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "act/duration.h"

namespace mirt::internal {

enum class TlsMode { kOff, kPreferred, kSkipVerify, kVerify };

struct ConnOptions {
  bool unix_socket = false;  // else TCP
  std::string host = "127.0.0.1";
  unsigned port = 3306;
  std::string socket;  // with unix_socket
  std::string user;
  std::optional<std::string> password;  // nullopt: none given
  std::string database;
  act::Duration connect_timeout{0};  // zero: the client's default
  act::Duration read_timeout{0};
  act::Duration write_timeout{0};
  std::string charset = "utf8mb4";
  std::string collation;  // empty: the charset's default
  TlsMode tls = TlsMode::kOff;
  bool client_found_rows = false;
  bool multi_statements = false;
  unsigned long max_allowed_packet = 0;  // zero: the client's default
  // "SET name=value" on every new connection, in the order of the string.
  std::vector<std::pair<std::string, std::string>> session_vars;
};

// Parses [user[:password]@][tcp(host[:port])|unix(path)]/[database][?name=value&…].
// Raises act::Failure carrying "bad DSN: <reason>".
ConnOptions ParseConnString(std::string_view dsn);

// Reverses percent-encoding; raises "invalid URL escape \"%zz\"" on a bad escape.
std::string PathUnescape(std::string_view s);

}  // namespace mirt::internal
