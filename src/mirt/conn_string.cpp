/*
 * Parses a MySQL connection string into ConnOptions by cutting it into views: server part,
 * database name, then parameters from left to right. The options start at their struct defaults
 * and each reader overwrites only what the string names, so an omitted part keeps its default.
 * Parameter values are percent-decoded after the split and before ReadParam interprets them. Bad
 * input ends the parse through Bad, which raises act::Failure, so no half-filled options are
 * returned.
 */
#include "mirt/conn_string.h"

#include <charconv>

#include "act/act.h"
#include "http/form.h"

namespace mirt::internal {
namespace {

// [[noreturn]] matters to the callers: DurationParam ends in a call to Bad without a return, and
// BoolParam dereferences its optional right after one.
[[noreturn]] void Bad(const std::string& why) { act::Raise(act::Error("bad DSN: " + why)); }

// Charset, collation and session variable names are pasted unquoted into SET statements by
// Pool::Dial, hence the narrow ASCII set. A leading digit is refused, so "1x" fails.
bool IsIdentifier(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  for (char c : s) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The boolean spellings the usual Go client takes.
std::optional<bool> ReadBool(std::string_view v) {
  if (v == "1" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "false" || v == "FALSE" || v == "False") return false;
  // Returning nullopt instead of raising lets the "tls" branch try a boolean and still report its
  // own error.
  return std::nullopt;
}

bool BoolParam(std::string_view name, std::string_view value) {
  std::optional<bool> b = ReadBool(value);
  if (!b) Bad(act::Sprintf("parameter %q: invalid boolean %q", name, value));
  return *b;
}

// Rewraps the parser's message so that it names the parameter. A unit is required: "1.5s" gives
// 1500 ms, while "5" fails.
act::Duration DurationParam(std::string_view name, std::string_view value) {
  try {
    return act::ParseDuration(value);
  } catch (const act::Failure& f) {
    Bad(act::Sprintf("parameter %q: %s", name, f.what()));
  }
}

std::string IdentifierParam(std::string_view name, std::string_view value) {
  if (!IsIdentifier(value)) Bad(act::Sprintf("parameter %q: invalid name %q", name, value));
  return std::string(value);
}

unsigned PortOf(std::string_view text) {
  unsigned port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // Comparing `end` with the end of the text refuses trailing characters, and the unsigned type
  // refuses "-1". 65536 fits an unsigned, so it needs the explicit range check.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || port > 65535) {
    Bad(act::Sprintf("invalid port %q", text));
  }
  // Port 0 stands for the default, so "db1:0" connects to 3306.
  return port == 0 ? 3306 : port;
}

// host, host:port, [v6], [v6]:port or a bare IPv6 address (default port).
void ReadTcpAddress(std::string_view addr, ConnOptions& o) {
  // An empty address, as in "tcp()", keeps the default host and port.
  if (addr.empty()) return;
  if (addr[0] == '[') {
    std::size_t close = addr.find(']');
    if (close == std::string_view::npos) Bad(act::Sprintf("invalid address %q", addr));
    // For "[fd00::5]:3307" `close` is 8, so the host is the 7 characters between the brackets and
    // `rest` is ":3307".
    o.host = std::string(addr.substr(1, close - 1));
    std::string_view rest = addr.substr(close + 1);
    if (rest.empty()) return;
    if (rest[0] != ':') Bad(act::Sprintf("invalid address %q", addr));
    o.port = PortOf(rest.substr(1));
  } else if (std::size_t colon = addr.find(':'); colon == std::string_view::npos) {
    o.host = std::string(addr);
  } else if (addr.find(':', colon + 1) != std::string_view::npos) {
    o.host = std::string(addr);  // IPv6 without brackets carries no port
  } else {
    // Exactly one colon is left at this point, so it must separate host and port.
    o.host = std::string(addr.substr(0, colon));
    o.port = PortOf(addr.substr(colon + 1));
  }
  // An address such as ":3307" names only the port.
  if (o.host.empty()) o.host = "127.0.0.1";
}

// user[:password]@net(addr), each part optional.
void ReadServerPart(std::string_view part, ConnOptions& o) {
  // The last "@": a password may hold "@", a network address never does.
  if (std::size_t at = part.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = part.substr(0, at);
    part.remove_prefix(at + 1);
    // The first colon splits, so "svc:p@ss:/w" gives user "svc" and password "p@ss:/w".
    if (std::size_t colon = userinfo.find(':'); colon != std::string_view::npos) {
      o.user = std::string(userinfo.substr(0, colon));
      // "svc:" sets an empty password, whereas "svc" leaves it nullopt; Pool::Dial passes a null
      // pointer only for the latter.
      o.password = std::string(userinfo.substr(colon + 1));
    } else {
      o.user = std::string(userinfo);
    }
  }
  // Without parentheses the whole remainder is the network name and the address stays empty.
  std::string_view net = part;
  std::string_view addr;
  if (std::size_t open = part.find('('); open != std::string_view::npos) {
    if (part.back() != ')') Bad("network address not terminated (missing closing brace)");
    net = part.substr(0, open);
    // The closing ")" checked above guarantees size >= open + 2, so the subtraction cannot wrap.
    // "tcp(db1:3307)" has 13 characters and open = 3, which leaves the 8 of "db1:3307".
    addr = part.substr(open + 1, part.size() - open - 2);
  }
  if (net.empty() || net == "tcp") {
    ReadTcpAddress(addr, o);
  } else if (net == "unix") {
    o.unix_socket = true;
    o.socket = addr.empty() ? "/tmp/mysql.sock" : std::string(addr);
  } else {
    Bad(act::Sprintf("unknown network %q", net));
  }
}

// Names are matched case-sensitively. When an option is repeated the last value wins, but repeated
// session variables are all kept, in order.
void ReadParam(std::string_view name, std::string_view value, ConnOptions& o) {
  if (name == "timeout") {
    o.connect_timeout = DurationParam(name, value);
  } else if (name == "readTimeout") {
    o.read_timeout = DurationParam(name, value);
  } else if (name == "writeTimeout") {
    o.write_timeout = DurationParam(name, value);
  } else if (name == "charset") {
    // A list names fallbacks; the client takes one, so the first wins.
    o.charset = IdentifierParam(name, value.substr(0, value.find(',')));
  } else if (name == "collation") {
    o.collation = IdentifierParam(name, value);
  } else if (name == "tls") {
    // The named modes are tried before the booleans; "true" then means full verification and
    // "false" no TLS.
    if (value == "skip-verify") {
      o.tls = TlsMode::kSkipVerify;
    } else if (value == "preferred") {
      o.tls = TlsMode::kPreferred;
    } else if (std::optional<bool> b = ReadBool(value)) {
      o.tls = *b ? TlsMode::kVerify : TlsMode::kOff;
    } else {
      Bad(act::Sprintf("parameter %q: unknown TLS configuration %q", name, value));
    }
  } else if (name == "clientFoundRows") {
    o.client_found_rows = BoolParam(name, value);
  } else if (name == "multiStatements") {
    o.multi_statements = BoolParam(name, value);
  } else if (name == "maxAllowedPacket") {
    // Reading into an unsigned type refuses "-1" as well as values too large for it. An explicit 0
    // is accepted and means the client's default.
    unsigned long n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (value.empty() || ec != std::errc() || end != value.data() + value.size()) {
      Bad(act::Sprintf("parameter %q: invalid size %q", name, value));
    }
    o.max_allowed_packet = n;
  } else if (name == "parseTime" || name == "allowAllFiles" || name == "allowCleartextPasswords" ||
             name == "allowFallbackToPlaintext" || name == "allowNativePasswords" ||
             name == "allowOldPasswords" || name == "checkConnLiveness" ||
             name == "columnsWithAlias" || name == "interpolateParams" ||
             name == "rejectReadOnly" || name == "strict") {
    // Flags of the usual Go client: checked, but this client always returns texts and
    // always checks idle connections before reuse.
    BoolParam(name, value);
  } else if (name == "loc" || name == "serverPubKey" || name == "connectionAttributes") {
    // Accepted for compatibility; values come back as texts, so the zone plays no part.
  } else {
    // An unknown name is taken as a server variable to SET on connecting, so a misspelt option is
    // not reported here as long as it is a well-formed identifier.
    if (!IsIdentifier(name)) Bad(act::Sprintf("invalid parameter name %q", name));
    o.session_vars.emplace_back(std::string(name), std::string(value));
  }
}

}  // namespace

// Turns the returned error into a raised one, without the "bad DSN" prefix; ParseConnString adds
// that together with the parameter name.
std::string PathUnescape(std::string_view s) {
  std::string out;
  if (act::Error err = http::PathUnescape(s, &out)) act::Raise(err);
  return out;
}

ConnOptions ParseConnString(std::string_view dsn) {
  ConnOptions o;
  // The last "/" ends the server part: passwords may hold "/", parameter values are
  // percent-encoded and database names cannot.
  std::size_t slash = dsn.rfind('/');
  if (slash == std::string_view::npos) Bad("missing \"/\" before the database name");
  // A string that starts with its only slash, such as "/app", has no server part and keeps the
  // default address and user.
  if (slash > 0) ReadServerPart(dsn.substr(0, slash), o);

  std::string_view rest = dsn.substr(slash + 1);
  std::size_t question = rest.find('?');
  // With no "?" `question` is npos and substr takes the whole rest. The name is used as written,
  // without percent-decoding.
  o.database = std::string(rest.substr(0, question));
  if (question == std::string_view::npos) return o;

  std::string_view params = rest.substr(question + 1);
  while (!params.empty()) {
    std::size_t amp = params.find('&');
    std::string_view param = params.substr(0, amp);
    params = amp == std::string_view::npos ? std::string_view() : params.substr(amp + 1);
    // Skips the empty pieces left by "&&" or a trailing "&".
    if (param.empty()) continue;
    // The first "=" splits, so a value may itself contain "=".
    std::size_t eq = param.find('=');
    if (eq == std::string_view::npos) Bad(act::Sprintf("parameter %q has no value", param));
    std::string_view name = param.substr(0, eq);
    std::string value;
    try {
      // Decoding after the split keeps an encoded "&" (%26) inside its value instead of ending the
      // parameter.
      value = PathUnescape(param.substr(eq + 1));
    } catch (const act::Failure& f) {
      Bad(act::Sprintf("parameter %q: %s", name, f.what()));
    }
    ReadParam(name, value, o);
  }
  return o;
}

}  // namespace mirt::internal
