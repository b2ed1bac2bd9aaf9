// Loading played script-checked playbooks: the flow check reads every report of a device,
// loading each played document in turn (a fresh interpreter each, its checks compiled).
#include <benchmark/benchmark.h>

#include <string>

#include "act/act.h"
#include "fab/playbook.h"

namespace {

// A played document of `n` steps as a report brings it back: commands with keys and
// checks, asks with inputs, a "jmp" step, status "done", one history record per command and
// the results it collected.
std::string PlayedDocument(int n) {
  std::string doc =
      "memo: 射频测试\nident: device_sn\nstation: B0\nparts: [rf, mcu]\ncast: 1a2b3c4d\n"
      "steps:\n"
      "- type: ask\n  mesg: 扫码\n  inputs: [{key: device_sn, hint: 扫码输入序列号}]\n"
      "  choices: [{action: next, label: 下一步}, {action: abort, label: 放弃}]\n"
      "  check: \"function(){ var r = check_sn(get_result('device_sn'), true); "
      "return r.ok ? '' : r.val }\"\n"
      "- type: jmp\n  rules: [{key: mode, match: '^fast$', tag: t8}]\n";
  std::string history, results = "  device_sn: KVS2TMD05-23A1-00001\n  mode: full\n";
  for (int i = 2; i < n - 1; ++i) {
    const std::string k = std::to_string(i);
    if (i % 3 == 2) {
      doc += "- {type: ask, mesg: 输入" + k + ", inputs: [{key: in" + k +
             "}], choices: [{action: next, label: 下一步}]}\n";
      results += "  in" + k + ": '" + k + "'\n";
    } else {
      doc += "- type: " + std::string(i % 3 == 0 ? "fab" : "jig") + "\n  tag: t" + k +
             "\n  mesg: 步骤" + k + "\n  exec: 'measure" + k + " ${device_sn}'\n  wait: '10'\n" +
             "  keys: [rssi" + k + ", snr" + k + "]\n" +
             "  check: \"function(){ var v = Number(get_result('rssi" + k +
             "')); return v >= -80 && v <= -20 ? '' : 'RSSI超出范围' }\"\n";
      history += "- {time: '2026-12-16 00:00:00', type: fab, exec: 'measure" + k +
                 " KVS2TMD05-23A1-00001', stat: OK}\n";
      results += "  rssi" + k + ": '-52'\n  snr" + k + ": '24'\n";
    }
  }
  doc += "- {type: ask, mesg: 提交, choices: [{action: done, label: 确认提交}]}\n";
  doc += "wip: " + std::to_string(n - 1) + "\nstat: done\nhistory:\n" + history + "results:\n" +
         results + "updated: '2026-12-16 00:05:00'\n";
  return doc;
}

void BM_Load1000PlayedDocuments(benchmark::State& state) {
  act::SetLogWriter(nullptr);
  const std::string doc = PlayedDocument(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) {
      fab::Playbook pb;
      act::Error err = pb.Load(doc);
      if (err || pb.stat != "done") {
        state.SkipWithError(err ? err.Text().c_str() : "not done");
        return;
      }
      benchmark::DoNotOptimize(pb.stat);
    }
  }
  state.SetItemsProcessed(state.iterations() * 1000);
  state.counters["bytes"] = static_cast<double>(doc.size());
}
BENCHMARK(BM_Load1000PlayedDocuments)->Arg(3)->Arg(30)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
