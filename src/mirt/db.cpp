#include "mirt/db.h"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "act/act.h"
#include "mirt/conn_string.h"
#include "mirt/dsn.h"

namespace mirt {

std::string MySQLError::Text() const {
  if (sqlstate_.empty()) return act::Sprintf("Error %d: %s", number_, message_);
  return act::Sprintf("Error %d (%s): %s", number_, sqlstate_, message_);
}

namespace internal {

using Clock = std::chrono::steady_clock;

// One client connection. Owned by the pool's idle list or by the Session that holds it.
struct Link {
  MYSQL* mysql = nullptr;
  Clock::time_point created;
  Clock::time_point returned;  // when it last went idle
  // A failure in the client or on the wire left the session in an unknown state: the link
  // must not be reused.
  bool bad = false;

  Link() = default;
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  ~Link() {
    if (mysql != nullptr) mysql_close(mysql);
  }
};

namespace {

struct ResultFree {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};
using ResultPtr = std::unique_ptr<MYSQL_RES, ResultFree>;

// Raises the link's current error as a MySQLError, marking the link bad when the error
// says the connection itself is lost or out of step.
[[noreturn]] void Fail(Link& link) {
  unsigned number = mysql_errno(link.mysql);
  if (number == 0 || number >= CR_MIN_ERROR || number == ER_CONNECTION_KILLED ||
      number == ER_SERVER_SHUTDOWN) {
    link.bad = true;
  }
  act::Raise(act::Error(
      std::make_shared<MySQLError>(number, mysql_sqlstate(link.mysql), mysql_error(link.mysql))));
}

void Send(Link& link, std::string_view sql) {
  if (mysql_real_query(link.mysql, sql.data(), sql.size()) != 0) Fail(link);
}

// The current statement's rows, or nullptr when it returns none.
ResultPtr Store(Link& link) {
  ResultPtr result(mysql_store_result(link.mysql));
  if (result == nullptr && mysql_field_count(link.mysql) != 0) Fail(link);
  return result;
}

// Reads and drops the results of any further statements, so the link is ready for the next
// command.
void Drain(Link& link) {
  for (;;) {
    int rc = mysql_next_result(link.mysql);
    if (rc < 0) return;
    if (rc > 0) Fail(link);
    Store(link);
  }
}

Result ExecOn(Link& link, std::string_view sql) {
  Send(link, sql);
  ResultPtr rows = Store(link);
  Result result{mysql_affected_rows(link.mysql), mysql_insert_id(link.mysql)};
  rows.reset();
  Drain(link);
  return result;
}

Rows QueryOn(Link& link, std::string_view sql) {
  Send(link, sql);
  Rows out;
  if (ResultPtr result = Store(link)) {
    const unsigned n = mysql_num_fields(result.get());
    const MYSQL_FIELD* fields = mysql_fetch_fields(result.get());
    out.columns.reserve(n);
    for (unsigned i = 0; i < n; ++i) out.columns.emplace_back(fields[i].name);
    out.rows.reserve(mysql_num_rows(result.get()));
    while (MYSQL_ROW row = mysql_fetch_row(result.get())) {
      const unsigned long* lengths = mysql_fetch_lengths(result.get());
      Row& r = out.rows.emplace_back();
      r.reserve(n);
      for (unsigned i = 0; i < n; ++i) {
        if (row[i] == nullptr) {
          r.emplace_back(std::nullopt);
        } else {
          r.emplace_back(std::string(row[i], lengths[i]));
        }
      }
    }
  }
  Drain(link);
  return out;
}

void PingOn(Link& link) {
  if (mysql_ping(link.mysql) != 0) Fail(link);
}

// True when nothing is waiting on an idle connection's socket. An idle connection has
// nothing to read unless the server closed it (end of file) or sent an error before doing
// so, so anything readable means it must not be reused.
bool StillOpen(MYSQL* mysql) {
  // TLS may keep protocol records of its own pending; such links are left to fail on use.
  if (mysql_get_ssl_cipher(mysql) != nullptr) return true;
  int fd = static_cast<int>(mysql_get_socket(mysql));
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  int rc;
  do {
    rc = poll(&p, 1, 0);
  } while (rc < 0 && errno == EINTR);
  return rc == 0;
}

// The client takes whole seconds; a shorter positive timeout becomes one second.
unsigned TimeoutSeconds(act::Duration d) {
  constexpr std::int64_t kNs = 1000 * 1000 * 1000;
  std::int64_t s = (d.count() + kNs - 1) / kNs;
  return static_cast<unsigned>(std::min<std::int64_t>(s, UINT_MAX));
}

struct Settings {
  act::Duration lifetime{0};  // zero = no limit
  int max_open = 0;      // zero = no limit
  int max_idle = 2;
  act::Duration idle_time{0};  // zero = no limit
};

}  // namespace

class Pool {
 public:
  Pool(ConnOptions options, Settings settings) : options_(std::move(options)), settings_(settings) {
    if (settings_.lifetime > act::Duration::zero() || settings_.idle_time > act::Duration::zero()) {
      cleaner_ = std::thread([this] { CleanerLoop(); });
    }
  }

