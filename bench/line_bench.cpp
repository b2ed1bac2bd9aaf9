// Figures for the line record endpoints: the time of GET /api/verifysn as the service
// declares it (the access-token check with its user read from the store, then
// erp::VerifySN: a session check and the verification itself), against the same client
// making those two upstream round trips to the ERP simulator directly; and GET /api/flowchk
// for a device with 200 reports in its archive, with the reading of that archive alone.
// Everything runs on loopback in this process.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "erp/erp.h"
#include "http/router.h"
#include "http/server.h"
#include "httpc/client.h"
#include "ident/haux.h"
#include "ident/user.h"
#include "line/api.h"
#include "line/records.h"
#include "line/reports.h"
#include "line/zip_testing.h"
#include "relay.h"
#include "store/store.h"
#include "token/token.h"
#include "zel/api.h"

namespace {

using bench::Get;

// The development credentials of tools/erpsim/seed.yaml and a device with its board.
constexpr char kSeed[] = R"(
auth:
  api_key: tazrin-dev
  api_secret: dGF6cmluLWRldi1lcnAtYXBpLXNlY3JldC0zMmJ5dGU
  totp_secret: ORQXU4TJNYWWIZLWFV2G65DQFVZWKZLE
stock:
  - {id: 1, serial: KVS2TMD05-23A1-00001, model: KVS2TMD05, parts: [PLB7-24A1-00001]}
  - {id: 2, serial: PLB7-24A1-00001, model: PLB7, status: 1}
)";
constexpr char kSerial[] = "KVS2TMD05-23A1-00001,PLB7-24A1-00001";

// A device's report archive: 200 played playbooks over ten stations, three in four in the
// current format and the rest in the earlier, script-checked one.
std::string ReportArchive() {
  std::vector<line::testing::ZipEntry> entries;
  const std::string current =
      "ident: sn\nstat: done\nresults: {sn: KVS2TMD05-23A1-00001}\nsteps:\n- steps:\n"
      "  - {kind: fab, mesg: 连接, exec: 'connect 192.0.2.1'}\n"
      "  - {kind: chk, mesg: 校验, exec: 'check_sn(\"KVS2TMD05-23A1-00001\")'}\n"
      "  - {kind: ask, choices: [{action: done, label: ok}]}\n";
  const std::string earlier =
      "ident: sn\nstat: done\nresults: {sn: KVS2TMD05-23A1-00001}\nsteps:\n"
      "- {type: fab, exec: 'connect 192.0.2.1', check: 'function(out){ return \"\" }'}\n"
      "- {type: ask, choices: [{action: done, label: ok}]}\n";
  for (int i = 0; i < 200; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "202401%02d_%02d%02d00.B%d.yaml", 1 + i / 24, i % 24,
                  i % 60, i % 10);
    entries.push_back({.name = name, .data = i % 4 == 3 ? earlier : current});
  }
  return line::testing::MakeZip(entries);
}

// The simulator and, in front of it, the service's record endpoints with a logged-in user.
struct Bench {
  bench::Upstream upstream;
  std::shared_ptr<http::Router> api_router = std::make_shared<http::Router>();
  std::unique_ptr<http::Server> api_server;
  std::string dir;
  std::unique_ptr<store::DB> db;
  ident::Deps ident;
  line::Deps line;
  std::string api_url, token, error;
  std::string session;  // an ERP session of the bench's own, for the direct calls
  std::string archive;  // the device's report archive

  Bench() {
    if (act::Error err = upstream.Start(kSeed)) {
      error = err.Text();
      return;
    }

    char tmpl[] = "/tmp/line-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      error = "mkdtemp failed";
      return;
    }
    dir = tmpl;
    if (act::Error err = store::DB::Open(dir + "/data.db", store::Options{}, &db)) {
      error = err.Text();
      return;
    }
    ident.db = db.get();
    ident.token_ttl = 3600;
    ident::User user;
    user.Login = "13900000002";
    user.Passwd = "$2a$10$unused.hash.for.the.bench.only.......................";
    user.Update(*db);
    token = ident::IssueToken(ident, user, ident::WallClock::now()).token;
    line.ident = &ident;
    for (const zel::APIPtr& api : line::records::Apis(line)) zel::Register(api, {api_router.get()});
    for (const zel::APIPtr& api : line::api::PlaybookApis(line)) {
      zel::Register(api, {api_router.get()});
    }
    api_server = std::make_unique<http::Server>(
        http::ServerOptions{.address = "127.0.0.1", .workers = 4}, api_router);
    if (act::Error err = api_server->Start()) {
      error = err.Text();
      return;
    }
    api_url = "http://127.0.0.1:" + std::to_string(api_server->port());

