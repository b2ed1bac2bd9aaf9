/*
 * Answers a health probe and a metrics scrape about the running service, each computed anew per
 * request. For the probe, Observe gathers the facts from the store, the backup folder, the ERP
 * client and the file system, and HealthReport turns them into a status code and JSON without
 * touching any of these, so its rules can be tested on made-up facts. For the scrape, MetricsText
 * reads counters kept by other modules and writes them as text. Both handlers are built by Local
 * and hold a reference to the same HealthDeps, which therefore has to outlive them.
 */
#include "tazrin/health.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "act/act.h"
#include "erp/erp.h"
#include "http/response.h"
#include "ident/haux.h"
#include "keystore/backup.h"
#include "metrics/metrics.h"
#include "store/store.h"
#include "zel/api.h"
#include "zel/ipnet.h"

namespace tazrin {
namespace {

using nlohmann::json;

// "2006-01-02T15:04:05Z", or null for none.
json Utc(std::optional<std::int64_t> t) {
  // Zero counts as none because erp_last_answer is a plain integer that starts at 0; without this
  // test it would print as a moment in 1970.
  if (!t || *t <= 0) return nullptr;
  const std::time_t tt = static_cast<std::time_t>(*t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The modification time of the newest "*.tar" in `folder`.
std::optional<std::int64_t> NewestArchive(const std::string& folder) {
  namespace fs = std::filesystem;
  // Stays empty when the folder cannot be read or holds no archive; callers treat both alike.
  std::optional<std::int64_t> newest;
  std::error_code ec;
  // The error_code forms keep a missing or unreadable folder from throwing: the loop just ends.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".tar" || !it->is_regular_file(ec)) continue;
    // stat gives the time in Unix seconds, directly comparable with std::time, which the clock of
    // std::filesystem does not promise.
    struct stat st {};
    if (stat(it->path().c_str(), &st) != 0) continue;
    if (!newest || st.st_mtime > *newest) newest = st.st_mtime;
  }
  return newest;
}

// Collects the facts without judging them; a failure is stored in its field, so one broken item
// does not keep the others from being observed.
HealthFacts Observe(const HealthDeps& deps) {
  HealthFacts f;
  f.now = std::time(nullptr);
  f.started = std::chrono::system_clock::to_time_t(deps.started);
  // The callback reads no record; the result tells only whether a read transaction could be run.
  f.store = deps.db->View([](store::Tx&) { return act::Error(); });
  f.last_backup = NewestArchive(deps.backup_dir);
  f.erp = erp::ValidateToken();
  f.erp_last_answer = erp::LastAnswer();
  f.uploads = !deps.upload_store.empty();
  if (f.uploads) {
    struct statvfs vfs {};
    if (statvfs(deps.upload_store.c_str(), &vfs) != 0) {
      f.upload_error = act::ErrnoError("statvfs " + deps.upload_store, errno);
    } else {
      // f_bavail counts the blocks open to unprivileged users, in units of f_frsize: 2560 blocks
      // of 4096 bytes give 10485760. The cast comes first so that the product is computed in 64
      // bits.
      f.upload_free = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    }
    f.upload_limit = deps.upload_limit;
  }
  return f;
}

// Writes a family with a single unlabelled sample. The caller must use each name once per text, as
// every call emits the family header again.
void Count(metrics::Text& t, const char* name, const char* help, double value) {
  t.Family(name, help, "counter");
  t.Sample(name, {}, value);
}

void Gauge(metrics::Text& t, const char* name, const char* help, double value) {
  t.Family(name, help, "gauge");
  t.Sample(name, {}, value);
}

// A figure that has no value yet is left out instead of written as 0, which a scraper would take
// for a measurement.
std::string MetricsText(const HealthDeps& deps) {
  metrics::Text t;
  t.Family("tazrin_request_duration_seconds",
           "Requests dispatched to a handler, by route pattern and reply code.", "histogram");
  std::set<const zel::API*> seen;  // an endpoint mounted at two paths is written once
  for (const auto& [path, api] : zel::Registered()) {
    // The set compares API pointers, so a second path to the same object is skipped and its route
    // and code series are not repeated.
    if (!seen.insert(api.get()).second) continue;
    for (const auto& [code, h] : api->Timings()) {
      t.Histogram("tazrin_request_duration_seconds",
                  {{"route", api->Endpoint()}, {"code", std::to_string(code)}}, h);
    }
  }
  if (deps.queue_length) {
    Gauge(t, "tazrin_worker_queue_length", "Requests waiting for a worker thread.",
          static_cast<double>(deps.queue_length()));
  }
  const erp::CallCounts calls = erp::Calls();
  Count(t, "tazrin_erp_calls_total", "Calls made to the ERP.", static_cast<double>(calls.calls));
  Count(t, "tazrin_erp_failures_total", "ERP calls without an answer or failed at the ERP.",
        static_cast<double>(calls.failures));
  const ident::LoginCounts logins = ident::Logins();
  Count(t, "tazrin_login_failures_total", "Logins refused.", static_cast<double>(logins.failed));
  Count(t, "tazrin_login_throttled_total", "Logins turned away by the throttle.",
        static_cast<double>(logins.throttled));
  const keystore::BackupCycles cycles = keystore::LastBackupCycles();
  if (cycles.last_seconds) {
    Gauge(t, "tazrin_backup_duration_seconds", "Duration of the last backup cycle.",
          *cycles.last_seconds);
  }
  Count(t, "tazrin_backup_failures_total", "Backup cycles that failed.",
        static_cast<double>(cycles.failed));
  // Without an archive no age is written, because 0 would read as a backup made just now.
  // HealthReport differs here and measures from the service start.
  if (const std::optional<std::int64_t> last = NewestArchive(deps.backup_dir)) {
    Gauge(t, "tazrin_backup_age_seconds", "Age of the newest backup archive.",
          static_cast<double>(std::time(nullptr) - *last));
  }
  struct stat st {};
  if (stat(deps.db->Path().c_str(), &st) == 0) {
    Gauge(t, "tazrin_store_size_bytes", "Size of the database file.",
          static_cast<double>(st.st_size));
  }
  if (deps.call_log) {
    const CallLogBatches b = deps.call_log();
    Count(t, "tazrin_call_log_batches_posted_total", "Call-log batches posted.",
          static_cast<double>(b.posted));
    Count(t, "tazrin_call_log_batches_dropped_total", "Call-log batches dropped.",
          static_cast<double>(b.dropped));
  }
  return t.str();
}

// A handler for loopback callers only; forwarded headers are not read.
zel::Handler Local(std::string help, std::function<zel::Reply()> answer) {
  // The answer callback receives neither arguments nor request, so a reply depends only on what
  // the callback captured.
  zel::Handler h("GET");
  h.WithHelp(std::move(help))
      .WithRawReply()
      .WithAccessControl(std::make_shared<zel::NetRange>(), false)
      .WithActions(
          {[answer = std::move(answer)](zel::Args&, http::ResponseWriter&,
                                        http::Request&) -> zel::ActionResult { return answer(); }});
  return h;
}

}  // namespace

// Each item is built by the lambda below, which also records failures; the order of its calls is
// thus the order of names in "failing".
int HealthReport(const HealthFacts& f, json* body) {
  json failing = json::array();
  auto item = [&](const char* name, json fields, const std::string& error) {
    fields["ok"] = error.empty();
    if (!error.empty()) {
      fields["error"] = error;
      failing.push_back(name);
    }
    return fields;
  };
  json store = item("store", json::object(), f.store ? f.store.Text() : "");

  // Before the first archive the start time stands in, giving a new service the full two hours.
  // The comparison is strict: an age of 7200 passes, 7201 fails. The body still shows null for
  // last and age_seconds in that case.
  const std::int64_t since = f.last_backup.value_or(f.started);
  const std::int64_t age = f.now - since;
  json backup =
      item("backup",
           {{"last", Utc(f.last_backup)},
            {"age_seconds", f.last_backup ? json(f.now - *f.last_backup) : json()}},
           age > kBackupOverdueSeconds ? act::Sprintf("no backup for %d seconds", age) : "");

  // An act::Error is true when it holds an error, hence "invalid" on the true branch.
  json erp = item(
      "erp", {{"session", f.erp ? "invalid" : "valid"}, {"last_answer", Utc(f.erp_last_answer)}},
      f.erp ? f.erp.Text() : "");

  // The read error is tested first: after a failed statvfs upload_free is still 0, and the space
  // test would report a full disk instead of the real cause. Free space equal to the limit passes.
  std::string upload_error;
  if (f.uploads && f.upload_error) {
    upload_error = f.upload_error.Text();
  } else if (f.uploads && f.upload_free < f.upload_limit) {
    upload_error = act::Sprintf("%d bytes free, less than the upload limit of %d", f.upload_free,
                                f.upload_limit);
  }
  json uploads =
      item("upload_store", f.uploads ? json{{"free_bytes", f.upload_free}} : json::object(),
           upload_error);

  // Has to be taken before the body is built, since failing is moved into it there.
  const bool ok = failing.empty();
  *body = json{{"status", ok ? "ok" : "failing"}, {"failing", std::move(failing)},
               {"store", std::move(store)},       {"backup", std::move(backup)},
               {"erp", std::move(erp)},           {"upload_store", std::move(uploads)}};
  return ok ? 200 : 503;
}

// The lambdas refer to the caller's object itself, so a queue_length or call_log assigned after
// registration is seen by the next request.
void RegisterHealth(const HealthDeps& deps) {
  zel::Register(zel::New("/api/health")->WithHandlers(Local("服务健康状况（仅本地使用）", [&deps] {
    json body;
    const int code = HealthReport(Observe(deps), &body);
    return zel::Reply::Raw(code).WithBytes(body.dump()).WithMimeType("application/json");
  })));
  zel::Register(zel::New("/metrics")->WithHandlers(Local("服务运行指标（仅本地使用）", [&deps] {
    return zel::Reply::Raw(200)
        .WithBytes(MetricsText(deps))
        .WithMimeType("text/plain; version=0.0.4; charset=utf-8");
  })));
}

}  // namespace tazrin
