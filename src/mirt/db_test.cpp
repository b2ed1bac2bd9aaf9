#include "mirt/db.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "act/act.h"
#include "act/test_util.h"
#include "mirt/dsn.h"
#include "mysql/mariadb_server.h"

namespace mirt {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Polls `cond` until it holds or a generous limit passes; pool timing is never asserted
// more tightly than "eventually".
bool Eventually(const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

std::string Text(const Rows& rows) { return rows.rows.at(0).at(0).value_or("NULL"); }

TEST(DBWithoutServerTest, UnreachableServerFailsAtFirstUse) {
  const int port = testing_mysql::FreePort();  // nothing listens there
  DSN dsn{.Host = "127.0.0.1", .Port = port};
  DB db;
  ASSERT_EQ(act::RaisedText([&] { db = dsn.Connect("mysql"); }), "");
  EXPECT_EQ(db.Stats().open, 0);

  std::string err = act::RaisedText([&] { db.Ping(); });
  EXPECT_THAT(err,
              StartsWith(act::Sprintf("mirt: connect to tcp(127.0.0.1:%d): Error 2002", port)));
  EXPECT_THAT(err, HasSubstr("Can't connect"));
  // The failed attempt gives its slot back.
  EXPECT_EQ(db.Stats().open, 0);
}

TEST(DBWithoutServerTest, MisuseIsAnError) {
  EXPECT_EQ(act::RaisedText([] { DB().Ping(); }), "mirt: no database (the handle was never opened)");
  EXPECT_EQ(act::RaisedText([] { Open("pg", "/"); }), R"(unknown driver "pg")");
  DB db = Open("mysql", "/");
  db.Close();
  EXPECT_EQ(act::RaisedText([&] { db.Query("SELECT 1"); }), "mirt: database is closed");
}

// One server per test program; each test works in a database of its own.
class DBTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = testing_mysql::MariaDBServer::Start(&start_error_).release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(server_, nullptr) << start_error_; }

  DSN Local(const std::string& name = "") const {
    return DSN{.Host = "127.0.0.1", .Port = server_->port(), .Name = name};
  }
  // A second handle for looking at or interfering with the server from outside.
  DB Admin() const { return Local().Connect("mysql"); }

  static testing_mysql::MariaDBServer* server_;
  static std::string start_error_;
};

testing_mysql::MariaDBServer* DBTest::server_ = nullptr;
std::string DBTest::start_error_;

TEST_F(DBTest, QueriesThroughThePool) {
  Admin().Exec("CREATE DATABASE app");
  DB db = Local("app").Connect("mysql");
  EXPECT_EQ(db.Stats().open, 0) << "no connection before first use";

  db.Exec("CREATE TABLE t (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(20), note TEXT)");
  Result r = db.Exec("INSERT INTO t (name, note) VALUES ('治具', NULL), ('a\\0b', 'x')");
  EXPECT_EQ(r.rows_affected, 2u);
  EXPECT_EQ(r.last_insert_id, 1u);

  Rows rows = db.Query("SELECT id, name, note FROM t ORDER BY id");
  EXPECT_EQ(rows.columns, (std::vector<std::string>{"id", "name", "note"}));
  ASSERT_EQ(rows.rows.size(), 2u);
  EXPECT_EQ(rows.rows[0], (Row{"1", "治具", std::nullopt}));
  EXPECT_EQ(rows.rows[1], (Row{"2", std::string("a\0b", 3), "x"}));
  EXPECT_TRUE(db.Query("SELECT id FROM t WHERE id > 5").rows.empty());
  EXPECT_TRUE(db.Query("DELETE FROM t WHERE id > 5").columns.empty());

  // A server error is reported and the connection stays in the pool.
  std::string err = act::RaisedText([&] { db.Query("SELECT * FROM missing"); });
  EXPECT_EQ(err, "Error 1146 (42S02): Table 'app.missing' doesn't exist");
  try {
    db.Exec("SELEC 1");
    ADD_FAILURE() << "a syntax error passed";
  } catch (const act::Failure& f) {
    const MySQLError* e = f.ToError().As<MySQLError>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->number(), 1064u);
    EXPECT_EQ(e->sqlstate(), "42000");
  }
  DBStats s = db.Stats();
  EXPECT_EQ(s.open, 1);
  EXPECT_EQ(s.idle, 1);
  EXPECT_EQ(s.in_use, 0);
}

