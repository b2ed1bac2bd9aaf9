// The version-like endpoint the framework benchmarks serve (http/bench_server, apilog_bench):
// its data built per request, as a real handler builds them, and declared as the service
// declares its own, non-blocking, since it only computes. With the fixed reply fields the
// service sets.
#pragma once

#include <nlohmann/json.hpp>

#include "http/router.h"
#include "zel/api.h"

namespace bench {

inline void RegisterVersionApi(http::Router* router) {
  zel::FixedReplyFields({{"service", "tazrin"}, {"version", "V1.abc"}});
  zel::Action version = [](zel::Args&, http::ResponseWriter&, http::Request&) {
    return zel::ActionResult(
        zel::Reply(200).WithData(nlohmann::json{{"core", "V1.abc"}, {"gui", ""}}));
  };
  zel::Register(zel::New("/api/version")
                    ->WithHandlers(zel::Handler("GET").WithActions({version}))
                    ->NonBlocking(),
                {router});
}

}  // namespace bench
