// The store under the service's typical access: one record read in a View (every checked
// request that loads its user), one record written in an Update (a commit that reaches the
// disk).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "store/store.h"

namespace {

constexpr int kRecords = 10000;

std::string Key(int i) { return "user" + std::to_string(i); }

// A database with kRecords records of about 200 bytes in bucket "users", shared by every
// benchmark and thread of the run, removed at exit.
struct Fixture {
  std::string dir;
  std::unique_ptr<store::DB> db;

  Fixture() {
    char tmpl[] = "/tmp/store_bench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    if (act::Error err = store::DB::Open(dir + "/bench.db", {}, &db)) std::abort();
    const std::string value(200, 'v');
    db->Update([&](store::Tx& tx) {
      store::Bucket b = tx.CreateBucketIfNotExists("users");
      for (int i = 0; i < kRecords; ++i) b.Put(Key(i), value);
      return act::Error();
    });
  }
  ~Fixture() {
    db.reset();
    std::filesystem::remove_all(dir);
  }
};

store::DB& Shared() {
  static Fixture fixture;
  return *fixture.db;
}

void BM_GetInView(benchmark::State& state) {
  store::DB& db = Shared();
  int i = static_cast<int>(state.thread_index()) * 7919;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string key = Key(i++ % kRecords);
    db.View([&](store::Tx& tx) {
      bytes += tx.GetBucket("users")->Get(key)->size();
      return act::Error();
    });
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetInView);
BENCHMARK(BM_GetInView)->Threads(2)->UseRealTime();

void BM_PutInUpdate(benchmark::State& state) {
  store::DB& db = Shared();
  const std::string value(200, 'w');
  int i = 0;
  for (auto _ : state) {
    const std::string key = Key(i++ % kRecords);
    db.Update([&](store::Tx& tx) {
      tx.CreateBucketIfNotExists("users").Put(key, value);
      return act::Error();
    });
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PutInUpdate)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
