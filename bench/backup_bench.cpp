// One backup cycle of a database with 100 000 CPU records: the hot copy, the JSON entries,
// the thinning of the folder and the read-back check, as the hourly task runs it; and the
// read-back check alone.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "act/format.h"
#include "keystore/backup.h"
#include "keystore/keys.h"
#include "keystore/stock.h"
#include "store/store.h"

namespace {

constexpr int kRecords = 100000;

// Owns the temporary folder and the database inside it. No benchmark state is at hand here to
// carry an error, so a failure to make the folder, open the database or create the key aborts the
// process.
struct Fixture {
  std::string dir;
  std::unique_ptr<store::DB> db;

  Fixture() {
    char tmpl[] = "/tmp/backup_bench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    if (store::DB::Open(dir + "/data.db", {}, &db)) std::abort();
    std::uint64_t n = 0;
    if (keystore::CreateMasterKey(*db, keystore::MasterKeySealKey(std::string(32, 's')), "line",
                                  &n))
      std::abort();
    db->Update([&](store::Tx& tx) {
      for (int i = 0; i < kRecords; ++i) {
        keystore::CPU c;
        c.Ident = act::Sprintf("CPU%08d", i);
        c.MKey = 1;
        c.Batch = keystore::NewBatch();
        // Odd i gets a name, such as SN0000000007 for 7, and even i an empty one, so half of the
        // records have UsedBy set.
        c.UsedBy = i % 2 ? act::Sprintf("SN%010d", i) : "";
        c.Stat = 1;
        c.Updated = "2024-03-05 08:09:10";
        keystore::PutCPU(tx, c);
      }
      return act::Error();
    });
  }
  ~Fixture() {
    // The database goes before its folder, so its files are not removed under an open DB.
    db.reset();
    std::filesystem::remove_all(dir);
  }
};

Fixture& Shared() {
  // Built at the first call, which both benchmarks make ahead of their timed loops, and destroyed
  // at process exit.
  static Fixture fixture;
  return fixture;
}

void BM_BackupCycle100k(benchmark::State& state) {
  Fixture& f = Shared();
  auto now = std::chrono::system_clock::now();
  std::string archive;
  for (auto _ : state) {
    // Each cycle gets a time one hour after the last, so three iterations stand for three hourly
    // runs.
    now += std::chrono::hours(1);
    if (act::Error err = keystore::Backup(*f.db, f.dir + "/backup", now, &archive)) {
      state.SkipWithError(err.Text().c_str());
      return;
    }
  }
  state.counters["archive_MiB"] =
      static_cast<double>(std::filesystem::file_size(archive)) / (1 << 20);
}
BENCHMARK(BM_BackupCycle100k)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_VerifyArchive100k(benchmark::State& state) {
  Fixture& f = Shared();
  std::string archive;
  // One archive, made outside the timing and in a folder apart from the cycle's, serves every
  // iteration.
  if (act::Error err =
          keystore::Backup(*f.db, f.dir + "/check", std::chrono::system_clock::now(), &archive)) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  for (auto _ : state) {
    if (act::Error err = keystore::VerifyArchive(archive)) state.SkipWithError(err.Text().c_str());
  }
}
BENCHMARK(BM_VerifyArchive100k)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
