// A load target for the API framework: one version-like endpoint served through the whole
// dispatcher (router, API, handler chain, reply envelope with the fixed fields) on the HTTP
// server, as the service answers it. run.sh drives it with wrk next to reference servers.
//
//   bench_server PORT [--workers=N] [--io-threads=N]
//
// Listens on 127.0.0.1:PORT (0 picks a free port), prints one line when ready and serves
// until SIGINT or SIGTERM, then stops cleanly.
#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "../version_api.h"
#include "http/router.h"
#include "http/server.h"

namespace {

constexpr const char* kUsage = "usage: bench_server PORT [--workers=N] [--io-threads=N]\n";

// Parses a whole decimal number within [min, max].
bool ParseNumber(std::string_view text, unsigned long min, unsigned long max, unsigned long* out) {
  unsigned long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < min || v > max) return false;
  *out = v;
  return true;
}

bool ParseFlags(int argc, char** argv, http::ServerOptions* opts) {
  if (argc < 2) return false;
  unsigned long n = 0;
  if (!ParseNumber(argv[1], 0, 65535, &n)) return false;
  opts->port = static_cast<std::uint16_t>(n);
  for (int i = 2; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--workers=")) {
      if (!ParseNumber(arg.substr(10), 1, 4096, &n)) return false;
      opts->workers = n;
    } else if (arg.starts_with("--io-threads=")) {
      if (!ParseNumber(arg.substr(13), 0, 64, &n)) return false;
      opts->io_threads = n;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  http::ServerOptions opts{.address = "127.0.0.1", .workers = 64};
  if (!ParseFlags(argc, argv, &opts)) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  // Every thread started from here on inherits the mask, so the signals wait for sigwait.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto router = std::make_shared<http::Router>();
  bench::RegisterVersionApi(router.get());

  http::Server server(opts, router);
  if (act::Error err = server.Start()) {
    std::fprintf(stderr, "bench_server: %s\n", err.Text().c_str());
    return 1;
  }
  std::printf("bench_server: ready on 127.0.0.1:%u (workers %zu)\n", unsigned{server.port()},
              opts.workers);
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop_signals, &sig);
  server.Stop();
  std::printf("bench_server: stopped on signal %d\n", sig);
  return 0;
}
