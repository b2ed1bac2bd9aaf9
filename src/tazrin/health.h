// The monitoring endpoints, for the service's own host only (loopback callers; forwarded
// headers are not read): GET /api/health, whether the service can do its work right now —
// its store readable, a recent backup, the ERP answering, room in the upload store; and
// GET /metrics, its figures in the Prometheus text format.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "act/error.h"

namespace store {
class DB;
}

namespace tazrin {

// What a health check found, each item observed just before.
struct HealthFacts {
  std::int64_t now = 0;                     // Unix seconds
  std::int64_t started = 0;                 // when the service started
  act::Error store;                         // a read of the store
  std::optional<std::int64_t> last_backup;  // time of the newest backup archive
  act::Error erp;                           // the ERP session check
  std::int64_t erp_last_answer = 0;         // erp::LastAnswer()
  bool uploads = false;                     // an upload store is configured
  act::Error upload_error;                  // reading its free space
  std::uint64_t upload_free = 0;            // bytes
  std::uint64_t upload_limit = 0;           // the largest file an upload may make
};

// A backup is overdue when the newest (or, before the first, the start) is older than this:
// two hourly cycles missed.
inline constexpr std::int64_t kBackupOverdueSeconds = 2 * 3600;

// The reply: HTTP 200 when every item is well, else 503, and the JSON body
// {"status": "ok"|"failing", "failing": [names], "store": {...}, "backup": {...},
//  "erp": {...}, "upload_store": {...}}; each item has "ok" and, when failing, "error".
int HealthReport(const HealthFacts& facts, nlohmann::json* body);

// Batches of the API call log.
struct CallLogBatches {
  std::int64_t posted = 0;
  std::int64_t dropped = 0;
};

// What the endpoints look at.
struct HealthDeps {
  store::DB* db = nullptr;
  std::string backup_dir;
  std::string upload_store;  // "" without uploads
  std::uint64_t upload_limit = 0;
  std::chrono::system_clock::time_point started;
  // Asked at each /metrics call; either may be empty (no listener yet, no call log).
  std::function<std::size_t()> queue_length;
  std::function<CallLogBatches()> call_log;
};

// Registers GET /api/health and GET /metrics; `deps` must outlive the router's use.
void RegisterHealth(const HealthDeps& deps);

}  // namespace tazrin
