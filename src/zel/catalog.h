// The API catalogue: descriptions of every registered endpoint and method, and the endpoint
// that serves them.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "zel/api.h"

namespace zel {

class Localizer;
class NetRange;

// The descriptions ("ApiSpec" objects) of one endpoint's visible handlers, in no fixed order.
std::vector<nlohmann::json> Spec(const API& api, const Localizer* localizer);

// The descriptions of the endpoint registered exactly under `endpoint`, or else of every
// endpoint whose path begins with it; only `method` when it is not empty; sorted by endpoint,
// then method.
std::vector<nlohmann::json> Specs(const std::string& endpoint, const std::string& method,
                                  const Localizer* localizer);

// The catalogue endpoint (not yet registered), callable from `range` (everybody when null).
APIPtr ListAPIs(std::string path, std::shared_ptr<const NetRange> range);

}  // namespace zel
