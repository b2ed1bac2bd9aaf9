// The health reply from what a check observed: which items fail, and what the body says.
#include "tazrin/health.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tazrin {
namespace {

using nlohmann::json;

// A fixed clock keeps the ages and the formatted times in the expected body constant.
constexpr std::int64_t kNow = 1765868400;  // 2025-12-16T07:00:00Z

// Every item passes with room to spare: the backup is 1800 seconds old against 7200 allowed, and
// 10 MiB are free against a limit of 1 MiB. Both error fields a case may need are left empty, so
// each case spoils just what it names.
HealthFacts Healthy() {
  HealthFacts f;
  f.now = kNow;
  f.started = kNow - 600;
  f.last_backup = kNow - 1800;
  f.erp_last_answer = kNow - 5;
  f.uploads = true;
  f.upload_free = 10 << 20;
  f.upload_limit = 1 << 20;
  return f;
}

TEST(HealthReport, NamesEveryFailingItem) {
  struct Case {
    const char* name;
    void (*spoil)(HealthFacts&);
    std::vector<std::string> failing;
  };
  const Case cases[] = {
      {"all well", [](HealthFacts&) {}, {}},
      {"store unreadable",
       [](HealthFacts& f) { f.store = act::Error("mdb_txn_begin: I/O"); },
       {"store"}},
      {"no backup yet, just started", [](HealthFacts& f) { f.last_backup.reset(); }, {}},
      {"no backup two hours after start",
       [](HealthFacts& f) {
         // With no archive the age runs from the start, so 7201 seconds is one past the allowed
         // 7200.
         f.last_backup.reset();
         f.started = kNow - 7201;
       },
       {"backup"}},
      {"backup overdue", [](HealthFacts& f) { f.last_backup = kNow - 7201; }, {"backup"}},
      {"erp down", [](HealthFacts& f) { f.erp = act::Error("connection refused"); }, {"erp"}},
      {"upload store nearly full", [](HealthFacts& f) { f.upload_free = 1000; }, {"upload_store"}},
      {"upload store gone",
       [](HealthFacts& f) { f.upload_error = act::Error("statvfs /x: No such file"); },
       {"upload_store"}},
      {"no upload store configured",
       [](HealthFacts& f) {
         // Zero bytes free is below the limit, yet the item stays well because the space test
         // applies only with uploads on.
         f.uploads = false;
         f.upload_free = 0;
       },
       {}},
      {"two at once",
       [](HealthFacts& f) {
         // Set in the opposite order to the expected names, as the reply follows its own item
         // order.
         f.erp = act::Error("timeout");
         f.store = act::Error("closed");
       },
       {"store", "erp"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HealthFacts f = Healthy();
    c.spoil(f);
    json body;
    const int code = HealthReport(f, &body);
    EXPECT_EQ(code, c.failing.empty() ? 200 : 503);
    EXPECT_EQ(body["status"], c.failing.empty() ? "ok" : "failing");
    EXPECT_EQ(body["failing"], json(c.failing));
    // Healthy items must appear in the body too, with ok true and no error key.
    for (const char* item : {"store", "backup", "erp", "upload_store"}) {
      const bool failed = std::find(c.failing.begin(), c.failing.end(), item) != c.failing.end();
      EXPECT_EQ(body[item]["ok"], !failed) << item;
      EXPECT_EQ(body[item].contains("error"), failed) << item;
    }
  }
}

// Compares the whole body, so an added, missing or renamed key fails. The times follow from kNow:
// 1800 seconds before 07:00:00 is 06:30:00, and 5 seconds before is 06:59:55.
TEST(HealthReport, Body) {
  json body;
  ASSERT_EQ(HealthReport(Healthy(), &body), 200);
  EXPECT_EQ(body, json::parse(R"({
    "status": "ok", "failing": [],
    "store": {"ok": true},
    "backup": {"ok": true, "last": "2025-12-16T06:30:00Z", "age_seconds": 1800},
    "erp": {"ok": true, "session": "valid", "last_answer": "2025-12-16T06:59:55Z"},
    "upload_store": {"ok": true, "free_bytes": 10485760}
  })"));
}

}  // namespace
}  // namespace tazrin
