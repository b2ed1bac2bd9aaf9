// A lazy, thread-safe pool of MySQL connections and a minimal query interface over it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "act/error.h"
#include "act/duration.h"

namespace mirt {

namespace internal {
class Pool;
struct Link;
}  // namespace internal

// Pool settings (the `conn` part of the `dsn` section). Zero durations mean no limit; see
// DB for what the counts mean.
struct ConnCtrl {
  act::Duration Lifetime{0};  // longest time a connection is reused
  int MaxOpen = 0;       // most open connections; 0 = no limit
  int MaxIdel = 0;       // most idle connections; 0 = the default (2), negative = none
  act::Duration IdleTime{0};  // longest idle time of a connection

  bool operator==(const ConnCtrl&) const = default;
};

// Outcome of a statement that returns no rows.
struct Result {
  std::uint64_t rows_affected = 0;
  std::uint64_t last_insert_id = 0;
};

// One row of texts as the server sends them; SQL NULL is nullopt.
using Row = std::vector<std::optional<std::string>>;

struct Rows {
  std::vector<std::string> columns;
  std::vector<Row> rows;
};

// A snapshot of the pool's counters.
struct DBStats {
  int max_open = 0;  // 0 = no limit
  int open = 0;      // in use + idle, including connections being opened
  int in_use = 0;
  int idle = 0;
  std::int64_t wait_count = 0;       // times a caller waited for a free connection
  act::Duration wait_duration{0};         // total time callers waited
  std::int64_t max_idle_closed = 0;  // closed because the idle list was full
  std::int64_t max_idle_time_closed = 0;
  std::int64_t max_lifetime_closed = 0;
};

// One connection taken out of the pool for the holder's exclusive use: statements run in
// order on the same server session (session variables, transactions). Going out of scope
// or Close() gives it back, with whatever session state it has (variables, an unfinished
// transaction) for its next holder. Not thread-safe: one thread uses a Session at a time.
class Session {
 public:
  Session(Session&& other) noexcept;
  Session& operator=(Session&& other) noexcept;
  ~Session();

  // Runs one statement (or several, with multiStatements=true) and discards any rows.
  Result Exec(std::string_view sql);
  Rows Query(std::string_view sql);
  void Ping();
  // Gives the connection back to the pool; a connection that failed is closed instead.
  void Close();

 private:
  friend class DB;
  Session(std::shared_ptr<internal::Pool> pool, std::unique_ptr<internal::Link> link);
  internal::Link& LinkOrThrow();

  std::shared_ptr<internal::Pool> pool_;
  std::unique_ptr<internal::Link> link_;
};

// A pooled database handle. Copies share one pool; every method may be called from any
// thread. Connections are opened on demand, never in advance.
//
// Pool rules:
// - at most max_open connections exist (0 = no limit); a caller that needs one beyond that
//   waits without a time limit, first come first served, until one is given back or
//   closed;
// - a connection given back is kept idle while fewer than max_idle are (0 = 2, negative =
//   none, never more than max_open), otherwise closed;
// - a connection older than the lifetime, or idle longer than the idle time, is closed
//   (zero = no limit): idle ones by a cleaner, busy ones when given back;
// - an idle connection the server has closed is noticed before reuse and replaced;
// - a connection whose statement failed in the client or on the wire is closed, not reused.
//
// Failures raise act::Failure carrying an act::Error; server errors are MySQLError values.
class DB {
 public:
  // No database: every call raises.
  DB() = default;

  Result Exec(std::string_view sql) const;
  Rows Query(std::string_view sql) const;
  void Ping() const;
  // Takes a connection for exclusive use, waiting while max_open are in use.
  Session Acquire() const;
  DBStats Stats() const;
  // Closes idle connections and refuses further use; busy ones close when given back.
  // Callers waiting for a connection are woken with an error.
  void Close() const;

  explicit operator bool() const { return pool_ != nullptr; }

 private:
  friend DB Open(std::string_view, std::string_view, const std::optional<ConnCtrl>&);
  explicit DB(std::shared_ptr<internal::Pool> pool) : pool_(std::move(pool)) {}
  internal::Pool& PoolOrThrow() const;

  std::shared_ptr<internal::Pool> pool_;
};

// Opens a handle for `driver` ("mysql") over a connection string as DSN::String writes it:
// [user[:password]@][tcp(host[:port])|unix(path)]/[database][?name=value&…], values
// percent-encoded. Known parameters: timeout, readTimeout, writeTimeout (durations),
// charset, collation, tls (true, false, skip-verify, preferred), clientFoundRows,
// multiStatements, maxAllowedPacket; loc, parseTime and the other flags of the usual Go
// client are accepted and have no effect. Any other parameter is a session variable set on
// every new connection with "SET name=value" (the value as written, quotes included).
// Raises "bad DSN: …" for a string that cannot be read; connects to nothing.
DB Open(std::string_view driver, std::string_view dsn,
        const std::optional<ConnCtrl>& conn = std::nullopt);

// A server or client error with its number and SQLSTATE; reads
// "Error 1146 (42S02): Table 'app.t' doesn't exist". Numbers from 2000 up are the
// client's own (connection refused, server gone).
class MySQLError : public act::Error::Body {
 public:
  MySQLError(unsigned number, std::string sqlstate, std::string message)
      : number_(number), sqlstate_(std::move(sqlstate)), message_(std::move(message)) {}
  std::string Text() const override;
  std::string TypeName() const override { return "*mysql.MySQLError"; }
  unsigned number() const { return number_; }
  const std::string& sqlstate() const { return sqlstate_; }
  const std::string& message() const { return message_; }

 private:
  unsigned number_;
  std::string sqlstate_;
  std::string message_;
};

}  // namespace mirt
