// The line endpoints' declarations, each with its handlers bound to the deps.
#pragma once

#include <vector>

#include "line/line.h"
#include "zel/api.h"

namespace line::api {

// The record endpoints relayed to the ERP.
void RegisterRecords(const Deps& deps);
// The jigs' playbooks, test reports, flow check and station fit; registered, or (for
// benchmarks) given.
void RegisterPlaybooks(const Deps& deps);
std::vector<zel::APIPtr> PlaybookApis(const Deps& deps);
// The firmware proxy.
void RegisterFirmware(const Deps& deps);

}  // namespace line::api
