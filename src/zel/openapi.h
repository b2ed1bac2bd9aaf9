// The OpenAPI 3.1 document of the registered endpoints, made from the catalogue's
// descriptions, and the endpoint that serves it.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "zel/api.h"

namespace zel {

class Localizer;
class NetRange;

// One path item per registered endpoint with a visible handler ("{name...}" written "{name}",
// a final "/?" left out), one operation per standard verb: its help, tags, parameters (in the
// path or the query, with their types, defaults, required flags, help and rules) and declared
// replies. JSON replies are HTTP 200 envelopes whose outcome is in "code", so their specimens
// are examples of the 200 response; raw specimens are responses under their own code.
nlohmann::json OpenApiDocument(const std::string& title, const std::string& version,
                               const Localizer* localizer);

// The endpoint (not yet registered) answering GET with the document as raw JSON, callable
// from `range` (everybody when null).
APIPtr OpenApiDoc(std::string path, std::shared_ptr<const NetRange> range);

}  // namespace zel