    // A session opened as the ERP client opens one.
    session = upstream.OpenSession();
    if (session.empty()) {
      error = "login failed";
      return;
    }
    // The device's reports filed with the ERP as the service files them.
    archive = ReportArchive();
    std::ofstream(dir + "/rpt.zip", std::ios::binary) << archive;
    httpc::HttpRequest up, filed;
    (void)httpc::MakeRequest("POST", upstream.url + "/api/upload?t=" + session,
                             {{"name", {"rpt.zip"}}, {"file", {archive}}}, &up);
    (void)httpc::MakeRequest(
        "POST", upstream.url + "/api/mfg/report",
        {{"t", {session}}, {"sn", {"KVS2TMD05-23A1-00001"}}, {"rpt", {"rpt.zip"}}}, &filed);
    if (httpc::ExecHttpRequest(up) || httpc::ExecZelRequest(filed)) error = "filing reports failed";
  }
};

Bench& TheBench() {
  static Bench* b = new Bench();  // servers live until the process ends
  // The database folder goes at exit.
  static const struct Cleanup {
    ~Cleanup() {
      if (!b->dir.empty()) std::filesystem::remove_all(b->dir);
    }
  } cleanup;
  return *b;
}

bool Relayed(const Bench& b) {
  return Get(b.api_url + "/api/verifysn", {{"serial", {kSerial}}, {"t", {b.token}}});
}

// The floor: the session check and the verification, made by the client itself.
bool Upstream(const Bench& b) {
  return Get(b.upstream.url + "/api/um/token/verify", {{"t", {b.session}}}) &&
         Get(b.upstream.url + "/api/verifysn", {{"serial", {kSerial}}, {"t", {b.session}}});
}

void BM_RelayedVerifySn(benchmark::State& state) {
  Bench& b = TheBench();
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  for (auto _ : state) {
    if (!Relayed(b)) return state.SkipWithError("relayed call failed");
  }
}
BENCHMARK(BM_RelayedVerifySn)->UseRealTime()->Repetitions(7)->DisplayAggregatesOnly(true);

void BM_TwoUpstreamRoundTrips(benchmark::State& state) {
  Bench& b = TheBench();
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  for (auto _ : state) {
    if (!Upstream(b)) return state.SkipWithError("upstream call failed");
  }
}
BENCHMARK(BM_TwoUpstreamRoundTrips)->UseRealTime()->Repetitions(7)->DisplayAggregatesOnly(true);

// Both in turns, so that a slow spell of the shared machine falls on both alike: the
// counters are the medians of the relayed call, of the two round trips and of the
// difference within each pair, in microseconds.
void BM_PairedOverhead(benchmark::State& state) {
  Bench& b = TheBench();
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  using Clock = std::chrono::steady_clock;
  auto time = [](auto call) {
    auto start = Clock::now();
    bool ok = call();
    return ok ? std::chrono::duration<double, std::micro>(Clock::now() - start).count() : -1.0;
  };
  std::vector<double> relayed, upstream, diff;
  for (auto _ : state) {
    // Alternate which goes first, so neither always finds the connections warmer.
    const bool relayed_first = relayed.size() % 2 == 0;
    double r = 0, u = 0;
    if (relayed_first) r = time([&] { return Relayed(b); });
    u = time([&] { return Upstream(b); });
    if (!relayed_first) r = time([&] { return Relayed(b); });
    if (r < 0 || u < 0) return state.SkipWithError("call failed");
    relayed.push_back(r);
    upstream.push_back(u);
    diff.push_back(r - u);
  }
  auto median = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  state.counters["relayed_us"] = median(relayed);
  state.counters["upstream_us"] = median(upstream);
  state.counters["overhead_us"] = median(diff);
}
BENCHMARK(BM_PairedOverhead)->UseRealTime()->MinTime(3);

// The flow check of a device with 200 reports: the archive fetched from the ERP into a
// temporary file and every report read.
void BM_FlowCheck200Reports(benchmark::State& state) {
  Bench& b = TheBench();
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  for (auto _ : state) {
    if (!Get(b.api_url + "/api/flowchk", {{"serial", {"KVS2TMD05-23A1-00001"}},
                                          {"stations", {"B0,B1,B2,B3,B4||B9"}},
                                          {"t", {b.token}}})) {
      return state.SkipWithError("flow check failed");
    }
  }
}
BENCHMARK(BM_FlowCheck200Reports)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->DisplayAggregatesOnly(true);

// The reading alone: the same archive from a local file, each report loaded.
void BM_ReadProgress200Reports(benchmark::State& state) {
  Bench& b = TheBench();
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  for (auto _ : state) {
    act::Fd fd(open((b.dir + "/rpt.zip").c_str(), O_RDONLY));
    line::reports::Progress progress;
    if (line::reports::ReadProgress(fd.get(), &progress) || progress.size() != 10) {
      return state.SkipWithError("reading the archive failed");
    }
  }
}
BENCHMARK(BM_ReadProgress200Reports)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->DisplayAggregatesOnly(true);

// What the access check adds inside the service: the token opened, its user read.
void BM_TokenCheck(benchmark::State& state) {
  Bench& b = TheBench();
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  for (auto _ : state) {
    ident::User user;
    if (ident::checkToken(b.ident, b.token, ident::Role(), &user)) {
      return state.SkipWithError("token refused");
    }
    benchmark::DoNotOptimize(user);
  }
}
BENCHMARK(BM_TokenCheck)->Repetitions(7)->DisplayAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
