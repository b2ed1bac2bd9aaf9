// Serial-number reading and printing speed; line endpoints validate a serial per request.
#include <benchmark/benchmark.h>

#include "factory/semver.h"
#include "factory/serial.h"

namespace {

// The text and `sn` are built once outside the loop, so an iteration costs one ParseX into an
// object that already exists; DoNotOptimize keeps the compiler from dropping the call.
void BM_ParseXChecked(benchmark::State& state) {
  const std::string text = "KVS2TMD05-23A1-00038-*";
  factory::SN sn;
  for (auto _ : state) benchmark::DoNotOptimize(sn.ParseX(text));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseXChecked);

void BM_ParseXPlain(benchmark::State& state) {
  const std::string text = "KVS2TMD05-23A1-00001";
  factory::SN sn;
  for (auto _ : state) benchmark::DoNotOptimize(sn.ParseX(text));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseXPlain);

// The same 20 characters as BM_ParseXPlain with the letters in lower case, so letter case alone
// separates the two inputs.
void BM_ParseXInvalid(benchmark::State& state) {
  const std::string text = "kvs2tmd05-23a1-00001";
  factory::SN sn;
  for (auto _ : state) benchmark::DoNotOptimize(sn.ParseX(text));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseXInvalid);

// Gives Parse what the ParseX inputs lack: outer spaces, lower case and a last group without zero
// padding (1, not 00001).
void BM_Parse(benchmark::State& state) {
  const std::string text = " kvs2tmd05-23a1-1 ";
  factory::SN sn;
  for (auto _ : state) benchmark::DoNotOptimize(sn.Parse(text));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Parse);

// `sn` is filled once before the loop, so the timing holds StringX alone and no parsing.
void BM_StringX(benchmark::State& state) {
  factory::SN sn;
  (void)sn.ParseX("KVS2TMD05-23A1-00038");
  for (auto _ : state) benchmark::DoNotOptimize(sn.StringX());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StringX);

void BM_ParseVersion(benchmark::State& state) {
  const std::string text = "v1.2.3-rc4";
  for (auto _ : state) benchmark::DoNotOptimize(factory::ParseVersion(text));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseVersion);

// Request threads share the compiled patterns.
void BM_ParseXCheckedShared(benchmark::State& state) {
  const std::string text = "KVS2TMD05-23A1-00038-*";
  // The library runs this function once in each thread, so `sn` and `text` are private to a thread
  // and the two contend only for what ParseX itself shares.
  factory::SN sn;
  for (auto _ : state) benchmark::DoNotOptimize(sn.ParseX(text));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseXCheckedShared)->Threads(2);

}  // namespace

BENCHMARK_MAIN();
