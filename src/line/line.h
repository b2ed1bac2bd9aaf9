// The production-line endpoints: the line records relayed to the ERP (/api/assemble,
// /api/verifysn, /api/next/sn, ...), the jigs' playbooks and test reports (/api/playbook,
// /api/stock/report, /api/flowchk, ...) and the firmware proxy (/api/fw, /api/fw/version,
// /api/fullvers).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "ident/ident.h"
#include "keystore/keystore.h"
#include "line/archive.h"

namespace line {

// What the line endpoints work on, given by the program. Read-only while serving; must
// outlive every registration made with it.
struct Deps {
  const ident::Deps* ident = nullptr;        // the token check of the record endpoints
  const keystore::Deps* keystore = nullptr;  // board binding and CPU keys of /api/fw
  std::string frs_addr;                      // firmware release service, base URL
  std::string ccs_addr;                      // full-version-list service, base URL
  // The firmware key material of a download without a serial: a secret (never logged).
  std::string default_fw_key;
  // Test reports: the folder uploads are extracted under and the bounds of one extraction;
  // the upload store holding the archives, with a sub-folder per token when isolated.
  std::string report_dir;
  UnzipLimits report_limits;
  std::string upload_store;
  bool upload_isolated = false;
  // The hardware models each station handles, by station name; an empty list takes any.
  std::map<std::string, std::vector<std::string>> station_models;
};

// The `key` sent with a firmware download that names no device: lower-case hex
// HMAC-SHA-256 of the installation secret. Its `batch` is "default".
std::string DefaultFirmwareKey(std::string_view secret);

// Registers the line endpoints on the process-wide router.
void RegisterApi(const Deps& deps);

}  // namespace line
