// What start-up leaves behind for the endpoints and background tasks: the settings, the
// station table, the database, the loggers and what each domain library was given. Written
// only before serving starts.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ident/ident.h"
#include "kesh/kesh.h"
#include "keystore/keystore.h"
#include "line/line.h"
#include "mirt/db.h"
#include "store/store.h"
#include "tazrin/conf.h"

namespace tazrin {

// What start-up leaves behind, read-only while serving. One per process.
struct Runtime {
  config cfg;
  StationTable stations;
  std::unique_ptr<store::DB> db;
  std::optional<mirt::DB> mysql;
  std::string gui_version;  // of a console folder loaded from disk
  kesh::Logger log;
  kesh::Logger dbg;
  std::shared_ptr<kesh::Writer> log_writer;  // where the error-flow diagnostics go
  // The installation secret (32 bytes) that keys at rest are derived from.
  std::string secret;
  // The domain libraries' dependencies, made from the above when the service starts.
  ident::Deps ident;
  keystore::Deps keystore;
  line::Deps line;
};

// The process's runtime; valid after Load.
Runtime& Rt();

}  // namespace tazrin
