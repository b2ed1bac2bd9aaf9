// Matching speed of compiled wildcard patterns, as the API call log uses them on every request.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iostream>

#include "wild/wild.h"

namespace {

// Hands back a ready matcher or ends the whole run: there is no benchmark::State here to skip
// with, and timing a pattern that failed to compile would mean nothing.
wild::Matcher MustCompile(std::string_view pattern, bool fold = false) {
  auto [m, err] = fold ? wild::Compile(pattern, wild::CaseInsensitive) : wild::Compile(pattern);
  if (err) {
    std::cerr << "compile " << pattern << ": " << err.Text() << '\n';
    std::abort();
  }
  return m;
}

void BM_MatchesApiPrefix(benchmark::State& state) {
  const wild::Matcher m = MustCompile("/api/*");
  const std::string path = "/api/verify/efuse";
  for (auto _ : state) benchmark::DoNotOptimize(m.Matches(path));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MatchesApiPrefix);

// The path leaves the pattern at its second character ('d' against 'a'), so a mismatch can be
// known almost at once.
void BM_MatchesApiPrefixMiss(benchmark::State& state) {
  const wild::Matcher m = MustCompile("/api/*");
  const std::string path = "/dl/firmware/image.bin";
  for (auto _ : state) benchmark::DoNotOptimize(m.Matches(path));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MatchesApiPrefixMiss);

// Pattern and text differ in case, so a match depends on folding. The leading star means the
// literal must be searched for: "bot" first occurs at offset 31.
void BM_MatchesUserAgentFolded(benchmark::State& state) {
  const wild::Matcher m = MustCompile("*BOT*", true);
  const std::string ua = "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)";
  for (auto _ : state) benchmark::DoNotOptimize(m.Matches(ua));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MatchesUserAgentFolded);

// Calls Match, not Matches, so the cost of building its result counts too. After "/api/" the path
// has a single slash, so the stars can only take "verify" and "efuse".
void BM_MatchWithCaptures(benchmark::State& state) {
  const wild::Matcher m = MustCompile("/api/*/*");
  const std::string path = "/api/verify/efuse";
  for (auto _ : state) benchmark::DoNotOptimize(m.Match(path));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MatchWithCaptures);

// Many threads on one shared matcher, as request threads use it.
void BM_MatchesApiPrefixShared(benchmark::State& state) {
  // Static, so the first thread to arrive compiles it while the other waits; both then match on
  // one const object, and compiling stays outside the timed loop.
  static const wild::Matcher m = MustCompile("/api/*");
  const std::string path = "/api/verify/efuse";
  for (auto _ : state) benchmark::DoNotOptimize(m.Matches(path));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MatchesApiPrefixShared)->Threads(2);

}  // namespace

BENCHMARK_MAIN();
