// The configuration: the shared settings record `Config`, the service record `config` that
// embeds it, the station table, and how a YAML file becomes them. Read-only after start.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "act/error.h"
#include "act/strings.h"
#include "kesh/kesh.h"
#include "mirt/dsn.h"

namespace tazrin {

// The service's description, written into every reply.
struct ServiceDesc {
  std::string name;
  std::string address;
  std::string version;
  std::string environ;
};

// Settings of the chunked upload service.
struct UploadConfig {
  std::string queue;
  std::string store;
  std::int64_t limit = 0;
  std::int64_t chunk = 0;
  int conns = 0;
  bool cors = false;
  bool isolated = false;
  bool check = false;
  bool verify = false;
};

struct ApiLogFilter {
  std::string subj;
  std::string expr;
  double rate = 0;
  bool fold = false;
};

// Settings of the API call log; `logger` empty switches it off.
struct ApiLogConfig {
  std::string logger;
  std::vector<ApiLogFilter> filter;
};

// The shared settings. Fields marked "path" are resolved against the configuration file's
// folder.
struct Config {
  int port = 0;
  int http_port = 0;
  std::string tls_cert;    // path
  std::string tls_pkey;    // path
  std::string gui_path;    // path
  std::string token_seed;  // secret
  // The installation secret (32 random bytes) that keys are derived from when no seed is
  // configured; made on first start. Path.
  std::string secret_file;
  std::vector<std::string> cors;
  ServiceDesc service;
  std::optional<kesh::LogConfig> logging;  // Path is a path setting
  std::optional<UploadConfig> upload;      // queue and store are path settings
  std::optional<ApiLogConfig> api_log;
  std::optional<mirt::DSN> dsn;

  std::string source;  // the configuration file, absolute
};

// ERP settings as the file gives them.
struct ErpConfig {
  std::string addr;
  std::string api_key;
  std::string api_secret;   // secret
  std::string totp_secret;  // secret
};

// The service record.
struct config : Config {
  std::string database;     // path
  std::string station_cfg;  // path
  std::string frs_addr;
  std::string ccs_addr;
  ErpConfig erp;
  std::string otp_issuer;
  std::string report_dir;  // path; "report" when empty
  std::string backup_dir;  // path; "backup" when empty: the hourly archives
  // Bounds of one uploaded report's extraction: bytes written and entries.
  std::int64_t report_limit = 0;
  std::int64_t report_entries = 0;
  std::int64_t token_ttl = 0;
};

struct Station {
  std::string ident;
  std::string memo;
  std::string type;
  std::vector<std::string> models;
};
using StationTable = std::map<std::string, Station>;

// The presets of the service record, before a file is read.
config Defaults();

// Decodes `yaml` over `*target` (the first decoding: the service's own keys and a nested
// mapping `config` for the shared ones), then decodes it again into a fresh `Config` and
// carries the shared keys set at the top level over (they win over the nested ones).
// Unknown keys are ignored; a value of the wrong kind is an error naming its line.
act::Error DecodeConfig(const std::string& yaml, config* target);

// LoadConfig's remaining steps on a decoded record: the built-in `cors` list, the
// `logging` preset, the path resolution against the folder of `source` (made absolute
// here). Nothing is opened.
void Settle(const std::string& source, config* target);

// `p` resolved against `dir`: empty stays empty, absolute stays, else the cleaned join.
std::string AbsPath(const std::string& dir, const std::string& p);

// The built-in origin domains used when `cors` is empty.
const std::vector<std::string>& DefaultCorsDomains();

// The station file's one YAML document; a file without a document is the error "EOF".
act::Error DecodeStations(const std::string& yaml, StationTable* out);

// Reads a whole file; the error keeps errno for act::IsNotExist.
using act::ReadFile;

}  // namespace tazrin