  ~Pool() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cleaner_cv_.notify_all();
    if (cleaner_.joinable()) cleaner_.join();
  }

  std::unique_ptr<Link> Get();
  void Put(std::unique_ptr<Link> link) noexcept;
  void Close();
  DBStats Stats() const;

 private:
  struct Waiter {
    std::unique_ptr<Link> link;  // handed over by Put
    bool may_dial = false;       // an open slot was reserved for this waiter
  };

  std::unique_ptr<Link> Dial() const;
  std::unique_ptr<Link> DialForSlot();
  bool LifetimeOver(const Link& link, Clock::time_point now) const {
    return settings_.lifetime > act::Duration::zero() && now - link.created >= settings_.lifetime;
  }
  bool IdleOver(const Link& link, Clock::time_point now) const {
    return settings_.idle_time > act::Duration::zero() && now - link.returned >= settings_.idle_time;
  }
  void GrantLocked();
  void CleanerLoop();
  std::string Address() const;

  const ConnOptions options_;
  const Settings settings_;

  mutable std::mutex mu_;
  std::condition_variable waiter_cv_;
  std::condition_variable cleaner_cv_;
  std::vector<std::unique_ptr<Link>> idle_;  // guarded by mu_; most recently returned last
  std::deque<Waiter*> waiters_;              // guarded by mu_; first come, first served
  int open_ = 0;                             // guarded by mu_; idle + held + being dialled
  bool closed_ = false;                      // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  std::int64_t wait_count_ = 0;              // guarded by mu_
  act::Duration wait_duration_{0};                // guarded by mu_
  std::int64_t max_idle_closed_ = 0;         // guarded by mu_
  std::int64_t max_idle_time_closed_ = 0;    // guarded by mu_
  std::int64_t max_lifetime_closed_ = 0;     // guarded by mu_
  std::thread cleaner_;
};

namespace {
[[noreturn]] void RaiseClosed() { act::Raise(act::Error("mirt: database is closed")); }
}  // namespace

std::unique_ptr<Link> Pool::Get() {
  std::vector<std::unique_ptr<Link>> doomed;  // closed once the lock is released
  std::unique_lock lock(mu_);
  if (closed_) RaiseClosed();
  const Clock::time_point now = Clock::now();
  while (!idle_.empty()) {
    std::unique_ptr<Link> link = std::move(idle_.back());
    idle_.pop_back();
    if (LifetimeOver(*link, now)) {
      ++max_lifetime_closed_;
    } else if (StillOpen(link->mysql)) {
      return link;
    }
    --open_;
    doomed.push_back(std::move(link));
  }
  if (settings_.max_open <= 0 || open_ < settings_.max_open) {
    ++open_;
    lock.unlock();
    doomed.clear();
    return DialForSlot();
  }

  Waiter w;
  waiters_.push_back(&w);
  ++wait_count_;
  const Clock::time_point start = Clock::now();
  waiter_cv_.wait(lock, [&] { return w.link != nullptr || w.may_dial || closed_; });
  wait_duration_ += Clock::now() - start;
  if (closed_) {
    if (w.link != nullptr || w.may_dial) {
      --open_;
      doomed.push_back(std::move(w.link));
    } else {
      waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &w));
    }
    RaiseClosed();
  }
  if (w.link != nullptr) return std::move(w.link);
  lock.unlock();
  return DialForSlot();
}

// Dials for a slot already counted in open_; gives the slot back when dialling fails.
std::unique_ptr<Link> Pool::DialForSlot() {
  try {
    return Dial();
  } catch (...) {
    std::lock_guard lock(mu_);
    --open_;
    GrantLocked();
    throw;
  }
}

