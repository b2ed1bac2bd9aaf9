// Figures for the ERP client: the time of an API call that the service relays to the ERP
// (GET /api/list/plan through the framework, whose action calls erp::GetPlanList: a session
// check and the call itself), against the same client making those two upstream round trips
// to the ERP simulator directly. Everything runs on loopback in this process.
#include <benchmark/benchmark.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "erp/erp.h"
#include "http/router.h"
#include "http/server.h"
#include "httpc/client.h"
#include "relay.h"
#include "zel/api.h"
#include "zel/handler.h"
#include "zel/reply.h"

namespace {

using bench::Get;

// The development credentials of tools/erpsim/seed.yaml and two plans to list.
constexpr char kSeed[] = R"(
auth:
  api_key: tazrin-dev
  api_secret: dGF6cmluLWRldi1lcnAtYXBpLXNlY3JldC0zMmJ5dGU
  totp_secret: ORQXU4TJNYWWIZLWFV2G65DQFVZWKZLE
plans:
  - {id: 1, model: KVS2TMD05, batch: 23A1, name: KVS2TMD05 首批, qty: 500}
  - {id: 2, model: KVS2TMD05, batch: 23B2, name: KVS2TMD05 第二批, qty: 3}
)";

// The simulator and, in front of it, the service's endpoint that relays to it.
struct Bench {
  bench::Upstream upstream;
  std::shared_ptr<http::Router> api_router = std::make_shared<http::Router>();
  std::unique_ptr<http::Server> api_server;
  std::string api_url, error;

  Bench() {
    if (act::Error err = upstream.Start(kSeed)) {
      error = err.Text();
      return;
    }
    zel::Action list = [](zel::Args& args, http::ResponseWriter&, http::Request&) {
      nlohmann::json plans;
      erp::GetPlanList(args.Extra("model"), &plans);
      return zel::ActionResult(zel::Reply(200).WithData(plans));
    };
    zel::Handler get("GET");
    get.WithActions({list});
    zel::Register(zel::New("/api/list/plan")->WithHandlers(std::move(get)), {api_router.get()});
    api_server = std::make_unique<http::Server>(
        http::ServerOptions{.address = "127.0.0.1", .workers = 4}, api_router);
    if (act::Error err = api_server->Start()) {
      error = err.Text();
      return;
    }
    api_url = "http://127.0.0.1:" + std::to_string(api_server->port());
  }
};

Bench& TheBench() {
  static Bench* b = new Bench();  // servers live until the process ends
  return *b;
}

void BM_RelayedCall(benchmark::State& state) {
  Bench& b = TheBench();
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  for (auto _ : state) {
    if (!Get(b.api_url + "/api/list/plan", {{"model", {"KVS2TMD05"}}})) {
      return state.SkipWithError("relayed call failed");
    }
  }
}
BENCHMARK(BM_RelayedCall)->UseRealTime()->Repetitions(7)->DisplayAggregatesOnly(true);

// The floor: the session check and the call, made by the client itself.
void BM_TwoUpstreamRoundTrips(benchmark::State& state) {
  Bench& b = TheBench();
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  // A session of its own, opened as the ERP client opens one.
  const std::string token = b.upstream.OpenSession();
  if (token.empty()) return state.SkipWithError("login failed");
  for (auto _ : state) {
    if (!Get(b.upstream.url + "/api/um/token/verify", {{"t", {token}}}) ||
        !Get(b.upstream.url + "/api/list/plan", {{"model", {"KVS2TMD05"}}, {"t", {token}}})) {
      return state.SkipWithError("upstream call failed");
    }
  }
}
BENCHMARK(BM_TwoUpstreamRoundTrips)->UseRealTime()->Repetitions(7)->DisplayAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
