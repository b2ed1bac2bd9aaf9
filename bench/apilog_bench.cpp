// Figures for the API call log's own cost per request, in-process (no sockets): a
// version-like endpoint served through the router and the API framework without an exit
// hook (no trace is opened), with a hook that reads nothing (the trace alone), with a hook
// that makes the call record, the encoding of made records, and the whole call log as an I/O
// thread meets it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "apilog/logger.h"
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
  if (state.thread_index() == 0) {
    zel::SetTraceExitHook(nullptr);
    zel::SetTraceSampler(nullptr);
  }
  Serve(state);
}
// Also on two threads at once, as the two I/O threads of a two-core machine serve: what they
// share costs more there than alone.
BENCHMARK(BM_ServeWithoutTrace)->Threads(1)->Threads(2);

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
  std::string body;
  for (auto _ : state) {
    body.clear();
    for (const apilog::Record& record : batch) {
      body.push_back(body.empty() ? '[' : ',');
      apilog::AppendRecord(record, 0, &body);
    }
    body.push_back(']');
    benchmark::DoNotOptimize(body);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(batch.size()));
}
BENCHMARK(BM_EncodeRecord);

// The whole call log on the request's thread, as on an I/O thread: the record made, encoded
// and added to a batch; full batches go to posts that take them without sending.
void BM_ServeWithCallLog(benchmark::State& state) {
  static std::unique_ptr<apilog::Logger> logger;  // one for all the threads, made by the first
  if (state.thread_index() == 0) {
    zel::SetTraceSampler([](const http::Request&) { return true; });
    apilog::LoggerOptions o;
    o.post = [](std::string&, std::chrono::steady_clock::time_point) { return act::Error(); };
    o.on_io_thread = [] { return true; };
    logger = std::make_unique<apilog::Logger>("", false, o);
    zel::SetTraceExitHook([](const zel::TraceContext& c) { logger->Log(c); });
  }
  Serve(state);  // the threads start serving together, once the first has set up
  if (state.thread_index() == 0) {
    zel::SetTraceExitHook(nullptr);
    logger->Stop();
    state.counters["dropped"] = static_cast<double>(logger->Stats().dropped_records);
    logger.reset();
  }
}
BENCHMARK(BM_ServeWithCallLog)->Threads(1)->Threads(2);

}  // namespace

BENCHMARK_MAIN();
