// What the relay benchmarks (erp_bench, line_bench) share: the ERP simulator served in this
// process with the ERP client logged in to it, a session of the bench's own for the direct
// calls, and one checked GET.
#pragma once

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

namespace bench {

struct Upstream {
  erpsim::Seed seed;
  std::optional<erpsim::Simulator> sim;
  std::shared_ptr<http::Router> router = std::make_shared<http::Router>();
  std::unique_ptr<http::Server> server;
  std::string url;

  // Serves the simulator seeded with `seed_yaml` and points the ERP client at it.
  act::Error Start(const char* seed_yaml) {
    if (act::Error err = erpsim::ParseSeed(seed_yaml, &seed)) return err;
    sim.emplace(seed, erpsim::Options{});
    sim->Mount(*router);
    // Pools sized to the machine's cores, as the HTTP figures advise.
    server = std::make_unique<http::Server>(
        http::ServerOptions{.address = "127.0.0.1", .workers = 4}, router);
    if (act::Error err = server->Start()) return err;
    url = "http://127.0.0.1:" + std::to_string(server->port());
    return erp::Init({url, seed.api_key, seed.api_secret, seed.totp_secret});
  }

  // A session opened as the ERP client opens one; "" when the login fails.
  std::string OpenSession() const {
    httpc::HttpRequest login;
    std::string sealed, session;
    (void)httpc::MakeRequest("POST", url + "/api/um/login",
                             {{"realm", {"erp"}}, {"apikey", {seed.api_key}}}, &login);
    if (httpc::ExecZelRequest(login, [&](const nlohmann::json& d) { sealed = d["token"]; }) ||
        erp::StaticAuth{seed.api_key, seed.api_secret, seed.totp_secret}.Decode(sealed, &session)) {
      return "";
    }
    return session;
  }
};

// One GET whose envelope must say 200.
inline bool Get(const std::string& url, const httpc::Form& form) {
  httpc::HttpRequest req;
  if (httpc::MakeRequest("GET", url, form, &req)) return false;
  return !httpc::ExecZelRequest(req);
}

}  // namespace bench
