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
#include "erp/static_auth.h"
#include "erpsim/sim.h"
#include "http/router.h"
#include "http/server.h"
#include "httpc/client.h"
#include "zel/api.h"
#include "zel/handler.h"
#include "zel/reply.h"

namespace {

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
  erpsim::Seed seed;
  std::optional<erpsim::Simulator> sim;
  std::shared_ptr<http::Router> sim_router = std::make_shared<http::Router>();
  std::shared_ptr<http::Router> api_router = std::make_shared<http::Router>();
  std::unique_ptr<http::Server> sim_server, api_server;
  std::string sim_url, api_url, error;

  Bench() {
    if (act::Error err = erpsim::ParseSeed(kSeed, &seed)) {
      error = err.Text();
      return;
    }
    sim.emplace(seed, erpsim::Options{});
    sim->Mount(*sim_router);
    // Pools sized to the machine's cores, as the HTTP figures advise.
    sim_server = std::make_unique<http::Server>(
        http::ServerOptions{.address = "127.0.0.1", .workers = 4}, sim_router);
    if (act::Error err = sim_server->Start()) {
      error = err.Text();
      return;
    }
    sim_url = "http://127.0.0.1:" + std::to_string(sim_server->port());
    if (act::Error err = erp::Init({sim_url, seed.api_key, seed.api_secret, seed.totp_secret})) {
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

// One GET whose envelope must say 200.
bool Get(const std::string& url, const httpc::Form& form) {
  httpc::HttpRequest req;
  if (httpc::MakeRequest("GET", url, form, &req)) return false;
  return !httpc::ExecZelRequest(req);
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
  httpc::HttpRequest login;
  std::string sealed, token;
  (void)httpc::MakeRequest("POST", b.sim_url + "/api/um/login",
                           {{"realm", {"erp"}}, {"apikey", {b.seed.api_key}}}, &login);
  if (httpc::ExecZelRequest(login, [&](const nlohmann::json& d) { sealed = d["token"]; }) ||
      erp::StaticAuth{b.seed.api_key, b.seed.api_secret, b.seed.totp_secret}.Decode(sealed,
                                                                                    &token)) {
    return state.SkipWithError("login failed");
  }
  for (auto _ : state) {
    if (!Get(b.sim_url + "/api/um/token/verify", {{"t", {token}}}) ||
        !Get(b.sim_url + "/api/list/plan", {{"model", {"KVS2TMD05"}}, {"t", {token}}})) {
      return state.SkipWithError("upstream call failed");
    }
  }
}
BENCHMARK(BM_TwoUpstreamRoundTrips)->UseRealTime()->Repetitions(7)->DisplayAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
