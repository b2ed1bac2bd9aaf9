// Trace contexts: W3C Trace Context identifiers, route, times, attributes and trace state of
// each dispatched request, handed to an exit hook (the API call log) when the request ends.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "act/error.h"
#include "zel/reply.h"
#include "zel/state.h"

namespace http {
class Headers;
struct Request;
}  // namespace http

namespace zel {

// The process-wide description of this service. Installed at start when the API call log is
// on; otherwise there is none.
struct ServiceInfo {
  std::string Name;
  std::string Address;
  std::string Version;
  std::string Environ;

  bool operator==(const ServiceInfo&) const = default;
};

// Installs (or, with nullptr, removes) the process-wide ServiceInfo.
void SetServiceInfo(std::shared_ptr<const ServiceInfo> info);
std::shared_ptr<const ServiceInfo> GetServiceInfo();

// The identifiers of a "traceparent" header.
struct TraceParent {
  std::string trace_id;   // 32 lower-case hexadecimal digits, not all zero
  std::string parent_id;  // 16 lower-case hexadecimal digits, not all zero
  std::uint8_t flags = 0;
};

// Reads "00-<32 hex>-<16 hex>-<2 hex>", the whole text, hexadecimal digits of either case.
// Other versions, other lengths and all-zero ids are refused: such a header starts a new
// trace.
std::optional<TraceParent> ParseTraceparent(std::string_view text);

// The trace of one request (or of a span that continues it). It belongs to the request's
// thread, except its trace state, which other threads may add to.
//
// Contexts are pooled: one is cleared when it is ended and reused once the last reference to
// it is gone. Whoever needs its data after End must copy them.
class TraceContext {
 public:
  using Hook = std::function<void(TraceContext&)>;

  TraceContext() = default;
  TraceContext(const TraceContext&) = delete;
  TraceContext& operator=(const TraceContext&) = delete;

  // The ServiceInfo installed when the request came in (the thread's copy of it), or nullptr.
  const std::shared_ptr<const ServiceInfo>& Service() const { return service_; }
  const std::map<std::string, std::string>& Attrs() const { return attrs_; }
  // The request being served; nullptr for a child span and after End.
  const http::Request* Request() const { return request_; }
  // The reply that answered the request; set for the exit hook only.
  const zel::Reply* Reply() const { return reply_; }
  // The text form of the request's arguments, once they were recorded; empty otherwise.
  const std::function<std::string()>& Args() const { return args_; }
  const std::string& Route() const { return route_; }
  const std::string& SpanId() const { return span_id_; }
  const std::string& SpanName() const { return span_name_; }
  const std::string& TraceId() const { return trace_id_; }
  // Empty for a trace that starts here.
  const std::string& ParentSpanId() const { return parent_span_id_; }
  // Nanoseconds since 1970-01-01T00:00:00Z; EndTime is 0 until End.
  std::int64_t StartTime() const { return start_time_; }
  std::int64_t EndTime() const { return end_time_; }
  std::uint8_t Flags() const { return flags_; }
  bool Sampled() const { return (flags_ & 1) != 0; }

  // "00-<trace id>-<span id>-<flags as two lower-case hexadecimal digits>".
  std::string Traceparent() const;
  // A span continuing this one: same trace id and flags, this span as parent, a new span
  // id, the given name, started now.
  std::shared_ptr<TraceContext> NewChild(std::string name) const;
  // Sets "Traceparent" and, when there is a trace state, "Tracestate" on the headers of an
  // outgoing request.
  http::Headers& Inject(http::Headers& headers) const;

  void Attr(std::string key, std::string value) { attrs_[std::move(key)] = std::move(value); }
  // Records the request's arguments; `text` is called by whoever reads Args() and must stay
  // valid until the context is ended.
  void SetArgs(std::function<std::string()> text) { args_ = std::move(text); }

  // See TraceState.
  act::Error SetState(std::string_view key, std::string_view value) {
    return states_.Set(key, value);
  }
  std::string GetState(std::string_view key) const { return states_.Get(key); }
  std::string TraceState() const { return states_.String(); }

  // Sets EndTime to now, calls `hook` (when given) with the context, then clears the context,
  // also when the hook raises.
  void End(const Hook& hook);

 private:
  friend std::shared_ptr<TraceContext> ApiOnEnter(http::Request&, std::string_view);
  friend void ApiOnExit(http::Request&, const zel::Reply&) noexcept;
  friend class TracePool;
  void Reset();

  std::shared_ptr<const ServiceInfo> service_;
  std::map<std::string, std::string> attrs_;
  const http::Request* request_ = nullptr;
  const zel::Reply* reply_ = nullptr;  // the caller's, while the exit hook runs
  std::function<std::string()> args_;
  std::string route_;
  std::string span_id_;
  std::string span_name_;
  std::string trace_id_;
  std::string parent_span_id_;
  zel::TraceState states_;
  std::int64_t start_time_ = 0;
  std::int64_t end_time_ = 0;
  std::uint8_t flags_ = 0;
};

// Decides whether a new trace is sampled. Called from every request thread at once.
using TraceSamplerFunc = std::function<bool(const http::Request&)>;
// Receives each finished request's context on the request's thread, before the context is
// cleared. Called from every request thread at once.
using TraceExitHookFunc = std::function<void(const TraceContext&)>;

// Sampled with probability 0.01.
bool DefaultTraceSampler(const http::Request& request);
// Both are set once at start, before serving. An empty sampler restores the default; an
// empty hook removes it.
void SetTraceSampler(TraceSamplerFunc sampler);
void SetTraceExitHook(TraceExitHookFunc hook);
// Whether an exit hook is set: without one no request's trace is read by anyone.
bool HasTraceExitHook();
// Whether the call this thread serves (from ApiOnEnter to ApiOnExit) has a sampled trace, so
// that the exit hook will report its reply.
bool SampledCallOnThread();

// Opens the request's trace and attaches it to the request (request.context): a valid
// "Traceparent" header is continued (with its flags, and the entries of "Tracestate");
// otherwise a new trace starts, sampled as the sampler says. `route` is the endpoint's path
// pattern. Raises when the secure random source fails.
std::shared_ptr<TraceContext> ApiOnEnter(http::Request& request, std::string_view route);

// Ends the request's trace, if it has one: records `reply`, hands the context to the exit
// hook and detaches it from the request. Never raises (it runs in the dispatcher's final
// guard); a failure of the hook is written to the log.
void ApiOnExit(http::Request& request, const Reply& reply) noexcept;

// The trace attached to the request, or nullptr.
std::shared_ptr<TraceContext> GetTraceContext(const http::Request& request);

}  // namespace zel
