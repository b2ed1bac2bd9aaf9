// The firmware proxy: GET and HEAD /api/fw, GET /api/fw/version and GET /api/fullvers relay
// to the firmware release service (`frs_addr`) and the full-version-list service
// (`ccs_addr`). Handler bodies are callable without HTTP; the pure parts are exposed for
// their tests.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "act/error.h"
#include "line/line.h"
#include "zel/handler.h"

namespace http {
class ResponseWriter;
}

namespace line::api {

// What the `ver` parameter of GET /api/fw asks the firmware release service for: split at
// "_", one piece is the version of model "DEFAULT", two are model and version, three model,
// `fm` and version, more are nothing at all. The version text is sent as "%d.%d.%d" of
// factory::ParseVersion.
struct FirmwareTarget {
  std::string model;
  std::string fm;
  std::string ver;
};
FirmwareTarget SplitFirmwareVersion(std::string_view ver);

// Reads the answer of the full-version-list service, {"code", "data": [{"full_ver",
// "artifacts": [{"type", "ver"}]}], "mesg"}, strictly. `data` gets one object per entry in
// the upstream's order: "full" = full_ver, then each artifact's type as key with its version
// (a later artifact of a type overwrites an earlier one). An error when the answer is not of
// that shape.
act::Error ReadFullVersions(std::string_view body, int* code, std::string* mesg,
                            nlohmann::json* data);

// GET /api/fw streams the firmware to `w` itself; a failure raises (a response already
// begun is then cut, never completed).
zel::ActionResult GetFirmware(const Deps& deps, zel::Args& args, http::ResponseWriter& w);
// HEAD /api/fw: the master key number of a bound board in X-MasterKey.
zel::ActionResult HeadFirmware(const Deps& deps, zel::Args& args, http::ResponseWriter& w);
// GET /api/fw/version
zel::ActionResult GetFirmwareVersions(const Deps& deps, zel::Args& args);
// GET /api/fullvers
zel::ActionResult GetFullVersions(const Deps& deps, zel::Args& args);

}  // namespace line::api