// What the connection string carries reaches the server: user and password with the
// characters that delimit the string, session variables, "localhost" over TCP.
TEST_F(DBTest, SettingsReachTheServer) {
  const std::string pass = "p@ss:/w?rd&=%";
  Admin().Exec("CREATE USER 'svc'@'127.0.0.1' IDENTIFIED BY '" + pass + "'");
  static const struct {
    const char* name;
    std::function<void(DSN&)> edit;
    const char* sql;
    const char* want;
  } kCases[] = {
      {"user and password", [&](DSN& d) { d.User = "svc", d.Pass = pass; }, "SELECT CURRENT_USER()",
       "svc@127.0.0.1"},
      {"session variable", [](DSN& d) { d.Args["time_zone"] = "'+01:00'"; },
       "SELECT @@session.time_zone", "+01:00"},
      {"charset", [](DSN& d) { d.Args["charset"] = "latin1"; }, "SELECT @@character_set_client",
       "latin1"},
      {"default charset", [](DSN&) {}, "SELECT @@character_set_client", "utf8mb4"},
      {"localhost goes over TCP", [](DSN& d) { d.Host = "localhost"; }, "SELECT 'tcp'", "tcp"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    DSN dsn = Local();
    c.edit(dsn);
    std::string got;
    EXPECT_EQ(act::RaisedText([&] { got = Text(dsn.Connect("mysql").Query(c.sql)); }), "");
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(DBTest, ConnectionFailuresShowAtFirstUse) {
  static const struct {
    const char* name;
    std::function<void(DSN&)> edit;
    const char* want;
  } kCases[] = {
      {"wrong password", [](DSN& d) { d.Pass = "wrong"; }, "Access denied for user 'root'"},
      {"unknown database", [](DSN& d) { d.Name = "nowhere"; }, "Unknown database 'nowhere'"},
      {"unknown session variable", [](DSN& d) { d.Args["no_such_var"] = "1"; },
       "Unknown system variable 'no_such_var'"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    DSN dsn = Local();
    c.edit(dsn);
    DB db;
    ASSERT_EQ(act::RaisedText([&] { db = dsn.Connect("mysql"); }), "");
    std::string err = act::RaisedText([&] { db.Ping(); });
    EXPECT_THAT(err, StartsWith("mirt: connect to tcp(127.0.0.1:"));
    EXPECT_THAT(err, HasSubstr(c.want));
    EXPECT_EQ(db.Stats().open, 0);
  }
}

TEST_F(DBTest, MaxOpenMakesCallersWait) {
  DSN dsn = Local();
  dsn.Conn = ConnCtrl{.MaxOpen = 2};
  DB db = dsn.Connect("mysql");

  std::vector<Session> held;
  held.push_back(db.Acquire());
  held.push_back(db.Acquire());

  constexpr int kWaiters = 4;
  std::atomic<int> busy{0}, most_busy{0}, done{0};
  std::vector<std::string> errors(kWaiters);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&, i] {
      errors[i] = act::RaisedText([&] {
        Session s = db.Acquire();
        int now = ++busy;
        for (int m = most_busy; now > m && !most_busy.compare_exchange_weak(m, now);) {
        }
        s.Query("SELECT SLEEP(0.05)");
        --busy;
      });
      ++done;
    });
  }
  ASSERT_TRUE(Eventually([&] { return db.Stats().wait_count == kWaiters; }));
  EXPECT_EQ(done, 0);
  EXPECT_EQ(db.Stats().open, 2);
  // Connections that earlier tests closed leave the server's list a moment later (more so
  // under load), so the count is read until it settles instead of once.
  DB admin = Admin();
  std::string others;
  const auto settled = [&] {
    others = Text(admin.Query(
        "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID <> CONNECTION_ID()"));
    return others == "2";
  };
  EXPECT_TRUE(Eventually(settled)) << "the server sees " << others << " other connections";

  held.clear();  // the waiters take over the two connections, one after another
  const bool finished = Eventually([&] { return done == kWaiters; });
  if (!finished) db.Close();  // wakes stuck waiters so the test ends
  for (auto& t : threads) t.join();
  ASSERT_TRUE(finished) << "waiters never got a connection";
  for (const auto& e : errors) EXPECT_EQ(e, "");
  EXPECT_LE(most_busy, 2);
  DBStats s = db.Stats();
  EXPECT_EQ(s.open, 2);
  EXPECT_EQ(s.idle, 2);
  EXPECT_GT(s.wait_duration, act::Duration::zero());
}

// A waiter must not hang when the connection it waits for breaks instead of coming back.
TEST_F(DBTest, WaiterGetsANewConnectionWhenTheHeldOneBreaks) {
  DSN dsn = Local();
  dsn.Conn = ConnCtrl{.MaxOpen = 1};
  DB db = dsn.Connect("mysql");
  Session held = db.Acquire();
  const std::string id = Text(held.Query("SELECT CONNECTION_ID()"));

  std::string waiter_got, waiter_err;
  std::atomic<bool> waiter_done{false};
  std::thread waiter([&] {
    waiter_err = act::RaisedText([&] { waiter_got = Text(db.Query("SELECT CONNECTION_ID()")); });
    waiter_done = true;
  });
  ASSERT_TRUE(Eventually([&] { return db.Stats().wait_count == 1; }));

  Admin().Exec("KILL CONNECTION " + id);
  EXPECT_NE(act::RaisedText([&] { held.Query("SELECT 1"); }), "");
  EXPECT_THAT(act::RaisedText([&] { held.Query("SELECT 1"); }), HasSubstr("bad connection"));
  held.Close();  // closed, not pooled: the waiter opens a fresh one
  const bool finished = Eventually([&] { return waiter_done.load(); });
  if (!finished) db.Close();  // wakes a stuck waiter so the test ends
  waiter.join();
  ASSERT_TRUE(finished) << "the waiter was never given a slot";
  EXPECT_EQ(waiter_err, "");
  EXPECT_NE(waiter_got, id);
  EXPECT_EQ(db.Stats().open, 1);
}

TEST_F(DBTest, MaxIdleKeepsOnlySoMany) {
  static const struct {
    int max_idle;
    int max_open;
    int want_idle;
  } kCases[] = {
      {0, 0, 2},  // the default
      {1, 0, 1},
      {-1, 0, 0},  // keep none
      {5, 3, 3},   // never more than may be open
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(act::Sprintf("max_idle=%d max_open=%d", c.max_idle, c.max_open));
    DSN dsn = Local();
    dsn.Conn = ConnCtrl{.MaxOpen = c.max_open, .MaxIdel = c.max_idle};
    DB db = dsn.Connect("mysql");
    {
      std::vector<Session> held;
      for (int i = 0; i < 3; ++i) held.push_back(db.Acquire());
      for (auto& s : held) s.Ping();
    }
    DBStats s = db.Stats();
    EXPECT_EQ(s.idle, c.want_idle);
    EXPECT_EQ(s.open, c.want_idle);
    EXPECT_EQ(s.max_idle_closed, 3 - c.want_idle);
  }
}

TEST_F(DBTest, IdleTimeClosesIdleConnections) {
  DSN dsn = Local();
  dsn.Conn = ConnCtrl{.IdleTime = 200ms};
  DB db = dsn.Connect("mysql");
  { Session a = db.Acquire(), b = db.Acquire(); }
  EXPECT_EQ(db.Stats().idle, 2);
  ASSERT_TRUE(Eventually([&] { return db.Stats().open == 0; }));
  EXPECT_EQ(db.Stats().max_idle_time_closed, 2);
  EXPECT_EQ(Text(db.Query("SELECT 7")), "7");  // the pool opens a new one on demand
}

TEST_F(DBTest, LifetimeRetiresConnections) {
  DSN dsn = Local();
  dsn.Conn = ConnCtrl{.Lifetime = 200ms};
  DB db = dsn.Connect("mysql");

  // Busy past its lifetime: closed when given back.
  Session s = db.Acquire();
  const std::string first = Text(s.Query("SELECT CONNECTION_ID()"));
  std::this_thread::sleep_for(300ms);
  s.Close();
  EXPECT_EQ(db.Stats().open, 0);
  EXPECT_EQ(db.Stats().max_lifetime_closed, 1);

  // Idle past its lifetime: closed by the cleaner.
  const std::string second = Text(db.Query("SELECT CONNECTION_ID()"));
  EXPECT_NE(second, first);
  ASSERT_TRUE(Eventually([&] { return db.Stats().open == 0; }));
  EXPECT_EQ(db.Stats().max_lifetime_closed, 2);
}

// An idle connection the server dropped (restart, wait_timeout, KILL) is replaced before
// use instead of failing the caller's statement.
TEST_F(DBTest, DroppedIdleConnectionIsReplaced) {
  DB db = Local().Connect("mysql");
  const std::string id = Text(db.Query("SELECT CONNECTION_ID()"));
  DB admin = Admin();
  admin.Exec("KILL CONNECTION " + id);
  ASSERT_TRUE(Eventually([&] {
    return Text(admin.Query("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " +
                            id)) == "0";
  }));

  std::string got;
  EXPECT_EQ(act::RaisedText([&] { got = Text(db.Query("SELECT CONNECTION_ID()")); }), "");
  EXPECT_NE(got, id);
  EXPECT_EQ(db.Stats().open, 1);
}

TEST_F(DBTest, CloseWakesWaitersAndRefusesUse) {
  DSN dsn = Local();
  dsn.Conn = ConnCtrl{.MaxOpen = 1};
  DB db = dsn.Connect("mysql");
  Session held = db.Acquire();
  std::string waiter_err;
  std::thread waiter([&] { waiter_err = act::RaisedText([&] { db.Acquire(); }); });
  ASSERT_TRUE(Eventually([&] { return db.Stats().wait_count == 1; }));

  db.Close();
  waiter.join();
  EXPECT_EQ(waiter_err, "mirt: database is closed");
  EXPECT_EQ(Text(held.Query("SELECT 1")), "1");  // a held connection finishes its work
  held.Close();
  EXPECT_EQ(db.Stats().open, 0);
  EXPECT_EQ(act::RaisedText([&] { db.Ping(); }), "mirt: database is closed");
}

}  // namespace
}  // namespace mirt
