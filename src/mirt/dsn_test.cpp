/*
 * Pins down the MySQL settings from both ends: the connection string that String writes and the
 * options ParseConnString reads back from it, then the JSON form in each direction with its merge
 * and error rules. SCOPED_TRACE names the table row that failed. Raised errors are compared as
 * whole texts through act::RaisedText, where an empty text stands for no error, so rewording a
 * message means changing its row here. No server is needed: Connect is called just with settings
 * it has to refuse.
 */
#include "mirt/dsn.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "act/act.h"
#include "act/test_util.h"
#include "mirt/conn_string.h"

namespace mirt {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// What String adds when Args names neither parameter. Both are in sorted order, so a row puts
// names that sort earlier, such as charset, in front of this text and later ones, such as timeout
// or x, behind it.
constexpr const char* kDefaults = "loc=Local&parseTime=true";

TEST(DSNTest, String) {
  static const struct {
    const char* name;
    DSN dsn;
    std::string want;
  } kCases[] = {
      {"local server needs no user", {}, "root@tcp(127.0.0.1:3306)/?" + std::string(kDefaults)},
      {"database name", {.Name = "app"}, "root@tcp(127.0.0.1:3306)/app?" + std::string(kDefaults)},
      {"localhost", {.Host = "localhost"}, "root@tcp(localhost:3306)/?" + std::string(kDefaults)},
      {"IPv6 loopback", {.Host = "::1"}, "root@tcp([::1]:3306)/?" + std::string(kDefaults)},
      {"user and password",
       {.Host = "db1", .User = "svc", .Pass = "secret", .Name = "logs"},
       "svc:secret@tcp(db1:3306)/logs?" + std::string(kDefaults)},
      {"no password, no colon",
       {.Host = "db1", .User = "svc"},
       "svc@tcp(db1:3306)/?" + std::string(kDefaults)},
      {"password kept as written",
       {.User = "svc", .Pass = "p@ss/w:rd"},
       "svc:p@ss/w:rd@tcp(127.0.0.1:3306)/?" + std::string(kDefaults)},
      {"IPv6 address in brackets",
       {.Host = "fd00::5", .Port = 3307, .User = "u"},
       "u@tcp([fd00::5]:3307)/?" + std::string(kDefaults)},
      {"value escaped as a path segment",
       {.Args = {{"x", "a b/c"}}},
       "root@tcp(127.0.0.1:3306)/?" + std::string(kDefaults) + "&x=a%20b%2Fc"},
      {"given parseTime kept",
       {.Args = {{"parseTime", "false"}}},
       "root@tcp(127.0.0.1:3306)/?loc=Local&parseTime=false"},
      {"given loc kept",
       {.Args = {{"loc", "Asia/Shanghai"}}},
       "root@tcp(127.0.0.1:3306)/?loc=Asia%2FShanghai&parseTime=true"},
      {"parameters sorted by name",
       {.Args = {{"timeout", "5s"}, {"charset", "utf8mb4"}}},
       "root@tcp(127.0.0.1:3306)/?charset=utf8mb4&" + std::string(kDefaults) + "&timeout=5s"},
      // "&" would end the value early: it is escaped although a path segment may hold it.
      {"ampersand in a value",
       {.Args = {{"x", "a&b=c"}}},
       "root@tcp(127.0.0.1:3306)/?" + std::string(kDefaults) + "&x=a%26b=c"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string got;
    // got lives outside the lambda so that it can be compared after the call. If String raises,
    // got stays empty and both checks fail, the error text showing first.
    EXPECT_EQ(act::RaisedText([&] { got = c.dsn.String("mysql"); }), "");
    EXPECT_EQ(got, c.want);
  }
}

// Texts that would shift the borders between the parts are refused rather than escaped: with the
// user a:b, a reader would take b as the start of the password.
TEST(DSNTest, StringErrors) {
  static const struct {
    const char* name;
    DSN dsn;
    const char* driver;
    const char* want;
  } kCases[] = {
      {"remote host without user", {.Host = "10.0.0.5"}, "mysql", "invalid DSN: missing 'user'"},
      {"unknown driver", {}, "postgres", R"(unknown driver "postgres")"},
      {"colon in user", {.User = "a:b"}, "mysql", R"(invalid DSN: user "a:b" contains ':')"},
      {"question mark in database name",
       {.Name = "a?b"},
       "mysql",
       R"(invalid DSN: database name "a?b" contains '/' or '?')"},
      {"ampersand in a parameter name",
       {.Args = {{"a&b", "1"}}},
       "mysql",
       R"(invalid DSN: bad parameter name "a&b")"},
      {"empty parameter name",
       {.Args = {{"", "1"}}},
       "mysql",
       R"(invalid DSN: bad parameter name "")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(act::RaisedText([&] { c.dsn.String(c.driver); }), c.want);
    // Connect must refuse the same settings with the same words, before it needs a server.
    EXPECT_EQ(act::RaisedText([&] { c.dsn.Connect(c.driver); }), c.want);
  }
}

// Escaping works byte by byte, so the one UTF-8 character made of E4 B8 AD becomes three escapes.
// The last input is given with its length, because its first byte is NUL and would end a plain C
// string.
TEST(DSNTest, PathEscape) {
  static const struct {
    std::string_view in;
    const char* want;
  } kCases[] = {
      {"", ""},
      {"a b/c", "a%20b%2Fc"},
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"$&+:=@", "$&+:=@"},
      {",;?#%", "%2C%3B%3F%23%25"},
      {"'+01:00'", "%27+01:00%27"},
      {"\xE4\xB8\xAD", "%E4%B8%AD"},
      {std::string_view("\0\x7F", 2), "%00%7F"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(act::Quote(c.in));
    EXPECT_EQ(PathEscape(c.in), c.want);
  }
}

// The connection string is the contract with the client: what String writes must read back
// as the same settings, whatever the texts hold.
TEST(DSNTest, StringReadsBack) {
  // User and password are written unescaped and here hold the separators themselves. They can
  // still be told apart: the user may not hold a colon, so the first colon ends it, and the last
  // slash of this string stands before the database name, since the one in sql_mode is written as
  // %2F.
  DSN d{.Host = "fd00::5",
        .Port = 3307,
        .User = "svc@plant",
        .Pass = "p@ss:/w?rd&=",
        .Name = "logs",
        .Args = {{"time_zone", "'+01:00'"}, {"sql_mode", "a&b c/d%"}, {"timeout", "1.5s"}}};
  internal::ConnOptions o = internal::ParseConnString(d.String("mysql"));
  EXPECT_EQ(o.host, "fd00::5");
  EXPECT_EQ(o.port, 3307u);
  EXPECT_EQ(o.user, "svc@plant");
  EXPECT_EQ(o.password, "p@ss:/w?rd&=");
  EXPECT_EQ(o.database, "logs");
  EXPECT_EQ(o.connect_timeout, milliseconds(1500));
  using Vars = std::vector<std::pair<std::string, std::string>>;
  // timeout went into connect_timeout, and loc and parseTime are not passed on either. The other
  // args become session variables, unescaped and in name order.
  EXPECT_EQ(o.session_vars, (Vars{{"sql_mode", "a&b c/d%"}, {"time_zone", "'+01:00'"}}));
}

TEST(DSNTest, ReadJSON) {
  DSN d = nlohmann::json::parse(R"({
    "host": "db1", "port": 3307, "user": "svc", "pass": "pw", "name": "logs",
    "args": {"charset": "utf8mb4"},
    "conn": {"life_time": "1h30m", "max_open": 10, "max_idle": 5, "idle_time": "90s"}
  })")
              .get<DSN>();
  EXPECT_EQ(
      d, (DSN{.Host = "db1",
              .Port = 3307,
              .User = "svc",
              .Pass = "pw",
              .Name = "logs",
              .Args = {{"charset", "utf8mb4"}},
              .Conn = ConnCtrl{
                  .Lifetime = minutes(90), .MaxOpen = 10, .MaxIdel = 5, .IdleTime = seconds(90)}}));

  // Missing keys keep what was there; integers are nanoseconds; null removes the pool part.
  DSN over{.Host = "db2", .Args = {{"a", "1"}}, .Conn = ConnCtrl{.MaxOpen = 3}};
  // Objects are merged at both levels: args gains b beside a, and conn gets a life_time of
  // 1500000000 ns, which is 1.5 s, while its max_open of 3 stays.
  nlohmann::json::parse(R"({"args": {"b": "2"}, "conn": {"life_time": 1500000000}})").get_to(over);
  EXPECT_EQ(over, (DSN{.Host = "db2",
                       .Args = {{"a", "1"}, {"b", "2"}},
                       .Conn = ConnCtrl{.Lifetime = milliseconds(1500), .MaxOpen = 3}}));
  // For args, null empties the map, whereas an object would only add to it.
  nlohmann::json::parse(R"({"conn": null, "args": null})").get_to(over);
  EXPECT_EQ(over, (DSN{.Host = "db2"}));
}

TEST(DSNTest, WriteJSON) {
  DSN d{.Host = "db1",
        .User = "svc",
        .Args = {{"charset", "utf8mb4"}},
        .Conn = ConnCtrl{.Lifetime = minutes(90), .MaxOpen = 4, .IdleTime = milliseconds(300)}};
  nlohmann::json j = d;
  // The text can be compared whole because nlohmann::json keeps object keys sorted. Unset fields
  // of the settings are written too, as 0 or an empty text.
  EXPECT_EQ(
      j.dump(),
      R"({"args":{"charset":"utf8mb4"},"conn":{"idle_time":"300ms","life_time":"1h30m0s",)"
      R"("max_idle":0,"max_open":4},"host":"db1","name":"","pass":"","port":0,"user":"svc"})");
  EXPECT_EQ(j.get<DSN>(), d);
  EXPECT_EQ(nlohmann::json(DSN{})["conn"], nullptr);
}

// Errors name the key by its path from the top, such as conn.life_time. 4294967296 is 2 to the
// power of 32: a valid JSON integer, but too large for the int Port, so it must be refused rather
// than cut to 0.
TEST(DSNTest, ReadJSONErrors) {
  static const struct {
    const char* json;
    const char* want;
  } kCases[] = {
      {R"([])", R"(json: "dsn": want an object, got array)"},
      {R"({"port": "3306"})", R"(json: "port": want an integer, got string)"},
      {R"({"port": 3306.5})", R"(json: "port": want an integer, got number)"},
      {R"({"port": 4294967296})", R"(json: "port": 4294967296 out of range)"},
      {R"({"host": 1})", R"(json: "host": want a text, got number)"},
      {R"({"args": {"a": 1}})", R"(json: "args.a": want a text, got number)"},
      {R"({"args": []})", R"(json: "args": want an object, got array)"},
      {R"({"conn": 5})", R"(json: "conn": want an object, got number)"},
      {R"({"conn": {"life_time": "abc"}})",
       R"(json: "conn.life_time": time: invalid duration "abc")"},
      {R"({"conn": {"idle_time": "10"}})",
       R"(json: "conn.idle_time": time: missing unit in duration "10")"},
      {R"({"conn": {"idle_time": true}})",
       R"(json: "conn.idle_time": want a duration text, got boolean)"},
      {R"({"conn": {"max_open": "2"}})", R"(json: "conn.max_open": want an integer, got string)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.json);
    // A failed read leaves the settings as they were.
    DSN d{.Host = "kept", .Conn = ConnCtrl{.MaxOpen = 1}};
    EXPECT_EQ(act::RaisedText([&] { nlohmann::json::parse(c.json).get_to(d); }), c.want);
    EXPECT_EQ(d, (DSN{.Host = "kept", .Conn = ConnCtrl{.MaxOpen = 1}}));
  }
}

}  // namespace
}  // namespace mirt
