// What start-up leaves behind for the endpoints and background tasks: the settings, the
// station table, the database and the loggers. Written only before serving starts.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kesh/kesh.h"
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
};

// The process's runtime; valid after Load.
Runtime& Rt();

}  // namespace tazrin
