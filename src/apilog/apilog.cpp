/*
 * Compiles the configured filters into rules and connects them, together with a logger, to the
 * framework's request path. NewSampler copies the rules that Init built, so Init has to succeed
 * first; Start runs it when that has not happened yet. The sampler then picks a rate for a request
 * and draws against it, and at the call's exit the logger receives the trace context. Stop takes
 * the hooks out before it ends the logger.
 */
#include "apilog/apilog.h"

#include <random>

#include "act/format.h"
#include "act/strings.h"
#include "http/request.h"
#include "kesh/kesh.h"
#include "zel/trace.h"

namespace apilog {

double Sampler::Rate(const http::Request& r) const {
  for (const Rule& rule : rules_) {
    bool match;
    if (rule.ua) {
      // A request without the header is matched as an empty string.
      const std::string* ua = r.headers.Find("User-Agent");
      match = rule.matcher.Matches(ua ? std::string_view(*ua) : std::string_view());
    } else {
      match = rule.matcher.Matches(r.path);
    }
    if (match) return rule.rate;
  }
  return rate_;
}

bool Sampler::operator()(const http::Request& r) const {
  const double rate = Rate(r);
  if (rate >= 1) return true;
  if (rate <= 0) return false;
  // One generator per thread, so concurrent calls share no random state and need no lock. At rate
  // 0.25 a draw of 0.2 samples the call and a draw of 0.25 does not.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rate > std::uniform_real_distribution<double>(0.0, 1.0)(rng);
}

ApiLog::ApiLog(Settings settings, LoggerOptions options)
    : settings_(std::move(settings)), options_(std::move(options)) {}

ApiLog::~ApiLog() { Stop(); }

act::Error ApiLog::Init() {
  if (settings_.logger.empty()) return {};
  // Collected aside and moved in at the end, so an error in a later filter leaves rules_ as it
  // was.
  std::vector<Sampler::Rule> rules;
  for (std::size_t i = 0; i < settings_.filter.size(); ++i) {
    Filter& f = settings_.filter[i];
    wild::CompileResult compiled =
        f.fold ? wild::Compile(f.expr, wild::Extended, wild::CaseInsensitive)
               : wild::Compile(f.expr, wild::Extended);
    if (compiled.error) {
      return act::Error(act::Sprintf("ApiLog.Init(#%d): %s", i, compiled.error.Text()));
    }
    f.subj = act::AsciiLower(f.subj);
    if (f.subj.empty()) f.subj = "path";
    if (f.subj != "path" && f.subj != "ua") {
      return act::Error(act::Sprintf("ApiLog.Init(#%d): invalid 'subj': %s", i, f.subj));
    }
    rules.push_back(Sampler::Rule{
        .ua = f.subj == "ua", .matcher = std::move(compiled.matcher), .rate = f.rate});
  }
  rules_ = std::move(rules);
  ready_ = true;
  return {};
}

std::shared_ptr<const Sampler> ApiLog::NewSampler(double rate, bool debug) const {
  // Debug raises just the base rate: a filter with rate 0 still gives its calls 0.
  return std::make_shared<const Sampler>(rules_, debug ? 1.0 : rate);
}

void ApiLog::Start(double rate, const kesh::LogConfig* log,
                   std::shared_ptr<const zel::ServiceInfo> info) {
  // logger_ stays set after Stop, so a later Start does nothing.
  if (settings_.logger.empty() || logger_) return;
  if (!ready_) act::Assert(Init());
  const bool debug = log != nullptr && log->Debug;
  zel::SetServiceInfo(std::move(info));
  std::shared_ptr<const Sampler> sampler = NewSampler(rate, debug);
  zel::SetTraceSampler([sampler](const http::Request& r) { return (*sampler)(r); });
  logger_ = std::make_shared<Logger>(settings_.logger, debug, options_);
  // The hook holds the logger: a request that took the hook just before Stop removed it
  // still finds it (stopped, so its record is dropped and counted).
  zel::SetTraceExitHook([logger = logger_](const zel::TraceContext& c) { logger->Log(c); });
}

void ApiLog::Stop() {
  if (!logger_) return;
  zel::SetTraceExitHook(nullptr);
  zel::SetTraceSampler(nullptr);
  logger_->Stop();
}

}  // namespace apilog
