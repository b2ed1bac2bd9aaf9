#include "tazrin/health.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "act/act.h"
#include "erp/erp.h"
#include "http/response.h"
#include "store/store.h"
#include "zel/api.h"
#include "zel/ipnet.h"

namespace tazrin {
namespace {

using nlohmann::json;

// "2006-01-02T15:04:05Z", or null for none.
json Utc(std::optional<std::int64_t> t) {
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
  std::optional<std::int64_t> newest;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".tar" || !it->is_regular_file(ec)) continue;
    struct stat st {};
    if (stat(it->path().c_str(), &st) != 0) continue;
    if (!newest || st.st_mtime > *newest) newest = st.st_mtime;
  }
  return newest;
}

HealthFacts Observe(const HealthDeps& deps) {
  HealthFacts f;
  f.now = std::time(nullptr);
  f.started = std::chrono::system_clock::to_time_t(deps.started);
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
      f.upload_free = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    }
    f.upload_limit = deps.upload_limit;
  }
  return f;
}

}  // namespace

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

  const std::int64_t since = f.last_backup.value_or(f.started);
  const std::int64_t age = f.now - since;
  json backup =
      item("backup",
           {{"last", Utc(f.last_backup)},
            {"age_seconds", f.last_backup ? json(f.now - *f.last_backup) : json()}},
           age > kBackupOverdueSeconds ? act::Sprintf("no backup for %d seconds", age) : "");

  json erp = item(
      "erp", {{"session", f.erp ? "invalid" : "valid"}, {"last_answer", Utc(f.erp_last_answer)}},
      f.erp ? f.erp.Text() : "");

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

  const bool ok = failing.empty();
  *body = json{{"status", ok ? "ok" : "failing"}, {"failing", std::move(failing)},
               {"store", std::move(store)},       {"backup", std::move(backup)},
               {"erp", std::move(erp)},           {"upload_store", std::move(uploads)}};
  return ok ? 200 : 503;
}

void RegisterHealth(const HealthDeps& deps) {
  zel::Register(
      zel::New("/api/health")
          ->WithHandlers(zel::Handler("GET")
                             .WithHelp("服务健康状况（仅本地使用）")
                             .WithRawReply()
                             // An empty range: loopback callers; forwarded headers not read.
                             .WithAccessControl(std::make_shared<zel::NetRange>(), false)
                             .WithActions({[&deps](zel::Args&, http::ResponseWriter&,
                                                   http::Request&) -> zel::ActionResult {
                               json body;
                               const int code = HealthReport(Observe(deps), &body);
                               return zel::Reply::Raw(code)
                                   .WithBytes(body.dump())
                                   .WithMimeType("application/json");
                             }})));
}

}  // namespace tazrin
