// Log writer figures: records per second into rotated files from 1 to 8 threads, and the cost
// of turning a record into text.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "kesh/kesh.h"

namespace {

std::string bench_dir;                        // set up once per benchmark run
std::shared_ptr<kesh::RotatedHandler> files;  // the process-wide handler while running

void SetUpFiles(const benchmark::State&) {
  char tmpl[] = "/tmp/kesh_bench_XXXXXX";
  bench_dir = mkdtemp(tmpl);
  // The default split (10 MiB) and a small keep: rotation and compression run as in service.
  files = kesh::RotatedHandler::New(bench_dir, 0, 3);
  kesh::SetHandler(files);
}

void TearDownFiles(const benchmark::State&) {
  kesh::SetHandler(nullptr);
  files->Close();
  files.reset();
  std::filesystem::remove_all(bench_dir);
}

// A typical record: a message with a placeholder and three attributes left in the record.
void BM_RotatedFileLog(benchmark::State& state) {
  kesh::Logger log = kesh::NewLogger(kesh::WithBasename("bench"));
  std::int64_t n = 0;
  for (auto _ : state) {
    log("user {{who}} logged in", "who", "ann", "station", "S-12", "n", ++n, "elapsed", 0.25);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RotatedFileLog)
    ->Setup(SetUpFiles)
    ->Teardown(TearDownFiles)
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->Threads(8)
    ->UseRealTime();

// The floor: one write(2) of a record-sized line per record, nothing else.
void BM_BareWrite(benchmark::State& state) {
  char tmpl[] = "/tmp/kesh_bench_XXXXXX";
  std::string dir = mkdtemp(tmpl);
  int fd = ::open((dir + "/log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  const std::string line =
      "- 20240315_143005.123+0800: user ann logged in\n  elapsed: 0.25\n  n: 123456\n"
      "  station: S-12\n";
  for (auto _ : state) {
    if (::write(fd, line.data(), line.size()) < 0) state.SkipWithError("write failed");
  }
  ::close(fd);
  std::filesystem::remove_all(dir);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareWrite)->UseRealTime();

void BM_RecordText(benchmark::State& state) {
  kesh::LogItem item{std::chrono::system_clock::now(), "user ann logged in", {}};
  item.Attr.emplace("station", std::string("S-12"));
  item.Attr.emplace("n", std::string("12345"));
  item.Attr.emplace("elapsed", std::string("0.25"));
  std::string out;
  for (auto _ : state) {
    out.clear();
    item.AppendTo(&out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordText);

}  // namespace

BENCHMARK_MAIN();
