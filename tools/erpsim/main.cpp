// erpsim: the development ERP simulator.
//
//   erpsim -seed seed.yaml [-port N] [-session-ttl 30m]
//
// Listens on 127.0.0.1 only; port 0 (the default) picks a free port. When ready it prints
// "erpsim listening on 127.0.0.1:<port>" on one line, then one line per call. SIGINT or
// SIGTERM stops it cleanly.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "erpsim/sim.h"
#include "http/router.h"
#include "http/server.h"
#include "zel/reply.h"

namespace {

// Returns the exit status for main to pass on. An empty problem, as for -h, prints the usage text
// alone, still with status 2.
int Usage(const std::string& problem) {
  if (!problem.empty()) std::cerr << "erpsim: " << problem << "\n";
  std::cerr
      << "usage: erpsim -seed FILE [-port N] [-session-ttl DURATION]\n"
         "  -seed FILE             YAML seed: auth secrets, plans, stock, jigs, playbooks, faults\n"
         "  -port N                port on 127.0.0.1 (default 0: a free port)\n"
         "  -session-ttl DURATION  session lifetime such as 30m, 90s, 1h (default: seed, else "
         "30m)\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string seed_path;
  long port = 0;
  std::string ttl_text;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // One of two leading dashes is dropped, so --port and -port both compare as "-port" below.
    if (arg.starts_with("--")) arg.erase(0, 1);
    if (arg == "-h" || arg == "-help") return Usage("");
    // Each flag except help takes a value. This is checked before the flag is recognised, so an
    // unknown flag in last place is reported as missing its value.
    if (i + 1 >= argc) return Usage("missing value for " + arg);
    std::string value = argv[++i];
    if (arg == "-seed") {
      seed_path = value;
    } else if (arg == "-port") {
      char* end = nullptr;
      port = std::strtol(value.c_str(), &end, 10);
      // strtol stops at the first character it cannot use, so "80x" leaves `*end` at 'x'. The
      // range check keeps the later cast to uint16_t from changing the number.
      if (value.empty() || *end != '\0' || port < 0 || port > 65535) {
        return Usage("invalid port " + value);
      }
    } else if (arg == "-session-ttl") {
      ttl_text = value;
    } else {
      return Usage("unknown flag " + arg);
    }
  }
  if (seed_path.empty()) return Usage("-seed is required");

  erpsim::Seed seed;
  if (act::Error err = erpsim::LoadSeed(seed_path, &seed)) {
    std::cerr << "erpsim: " << err.Text() << "\n";
    return 1;
  }
  if (!ttl_text.empty()) {
    std::chrono::milliseconds ttl;
    if (act::Error err = erpsim::ParseDuration(ttl_text, &ttl); err || ttl.count() <= 0) {
      return Usage("invalid -session-ttl " + ttl_text);
    }
    // Sessions are kept in whole seconds and the cast truncates: 1500 ms becomes 1 s.
    seed.session_ttl = std::chrono::duration_cast<std::chrono::seconds>(ttl);
  }

  // Signals are taken by sigwait below; every thread started from here on inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // Shared by the log function, which handlers call, and by the prints below, so that lines do not
  // mix. The lambda holds its own reference to it.
  auto out_mu = std::make_shared<std::mutex>();
  erpsim::Options options;
  options.log = [out_mu](const std::string& line) {
    std::lock_guard lock(*out_mu);
    std::cout << line << std::endl;
  };
  // Envelopes say who answered, as the ERP's own do.
  zel::FixedReplyFields(nlohmann::json{{"service", "erpsim"}, {"environ", "development"}});
  // Declared before the router and the server, so it is destroyed after them: the mounted handlers
  // keep a pointer to it.
  erpsim::Simulator sim(std::move(seed), options);
  auto router = std::make_shared<http::Router>();
  sim.Mount(*router);

  http::Server server(http::ServerOptions{.address = "127.0.0.1",
                                          .port = static_cast<std::uint16_t>(port),
                                          .workers = 16,
                                          .io_threads = 2,
                                          .shutdown_timeout = std::chrono::seconds(5)},
                      router);
  if (act::Error err = server.Start()) {
    std::cerr << "erpsim: " << err.Text() << "\n";
    return 1;
  }
  {
    // Printed only once Start has succeeded. The port comes from the server, since port 0 leaves
    // the choice open until then, and std::endl flushes the line for a reader on a pipe.
    std::lock_guard lock(*out_mu);
    std::cout << "erpsim listening on 127.0.0.1:" << server.port() << std::endl;
  }
  int sig = 0;
  sigwait(&stop_signals, &sig);
  server.Stop();
  {
    std::lock_guard lock(*out_mu);
    std::cout << "erpsim stopped (" << (sig == SIGINT ? "SIGINT" : "SIGTERM") << ")" << std::endl;
  }
  return 0;
}
