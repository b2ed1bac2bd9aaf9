// Playbook loading and playing speed: the service loads every playbook it hands out and every
// one that comes back in a report; a jig plays hundreds of steps per device.
#include <benchmark/benchmark.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "act/act.h"
#include "mfg/playbook.h"

namespace {

// A document of `n` steps shaped like a station's procedure: commands with keys, asks with
// inputs and choices, checks with rules, and one loop group of five iterations.
std::string Document(int n) {
  std::string doc = "ident: device_sn\nstation: B0\nport: 6060\nmodel: KVS2TMD05\nsteps:\n";
  doc +=
      "- loop: [{f: '470'}, {f: '480'}, {f: '490'}, {f: '500'}, {f: '510'}]\n"
      "  steps:\n"
      "  - {kind: fab, mesg: '测试频点${f}', exec: 'measure rssiA ${f}', wait: '10', keys: "
      "['rssi_${f}', 'snr_${f}']}\n"
      "  - kind: chk\n"
      "    mesg: '检查频点${f}'\n"
      "    exec: '${snr_${f}}<19? \"-1\": (between(\"${rssi_${f}}\",\"-80\",\"-20\")!=\"\"? "
      "\"-2\":\"\")'\n"
      "    rules:\n"
      "    - {match: '^-1$', mesg: '频点${f}的SNR必须大于等于19', flows: [{tag: '-1'}]}\n"
      "    - {match: '^-2$', mesg: '频点${f}的RSSI超出范围', flows: [{tag: '-1'}]}\n";
  doc += "- steps:\n";
  for (int i = 10; i < n - 1; ++i) {
    switch (i % 4) {
      case 0:
        doc += "  - {kind: fab, mesg: 步骤" + std::to_string(i) + ", exec: 'cmd" +
               std::to_string(i) + " ${device_sn}', wait: '5', keys: [out" + std::to_string(i) +
               "]}\n";
        break;
      case 1:
        doc += "  - {kind: jig, mesg: 步骤" + std::to_string(i) +
               ", exec: 'reg_sn ${device_sn}', wait: '20'}\n";
        break;
      case 2:
        doc += "  - {kind: ask, mesg: 请输入, inputs: [{key: in" + std::to_string(i) +
               ", hint: 输入}], choices: [{action: next, label: 下一步}, {action: abort, label: "
               "放弃}]}\n";
        break;
      default:
        doc += "  - {kind: chk, tag: t" + std::to_string(i) + ", exec: 'chkint(\"${in" +
               std::to_string(i - 1) +
               "}\")', rules: [{match: '^false$', mesg: 格式不正确, flows: [{tag: '-1'}]}]}\n";
    }
  }
  doc += "  - {kind: ask, mesg: 提交, choices: [{action: done, label: 确认提交}]}\n";
  return doc;
}

void BM_Load500Steps(benchmark::State& state) {
  act::SetLogWriter(nullptr);
  const std::string doc = Document(500);
  for (auto _ : state) {
    mfg::Playbook pb;
    act::Error err = pb.Load(doc);
    if (err || pb.StepCount() != 500) {
      state.SkipWithError(err ? err.Text().c_str() : "wrong step count");
      break;
    }
    benchmark::DoNotOptimize(pb);
  }
  state.SetItemsProcessed(state.iterations() * 500);
  state.SetLabel(std::to_string(doc.size()) + " bytes");
}
BENCHMARK(BM_Load500Steps)->Unit(benchmark::kMillisecond);

// The same document written back: what the service does before it hands a playbook out.
void BM_Write500Steps(benchmark::State& state) {
  mfg::Playbook pb;
  if (pb.Load(Document(500))) {
    state.SkipWithError("load failed");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(pb.ToYaml());
  state.SetItemsProcessed(state.iterations() * 500);
}
BENCHMARK(BM_Write500Steps)->Unit(benchmark::kMillisecond);

// Plays 10 000 check steps from a new run to the last step: each check substitutes results,
// evaluates in the document's interpreter and adds a history record.
void PlayChecks(benchmark::State& state, const std::string& check, const mfg::Dict& results) {
  act::SetLogWriter(nullptr);
  constexpr int kChecks = 10000;
  std::string doc = "model: M1\nresults:\n";
  for (const auto& [k, v] : results) doc += "  " + k + ": '" + v + "'\n";
  doc += "steps:\n- loop: [";
  for (int i = 0; i < kChecks; ++i) doc += i ? ", {}" : "{}";
  doc += "]\n  steps: [{kind: chk, exec: " + nlohmann::json(check).dump() + "}]\n";
  doc += "- steps: [{kind: ask, choices: [{action: done, label: ok}]}]\n";
  mfg::Playbook loaded;
  if (act::Error err = loaded.Load(doc)) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  auto envs = std::make_shared<mfg::Envs>();
  envs->SetFunc("between", [](std::vector<nlohmann::json>& a) {
    double v = std::stod(a.at(0).get<std::string>());
    return nlohmann::json(v >= std::stod(a.at(1).get<std::string>()) &&
                                  v <= std::stod(a.at(2).get<std::string>())
                              ? ""
                              : "false");
  });
  loaded.WithEnvs(envs);
  for (auto _ : state) {
    state.PauseTiming();
    mfg::Playbook pb = loaded;  // a fresh document, with an interpreter of its own
    state.ResumeTiming();
    mfg::Step step;
    act::Error err = pb.Play(false, "", {}, &step);
    for (int i = 0; i < kChecks && !err; ++i) err = pb.Play(true, "", {}, &step);
    if (err || pb.wip != kChecks || step.kind != "ask") {
      state.SkipWithError(err ? err.Text().c_str() : "did not reach the end");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kChecks);
}

void BM_Play10000Checks(benchmark::State& state) {
  PlayChecks(state, R"("${v}" == "ok" ? "" : "bad")", {{"v", "ok"}});
}
BENCHMARK(BM_Play10000Checks)->Unit(benchmark::kMillisecond);

// The catalogue's RSSI check: numbers outside quotes and one native call per check.
void BM_Play10000RssiChecks(benchmark::State& state) {
  PlayChecks(state, R"(${snr}<19? "-1": (between("${rssi}","-80","-20")!=""? "-2":""))",
             {{"snr", "25"}, {"rssi", "-52"}});
}
BENCHMARK(BM_Play10000RssiChecks)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
