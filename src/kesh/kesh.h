// The structured log writer: logging functions build records (message plus named attributes)
// and hand them to the process-wide record handler, which writes them to standard error or to
// rotated files.
//
//   kesh::Logger log = kesh::NewLogger(kesh::WithBasename("erp"), kesh::WithAttr("k", v));
//   log("user {{who}} logged in", "who", "ann", "n", 3);
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "act/act.h"
#include "act/error.h"
#include "act/value.h"
#include "kesh/handler.h"
#include "kesh/item.h"
#include "kesh/value.h"

namespace kesh {

// The "logging" section of the configuration.
struct LogConfig {
  std::string Path;                                    // log directory; empty means standard error
  std::int64_t Split = RotatedHandler::kDefaultSplit;  // rotation size in bytes; <= 0: default
  int Keep = RotatedHandler::kDefaultKeep;             // retention count; <= 0: default
  bool Debug = false;                                  // debug records are written
  int Trace = 0;  // call stack on every record: 0 none, 1 the calling frame, 2 all (larger: 2)
};

// Sets up the record handler, the debug flag and the trace level. An empty Path writes to
// standard error. Otherwise the directory is created and probed with a temporary file; a
// permission failure falls back to standard error when Debug is off and is returned when
// it is on; any other failure is returned. Nothing changes when an error is returned.
act::Error InitLogging(const LogConfig& config);
// Standard error with debug records on.
act::Error InitLogging();

// The process-wide record handler; nullptr writes records to standard error as they are.
void SetHandler(std::shared_ptr<Handler> handler);
std::shared_ptr<Handler> CurrentHandler();
bool DebugEnabled();
int TraceLevel();

class Option;
namespace detail {
// Fixed attributes and flags gathered from options.
struct Settings {
  std::shared_ptr<const Attrs> fixed;
  bool writer_debug = false;
};
Settings Gather(std::span<const Option> options);
}  // namespace detail

// A setting of a logging function or writer.
class Option {
 public:
  Option() = default;

 private:
  friend Option WithBasename(std::string_view name);
  friend Option WithTrace(int level);
  friend Option WithAttr(std::string_view name, const act::Value& value);
  friend Option WithWriterDebugMode();
  friend detail::Settings detail::Gather(std::span<const Option> options);

  std::string name_;  // attribute name; empty for none
  AttrValue value_;
  bool writer_debug_ = false;
};

// The file the records go to (attribute "basename"); "log", the default, adds nothing.
Option WithBasename(std::string_view name);
// A call-stack level for these records alone (attribute "trace"), 0..2; larger values count
// as 2, smaller as 0.
Option WithTrace(int level);
// A fixed attribute of every record, converted like the values of a logging call.
Option WithAttr(std::string_view name, const act::Value& value);
// A writer with this option drops its lines unless debug records are on.
Option WithWriterDebugMode();

namespace detail {
// Builds a record from a call and emits it. Never throws; a failure to build the record is
// written to standard error.
void Log(const Attrs* fixed, std::string_view message, std::span<const act::Value> args) noexcept;

template <class... A>
void LogWith(const Attrs* fixed, std::string_view message, A&&... args) {
  if constexpr (sizeof...(A) == 0) {
    Log(fixed, message, {});
  } else {
    const act::Value values[] = {act::Value(std::forward<A>(args))...};
    Log(fixed, message, values);
  }
}
}  // namespace detail

// A logging function: called with a message and alternating attribute names and values. A
// name that is not a text ends the names (it is kept as "!BADKEY"); "{{name}}" in the
// message is filled from the attribute of that name, which then leaves the record. Copies
// share their fixed attributes; calls from any thread are fine.
class Logger {
 public:
  // A logging function without fixed attributes.
  Logger() = default;
  Logger(std::shared_ptr<const Attrs> fixed, bool debug_only)
      : fixed_(std::move(fixed)), debug_only_(debug_only) {}

  template <class... A>
  void operator()(std::string_view message, A&&... args) const {
    if (debug_only_ && !DebugEnabled()) return;
    detail::LogWith(fixed_.get(), message, std::forward<A>(args)...);
  }
  // The same with the alternating names and values already gathered.
  void Emit(std::string_view message, std::span<const act::Value> args) const {
    if (debug_only_ && !DebugEnabled()) return;
    detail::Log(fixed_.get(), message, args);
  }

 private:
  std::shared_ptr<const Attrs> fixed_;
  bool debug_only_ = false;
};

template <class... O>
requires(std::convertible_to<O, Option>&&...) Logger NewLogger(O&&... options) {
  const Option opts[] = {Option(), Option(std::forward<O>(options))...};
  return Logger(detail::Gather(std::span<const Option>(opts + 1, sizeof...(O))).fixed, false);
}

// Like NewLogger, but the function writes only while debug records are on.
template <class... O>
requires(std::convertible_to<O, Option>&&...) Logger NewDebugger(O&&... options) {
  const Option opts[] = {Option(), Option(std::forward<O>(options))...};
  return Logger(detail::Gather(std::span<const Option>(opts + 1, sizeof...(O))).fixed, true);
}

// A debug record without fixed attributes, written only while debug records are on.
template <class... A>
void Dbg(std::string_view message, A&&... args) {
  if (!DebugEnabled()) return;
  detail::LogWith(nullptr, message, std::forward<A>(args)...);
}

// A line writer over the log: every complete line written becomes one record with the
// writer's fixed attributes. Also an act::LogWriter, so act::SetLogWriter(writer) sends the
// error-flow diagnostics into the log.
class Writer final : public act::LogWriter {
 public:
  explicit Writer(const detail::Settings& settings);
  // Writes a pending incomplete line.
  ~Writer() override;

  // Takes all of `bytes` and never fails; complete lines are logged at once, the rest waits
  // for its line feed or for Flush.
  void Write(std::string_view bytes) override;
  // Logs a pending incomplete line and empties the buffer.
  void Flush();

 private:
  void LogLine(std::string_view line);  // needs mu_

  const std::shared_ptr<const Attrs> fixed_;
  const bool debug_mode_;
  std::mutex mu_;
  std::string buf_;  // guarded by mu_
};

template <class... O>
requires(std::convertible_to<O, Option>&&...) std::shared_ptr<Writer> NewWriter(O&&... options) {
  const Option opts[] = {Option(), Option(std::forward<O>(options))...};
  return std::make_shared<Writer>(detail::Gather(std::span<const Option>(opts + 1, sizeof...(O))));
}

}  // namespace kesh
