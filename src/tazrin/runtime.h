// What start-up leaves behind for the endpoints and background tasks: the settings, the
// station table, the database and the loggers. Written only before serving starts.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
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
  // The installation secret (32 bytes) that keys at rest are derived from.
  std::string secret;
};

// The process's runtime; valid after Load.
Runtime& Rt();

// Waits `d` or until a stop is requested; false when it is (the task should end).
bool SleepFor(std::stop_token stop, std::chrono::steady_clock::duration d);

}  // namespace tazrin
