// API: one endpoint path with one handler per HTTP method, and the dispatcher that runs
// before a handler's actions (CORS, method choice, address and rate checks, trace context,
// language, compression, argument gathering and validation, failure guard).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "http/response.h"
#include "metrics/metrics.h"
#include "zel/handler.h"

namespace http {
class Router;
}

namespace zel {

// Sets CORS headers for a request, and for OPTIONS may write a status.
using CorsHandler = std::function<void(http::ResponseWriter& w, const http::Request& r)>;

class API;
using APIPtr = std::shared_ptr<API>;

// Made with New; the builders return the same API so that declarations chain:
//   zel::Register(zel::New("/api/x")->WithHandlers(zel::Handler("GET").WithActions({...})));
class API : public http::Handler, public std::enable_shared_from_this<API> {
 public:
  // The path gets a leading "/" when it lacks one; "{name}" and "{name...}" segments become
  // path arguments, in order.
  explicit API(std::string path);

  // Stores each handler under its verb; a later one replaces an earlier one of that verb.
  template <class... H>
  APIPtr WithHandlers(H&&... handlers) {
    (Store(std::forward<H>(handlers)), ...);
    return shared_from_this();
  }
  // Replaces the tags of every handler stored so far.
  APIPtr WithTags(const std::vector<Tag>& tags);
  APIPtr WithCORSHandler(CorsHandler h);
  // Compresses GET answers for clients that accept gzip.
  APIPtr EnableGZIP();
  // Leaves a JSON body unread for the actions.
  APIPtr WithRawJSONBody();
  // Declares that the handlers' actions (and the trace exit hook) only compute: no disk,
  // network, hashing or long lock, and small answers. Such requests are served on the
  // thread that read them, without a hand-off to the worker pool; while any global action
  // is registered they are not. `only`, when given, narrows this to the requests it accepts
  // (the reads of an endpoint whose other verbs write, say).
  APIPtr NonBlocking(std::function<bool(const http::Request&)> only = nullptr);

  const std::string& Endpoint() const { return end_point_; }
  const std::vector<std::string>& PathArgs() const { return path_args_; }
  const std::map<std::string, zel::Handler>& Handlers() const { return handlers_; }

  // The time of the requests dispatched to a handler so far, by the code they were answered
  // with, in order of code.
  std::vector<std::pair<int, metrics::Histogram::Snapshot>> Timings() const;

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override;
  bool MayBlock(const http::Request& r) const override;

 private:
  void Store(zel::Handler h) { handlers_.insert_or_assign(h.Method(), std::move(h)); }
  // Builds the gathered arguments; a failure reply when the body cannot be read.
  std::optional<Reply> ParseArgs(const http::Request& r, Values* out) const;
  void Dispatch(const zel::Handler& h, http::ResponseWriter& w, http::Request& r);
  void Record(int code, std::chrono::nanoseconds took);

  std::once_flag init_;
  CorsHandler cors_proc_;
  bool gzip_ = false;
  std::map<std::string, zel::Handler> handlers_;
  std::string end_point_;
  std::vector<std::string> path_args_;
  bool raw_json_ = false;
  bool non_blocking_ = false;
  std::function<bool(const http::Request&)> non_blocking_only_;
  // Written once per new code; every request after that only reads the map.
  mutable std::shared_mutex timings_mu_;
  std::map<int, std::unique_ptr<metrics::Histogram>> timings_;  // guarded by timings_mu_
};

inline APIPtr New(std::string path) { return std::make_shared<API>(std::move(path)); }

// For API::NonBlocking: the requests that only read (GET and HEAD).
inline bool IsRead(const http::Request& r) { return r.method == "GET" || r.method == "HEAD"; }

// The process-wide router the endpoints are mounted on.
http::Router& DefaultRouter();

// Mounts the endpoint on the routers (the process-wide one when none is given) and enters it
// in the registry. A path ending in "/?" mounts the path with the final "/" and without it.
void Register(const APIPtr& api, std::vector<http::Router*> routers = {});

// The registered endpoints by mounted path.
std::map<std::string, APIPtr> Registered();

// The CORS handler given to every API without one of its own, at its first request.
void SetDefaultCORSHandler(CorsHandler h);

// Accepts origins whose host, or a parent domain of it, is in `domains`.
CorsHandler SameOrigin(std::vector<std::string> domains);

// Actions run on every request of every API before its arguments are gathered.
void AddGlobalAction(Action action);

// When on, no API turns a JSON body into arguments.
void SetRawJSONBody(bool on);

}  // namespace zel
