/*
 * Checks the connection string parser through tables of strings: accepted server parts, one string
 * with many parameters, and refused strings with their full messages. Accepted strings are
 * compared field by field with the expected options. Refused ones go through both ParseConnString
 * and Open, which must report the same text. No server is needed, because Open parses and builds
 * the pool but dials only when a session is acquired.
 */
#include "mirt/conn_string.h"

#include <gtest/gtest.h>

#include "act/act.h"
#include "act/test_util.h"
#include "mirt/db.h"

namespace mirt::internal {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The options that tell a parse apart; every case names what it reads.
struct Want {
  // These defaults repeat those of ConnOptions, so a case lists only the fields its string
  // changes, and the others are checked to have kept their defaults. A changed default must be
  // changed here too.
  bool unix_socket = false;
  std::string host = "127.0.0.1";
  unsigned port = 3306;
  std::string socket;
  std::string user;
  std::optional<std::string> password;
  std::string database;
};

// Covers the split points and the fallbacks: port 0 and an empty address give the defaults, and
// IPv6 is read with and without brackets.
TEST(ConnStringTest, ServerPart) {
  static const struct {
    const char* dsn;
    Want want;
  } kCases[] = {
      {"/", {}},
      {"/app", {.database = "app"}},
      {"root@tcp(127.0.0.1:3306)/?loc=Local&parseTime=true", {.user = "root"}},
      {"svc:secret@tcp(db1:3307)/logs",
       {.host = "db1", .port = 3307, .user = "svc", .password = "secret", .database = "logs"}},
      // The last "@" and the first ":" split: passwords may hold both, and "/".
      {"svc:p@ss:/w@tcp(db1)/x",
       {.host = "db1", .user = "svc", .password = "p@ss:/w", .database = "x"}},
      {"svc:@tcp(db1)/", {.host = "db1", .user = "svc", .password = ""}},
      {"tcp(db1:1)/", {.host = "db1", .port = 1}},
      {"u@tcp([fd00::5]:3307)/", {.host = "fd00::5", .port = 3307, .user = "u"}},
      {"u@tcp([::1])/", {.host = "::1", .user = "u"}},
      {"u@tcp(fd00::5)/", {.host = "fd00::5", .user = "u"}},
      {"u@tcp(db1:0)/", {.host = "db1", .user = "u"}},
      {"u@tcp()/", {.user = "u"}},
      {"u@unix(/run/my.sock)/db",
       {.unix_socket = true, .socket = "/run/my.sock", .user = "u", .database = "db"}},
  };
  for (const auto& c : kCases) {
    // Adds the string to failure messages, since all cases share the same assertion lines.
    SCOPED_TRACE(c.dsn);
    ConnOptions o;
    // ASSERT ends the test here, because after a refused string `o` would hold only defaults and
    // the checks below would mislead.
    ASSERT_EQ(act::RaisedText([&] { o = ParseConnString(c.dsn); }), "");
    EXPECT_EQ(o.unix_socket, c.want.unix_socket);
    EXPECT_EQ(o.host, c.want.host);
    EXPECT_EQ(o.port, c.want.port);
    EXPECT_EQ(o.socket, c.want.socket);
    EXPECT_EQ(o.user, c.want.user);
    // Comparing optionals keeps an empty password ("svc:@") apart from none given ("u@").
    EXPECT_EQ(o.password, c.want.password);
    EXPECT_EQ(o.database, c.want.database);
  }
}

// One string exercises many parameters at once; its trailing "&&" checks that empty pieces are
// skipped.
TEST(ConnStringTest, Parameters) {
  ConnOptions o = ParseConnString(
      "/?loc=Local&parseTime=true&timeout=1.5s&readTimeout=30s&writeTimeout=250ms"
      "&charset=latin1,utf8&collation=latin1_swedish_ci&tls=skip-verify&clientFoundRows=1"
      "&multiStatements=true&maxAllowedPacket=4194304&interpolateParams=false"
      "&time_zone=%27%2B01:00%27&sql_mode=%27ANSI%27&&");
  // A fraction survives parsing: "1.5s" is 1500 ms. Rounding up to whole seconds happens only when
  // the pool dials.
  EXPECT_EQ(o.connect_timeout, milliseconds(1500));
  EXPECT_EQ(o.read_timeout, seconds(30));
  EXPECT_EQ(o.write_timeout, milliseconds(250));
  // The string gives "latin1,utf8", and only the first entry is kept.
  EXPECT_EQ(o.charset, "latin1");
  EXPECT_EQ(o.collation, "latin1_swedish_ci");
  EXPECT_EQ(o.tls, TlsMode::kSkipVerify);
  EXPECT_TRUE(o.client_found_rows);
  EXPECT_TRUE(o.multi_statements);
  EXPECT_EQ(o.max_allowed_packet, 4194304u);
  using Vars = std::vector<std::pair<std::string, std::string>>;
  // Checks order and decoding: %27 becomes a quote and %2B a plus. Comparing the whole list also
  // shows that loc, parseTime and interpolateParams were recognised and did not end up as session
  // variables.
  EXPECT_EQ(o.session_vars, (Vars{{"time_zone", "'+01:00'"}, {"sql_mode", "'ANSI'"}}));

  // The first string overrides charset and tls, so their defaults need a separate parse.
  ConnOptions d = ParseConnString("/");
  EXPECT_EQ(d.charset, "utf8mb4");
  EXPECT_EQ(d.tls, TlsMode::kOff);
  EXPECT_EQ(ParseConnString("/?tls=true").tls, TlsMode::kVerify);
  EXPECT_EQ(ParseConnString("/?tls=preferred").tls, TlsMode::kPreferred);
}

// The table follows the parse: missing slash, server part, then parameters. In "u@tcp(db1/" the
// slash cuts the server part to "u@tcp(db1", hence the complaint about the closing brace.
TEST(ConnStringTest, Errors) {
  static const struct {
    const char* dsn;
    const char* want;
  } kCases[] = {
      {"", R"(bad DSN: missing "/" before the database name)"},
      {"root@tcp(db1)", R"(bad DSN: missing "/" before the database name)"},
      {"u@tcp(db1/", "bad DSN: network address not terminated (missing closing brace)"},
      {"u@udp(db1)/", R"(bad DSN: unknown network "udp")"},
      {"u@tcp(db1:x)/", R"(bad DSN: invalid port "x")"},
      {"u@tcp(db1:)/", R"(bad DSN: invalid port "")"},
      {"u@tcp(db1:65536)/", R"(bad DSN: invalid port "65536")"},
      {"u@tcp(db1:-1)/", R"(bad DSN: invalid port "-1")"},
      {"u@tcp([fd00::5)/", R"(bad DSN: invalid address "[fd00::5")"},
      {"u@tcp([fd00::5]x)/", R"(bad DSN: invalid address "[fd00::5]x")"},
      {"/?timeout=abc", R"(bad DSN: parameter "timeout": time: invalid duration "abc")"},
      {"/?readTimeout=5",
       R"(bad DSN: parameter "readTimeout": time: missing unit in duration "5")"},
      {"/?parseTime=maybe", R"(bad DSN: parameter "parseTime": invalid boolean "maybe")"},
      {"/?tls=custom", R"(bad DSN: parameter "tls": unknown TLS configuration "custom")"},
      {"/?charset=utf8;drop", R"(bad DSN: parameter "charset": invalid name "utf8;drop")"},
      {"/?maxAllowedPacket=-1", R"(bad DSN: parameter "maxAllowedPacket": invalid size "-1")"},
      {"/?x=%zz", R"(bad DSN: parameter "x": invalid URL escape "%zz")"},
      {"/?x=%4", R"(bad DSN: parameter "x": invalid URL escape "%4")"},
      {"/?novalue", R"(bad DSN: parameter "novalue" has no value)"},
      {"/?bad-name=1", R"(bad DSN: invalid parameter name "bad-name")"},
      {"/?1x=1", R"(bad DSN: invalid parameter name "1x")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.dsn);
    // The whole message is compared, so the prefix, the parameter name and the quoting of the
    // value are all part of what is checked.
    EXPECT_EQ(act::RaisedText([&] { ParseConnString(c.dsn); }), c.want);
    // Opening reads the string at once and refuses it the same way.
    EXPECT_EQ(act::RaisedText([&] { Open("mysql", c.dsn); }), c.want);
  }
}

}  // namespace
}  // namespace mirt::internal
