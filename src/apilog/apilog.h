// The API call log: which calls are reported (a sampling rate that wildcard filters change
// per URL path or User-Agent), and the reporting of their records to a collector in batches,
// in the background.
//
//   apilog::ApiLog log(settings);
//   if (act::Error err = log.Init()) ...;        // when the configuration is loaded
//   log.Start(0.01, &logging, service_info);     // when the listener starts
//   ...
//   log.Stop();                                  // at the clean stop
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "act/error.h"
#include "apilog/logger.h"
#include "wild/wild.h"

namespace http {
struct Request;
}
namespace kesh {
struct LogConfig;
}
namespace zel {
struct ServiceInfo;
}

namespace apilog {

struct Filter {
  // What `expr` is matched against: "path" (the request's URL path; also when empty) or "ua"
  // (the User-Agent header); case is ignored.
  std::string subj;
  std::string expr;   // wildcard pattern, extended syntax
  double rate = 0;    // sampling rate of matching calls: 1 all, 0 none, 0.25 about a quarter
  bool fold = false;  // match without regard to letter case
};

// The `api_log` settings.
struct Settings {
  std::string logger;  // collector "host[:port]"; empty switches the call log off
  std::vector<Filter> filter;
};

// The sampling decision: a base rate, and the compiled filters checked in order, the first
// match deciding the rate. Immutable; any number of threads may use one at once.
class Sampler {
 public:
  struct Rule {
    bool ua = false;  // matched against the User-Agent header, else the URL path
    wild::Matcher matcher;
    double rate = 0;
  };

  Sampler(std::vector<Rule> rules, double rate) : rules_(std::move(rules)), rate_(rate) {}

  // The rate that applies to the request.
  double Rate(const http::Request& r) const;
  // Whether the request starts a sampled trace: its rate is greater than a uniformly
  // distributed random number in [0, 1), so 1 or more always, 0 or less never.
  bool operator()(const http::Request& r) const;

 private:
  std::vector<Rule> rules_;
  double rate_;
};

class ApiLog {
 public:
  explicit ApiLog(Settings settings, LoggerOptions options = {});
  ~ApiLog();  // Stop()s
  ApiLog(const ApiLog&) = delete;
  ApiLog& operator=(const ApiLog&) = delete;

  // Checks and compiles the filters, only when `logger` is set; `subj` is lower-cased and an
  // empty one becomes "path". Errors: "ApiLog.Init(#<i>): <compiler's message>",
  // "ApiLog.Init(#<i>): invalid 'subj': <subj>", i counted from 0.
  act::Error Init();

  // The sampling decision for the given base rate: the rate is 1 in debug mode.
  std::shared_ptr<const Sampler> NewSampler(double rate, bool debug) const;

  // With `logger` empty, nothing. Otherwise (after Init succeeded) installs the service
  // identity as the framework's ServiceInfo, the sampling decision as its TraceSampler and
  // the logger's per-call function as its TraceExitHook. The debug flag comes from `log`
  // (off when null). Once, before serving begins.
  void Start(double rate, const kesh::LogConfig* log, std::shared_ptr<const zel::ServiceInfo> info);

  // Removes the hooks, then posts what is queued and batched within the stop bound (3 s).
  // After the listener stopped; safe to call more than once, and without Start.
  void Stop();

  const Settings& settings() const { return settings_; }
  // The running logger, or nullptr before Start (or with `logger` empty).
  Logger* logger() const { return logger_.get(); }

 private:
  Settings settings_;
  LoggerOptions options_;
  std::vector<Sampler::Rule> rules_;
  bool ready_ = false;  // Init succeeded
  std::shared_ptr<Logger> logger_;
};

}  // namespace apilog