void Pool::Put(std::unique_ptr<Link> link) noexcept {
  std::unique_ptr<Link> doomed;  // closed once the lock is released
  std::lock_guard lock(mu_);
  const Clock::time_point now = Clock::now();
  const bool expired = LifetimeOver(*link, now);
  if (link->bad || closed_ || expired) {
    if (expired && !link->bad && !closed_) ++max_lifetime_closed_;
    --open_;
    doomed = std::move(link);
    GrantLocked();
    return;
  }
  if (!waiters_.empty()) {
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    w->link = std::move(link);
    waiter_cv_.notify_all();
    return;
  }
  if (static_cast<int>(idle_.size()) < settings_.max_idle) {
    link->returned = now;
    idle_.push_back(std::move(link));
    cleaner_cv_.notify_all();
    return;
  }
  ++max_idle_closed_;
  --open_;
  doomed = std::move(link);
}

// A connection closed: the first waiter may open a new one in its place.
void Pool::GrantLocked() {
  if (closed_ || waiters_.empty()) return;
  if (settings_.max_open > 0 && open_ >= settings_.max_open) return;
  Waiter* w = waiters_.front();
  waiters_.pop_front();
  w->may_dial = true;
  ++open_;
  waiter_cv_.notify_all();
}

void Pool::Close() {
  std::vector<std::unique_ptr<Link>> doomed;  // closed once the lock is released
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  open_ -= static_cast<int>(idle_.size());
  doomed.swap(idle_);
  waiter_cv_.notify_all();
}

DBStats Pool::Stats() const {
  std::lock_guard lock(mu_);
  DBStats s;
  s.max_open = settings_.max_open;
  s.open = open_;
  s.idle = static_cast<int>(idle_.size());
  s.in_use = open_ - s.idle;
  s.wait_count = wait_count_;
  s.wait_duration = wait_duration_;
  s.max_idle_closed = max_idle_closed_;
  s.max_idle_time_closed = max_idle_time_closed_;
  s.max_lifetime_closed = max_lifetime_closed_;
  return s;
}

// Closes idle links that outlived their lifetime or idle time, sleeping until the next one
// is due or the idle list changes.
void Pool::CleanerLoop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    const Clock::time_point now = Clock::now();
    std::vector<std::unique_ptr<Link>> doomed;
    Clock::time_point next = Clock::time_point::max();
    for (auto it = idle_.begin(); it != idle_.end();) {
      Link& link = **it;
      if (LifetimeOver(link, now)) {
        ++max_lifetime_closed_;
      } else if (IdleOver(link, now)) {
        ++max_idle_time_closed_;
      } else {
        if (settings_.lifetime > act::Duration::zero()) {
          next = std::min(next, link.created + settings_.lifetime);
        }
        if (settings_.idle_time > act::Duration::zero()) {
          next = std::min(next, link.returned + settings_.idle_time);
        }
        ++it;
        continue;
      }
      doomed.push_back(std::move(*it));
      it = idle_.erase(it);
    }
    if (!doomed.empty()) {
      for (std::size_t i = 0; i < doomed.size(); ++i) {
        --open_;
        GrantLocked();
      }
      lock.unlock();
      doomed.clear();
      lock.lock();
      continue;
    }
    if (next == Clock::time_point::max()) {
      cleaner_cv_.wait(lock);
    } else {
      cleaner_cv_.wait_until(lock, next);
    }
  }
}

std::string Pool::Address() const {
  if (options_.unix_socket) return "unix(" + options_.socket + ")";
  std::string host =
      options_.host.find(':') == std::string::npos ? options_.host : "[" + options_.host + "]";
  return "tcp(" + host + ":" + std::to_string(options_.port) + ")";
}

