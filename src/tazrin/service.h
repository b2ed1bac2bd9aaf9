// The service process: loading the configuration and opening what it names, the HTTP(S)
// listener with the console and download mounts, the background tasks, and the clean stop.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "act/error.h"
#include "tazrin/conf.h"
#include "tazrin/runtime.h"

namespace http {
class Server;
}

namespace tazrin {

// A failed check of the configuration ("loadConfig: <message>" on standard error).
class CheckError : public act::Error::Body {
 public:
  explicit CheckError(std::string message) : message_(std::move(message)) {}
  std::string Text() const override { return message_; }
  std::string TypeName() const override { return "*errors.errorString"; }

 private:
  std::string message_;
};

// The shared loader: reads and checks the file into `*target`, sets the access-token key,
// starts the log writer, connects to MySQL when configured. Raises act::Failure.
void LoadConfig(const std::string& path, config* target);

// The service's loader: LoadConfig, then the upstream addresses, the ERP login, the
// database file, the station file and the loggers. Raises act::Failure; a CheckError for
// failed checks.
void LoadService(const std::string& path);

// Writes the start-up failure of `e` to standard error the way operators know it and gives
// the exit code (1).
int ReportStartFailure(std::exception_ptr e, const std::string& conf_arg);

// Runs the service until Stop. Not copyable; one per process.
class Service {
 public:
  Service();
  ~Service();

  // After LoadService: background tasks, the console and download mounts, the start line,
  // then the listener. An error when the listener cannot be opened.
  act::Error Start(const std::string& program);

  // Stops accepting, lets requests in progress finish (bounded), stops the background
  // tasks, flushes the log and closes the database.
  void Stop();

 private:
  struct Tasks;
  act::Error StartHTTP(const std::string& program);

  std::unique_ptr<http::Server> server_;
  std::unique_ptr<Tasks> tasks_;
};

}  // namespace tazrin
