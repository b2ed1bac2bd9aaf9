// Figures for the API call log's own cost per request, in-process (no sockets): a
// version-like endpoint served through the router and the API framework without an exit
// hook (no trace is opened), with a hook that reads nothing (the trace alone), with a hook
// that makes the call record as the call log does, and the encoding of made records.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "apilog/record.h"
#include "http/recorder.h"
#include "http/request.h"
#include "http/router.h"
#include "version_api.h"
#include "zel/trace.h"

namespace {

http::Router& VersionRouter() {
  static http::Router* router = [] {
    auto* r = new http::Router();
    bench::RegisterVersionApi(r);
    zel::SetServiceInfo(std::make_shared<const zel::ServiceInfo>(zel::ServiceInfo{
        .Name = "tazrin", .Address = "127.0.0.1:8080", .Version = "V1.abc", .Environ = "prod"}));
    return r;
  }();
  return *router;
}

http::Request VersionRequest() {
  http::Request r;
  r.method = "GET";
  http::SetTarget(&r, "/api/version");
  r.remote_addr = "127.0.0.1:50000";
  r.headers.Add("Host", "127.0.0.1:8080");
  r.headers.Add("User-Agent", "wrk");
  return r;
}

void Serve(benchmark::State& state) {
  http::Router& router = VersionRouter();
  http::Request r = VersionRequest();
  for (auto _ : state) {
    http::testing::Recorder w;
    router.ServeHTTP(w, r);
    benchmark::DoNotOptimize(w.body);
  }
}

void BM_ServeWithoutTrace(benchmark::State& state) {
  zel::SetTraceExitHook(nullptr);
  zel::SetTraceSampler(nullptr);
  Serve(state);
}
BENCHMARK(BM_ServeWithoutTrace);

void BM_ServeWithTrace(benchmark::State& state) {
  zel::SetTraceSampler([](const http::Request&) { return true; });
  zel::SetTraceExitHook([](const zel::TraceContext&) {});
  Serve(state);
  zel::SetTraceExitHook(nullptr);
}
BENCHMARK(BM_ServeWithTrace);

void BM_ServeWithRecord(benchmark::State& state) {
  zel::SetTraceSampler([](const http::Request&) { return true; });
  apilog::Record last;
  zel::SetTraceExitHook([&last](const zel::TraceContext& c) { last = apilog::MakeRecord(c); });
  Serve(state);
  zel::SetTraceExitHook(nullptr);
}
BENCHMARK(BM_ServeWithRecord);

void BM_EncodeRecord(benchmark::State& state) {
  zel::SetTraceSampler([](const http::Request&) { return true; });
  std::vector<apilog::Record> batch;
  zel::SetTraceExitHook(
      [&batch](const zel::TraceContext& c) { batch.push_back(apilog::MakeRecord(c)); });
  http::Request r = VersionRequest();
  for (int i = 0; i < 128; ++i) {
    http::testing::Recorder w;
    VersionRouter().ServeHTTP(w, r);
  }
  zel::SetTraceExitHook(nullptr);
  for (auto _ : state) benchmark::DoNotOptimize(apilog::EncodeBatch(batch));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(batch.size()));
}
BENCHMARK(BM_EncodeRecord);

}  // namespace

BENCHMARK_MAIN();