std::unique_ptr<Link> Pool::Dial() const {
  // The library's global set-up is not thread-safe; the first dial does it once.
  static std::once_flag library_init;
  std::call_once(library_init, [] { mysql_library_init(0, nullptr, nullptr); });

  auto link = std::make_unique<Link>();
  link->mysql = mysql_init(nullptr);
  if (link->mysql == nullptr) act::Raise(act::Error("mirt: out of memory for a MySQL handle"));
  MYSQL* m = link->mysql;
  const ConnOptions& o = options_;

  // The connection string says the network: "localhost" must not silently become the
  // client's Unix socket.
  unsigned protocol = o.unix_socket ? MYSQL_PROTOCOL_SOCKET : MYSQL_PROTOCOL_TCP;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  // The pool replaces lost connections; a silent reconnect would drop session state.
  my_bool no = 0;
  mysql_optionsv(m, MYSQL_OPT_RECONNECT, &no);
  if (o.connect_timeout > act::Duration::zero()) {
    unsigned s = TimeoutSeconds(o.connect_timeout);
    mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &s);
  }
  if (o.read_timeout > act::Duration::zero()) {
    unsigned s = TimeoutSeconds(o.read_timeout);
    mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &s);
  }
  if (o.write_timeout > act::Duration::zero()) {
    unsigned s = TimeoutSeconds(o.write_timeout);
    mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &s);
  }
  if (o.max_allowed_packet > 0) {
    unsigned long n = o.max_allowed_packet;
    mysql_optionsv(m, MYSQL_OPT_MAX_ALLOWED_PACKET, &n);
  }
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, o.charset.c_str());
  if (o.tls == TlsMode::kVerify || o.tls == TlsMode::kSkipVerify) {
    my_bool yes = 1;
    my_bool verify = o.tls == TlsMode::kVerify ? 1 : 0;
    mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &yes);
    mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
  }
  if (!o.collation.empty()) {
    std::string cmd = "SET NAMES " + o.charset + " COLLATE " + o.collation;
    mysql_optionsv(m, MYSQL_INIT_COMMAND, cmd.c_str());
  }
  for (const auto& [name, value] : o.session_vars) {
    std::string cmd = "SET " + name + "=" + value;
    mysql_optionsv(m, MYSQL_INIT_COMMAND, cmd.c_str());
  }

  unsigned long flags = CLIENT_MULTI_RESULTS;
  if (o.client_found_rows) flags |= CLIENT_FOUND_ROWS;
  if (o.multi_statements) flags |= CLIENT_MULTI_STATEMENTS;
  const char* password = o.password ? o.password->c_str() : nullptr;
  const char* database = o.database.empty() ? nullptr : o.database.c_str();
  const char* socket = o.unix_socket ? o.socket.c_str() : nullptr;
  if (mysql_real_connect(m, o.host.c_str(), o.user.c_str(), password, database, o.port, socket,
                         flags) == nullptr) {
    act::Error cause(
        std::make_shared<MySQLError>(mysql_errno(m), mysql_sqlstate(m), mysql_error(m)));
    act::Raise(act::Error(act::Sprintf("mirt: connect to %s: %s", Address(), cause.Text()), cause));
  }
  link->created = Clock::now();
  return link;
}

}  // namespace internal

// ---- Session ----

Session::Session(std::shared_ptr<internal::Pool> pool, std::unique_ptr<internal::Link> link)
    : pool_(std::move(pool)), link_(std::move(link)) {}

Session::Session(Session&& other) noexcept = default;

Session& Session::operator=(Session&& other) noexcept {
  if (this != &other) {
    Close();
    pool_ = std::move(other.pool_);
    link_ = std::move(other.link_);
  }
  return *this;
}

Session::~Session() { Close(); }

void Session::Close() {
  if (link_ != nullptr) pool_->Put(std::move(link_));
}

internal::Link& Session::LinkOrThrow() {
  if (link_ == nullptr) act::Raise(act::Error("mirt: session is closed"));
  if (link_->bad) act::Raise(act::Error("mirt: bad connection (an earlier statement lost it)"));
  return *link_;
}

Result Session::Exec(std::string_view sql) { return internal::ExecOn(LinkOrThrow(), sql); }
Rows Session::Query(std::string_view sql) { return internal::QueryOn(LinkOrThrow(), sql); }
void Session::Ping() { internal::PingOn(LinkOrThrow()); }

// ---- DB ----

internal::Pool& DB::PoolOrThrow() const {
  if (pool_ == nullptr) act::Raise(act::Error("mirt: no database (the handle was never opened)"));
  return *pool_;
}

Session DB::Acquire() const {
  internal::Pool& pool = PoolOrThrow();
  return Session(pool_, pool.Get());
}

Result DB::Exec(std::string_view sql) const { return Acquire().Exec(sql); }
Rows DB::Query(std::string_view sql) const { return Acquire().Query(sql); }
void DB::Ping() const { Acquire().Ping(); }
DBStats DB::Stats() const { return PoolOrThrow().Stats(); }
void DB::Close() const { PoolOrThrow().Close(); }

DB Open(std::string_view driver, std::string_view dsn, const std::optional<ConnCtrl>& conn) {
  if (driver != "mysql") act::Raise(act::Error(act::Sprintf("unknown driver %q", driver)));
  internal::ConnOptions options = internal::ParseConnString(dsn);
  internal::Settings settings;
  if (conn) {
    settings.lifetime = std::max(conn->Lifetime, act::Duration::zero());
    settings.max_open = std::max(conn->MaxOpen, 0);
    settings.max_idle = conn->MaxIdel == 0 ? 2 : std::max(conn->MaxIdel, 0);
    settings.idle_time = std::max(conn->IdleTime, act::Duration::zero());
  }
  if (settings.max_open > 0) settings.max_idle = std::min(settings.max_idle, settings.max_open);
  return DB(std::make_shared<internal::Pool>(std::move(options), settings));
}

}  // namespace mirt
