#include "zel/trace.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "act/act.h"
#include "act/strings.h"
#include "crypto/crypto.h"
#include "http/request.h"
#include "zel/setting.h"

namespace zel {
namespace {

// The settings are never destroyed: request threads may still read them while the process
// exits.
Setting<ServiceInfo>& ServiceSlot() {
  static auto* slot = new Setting<ServiceInfo>();
  return *slot;
}
Setting<TraceSamplerFunc>& SamplerSlot() {
  static auto* slot = new Setting<TraceSamplerFunc>();
  return *slot;
}
Setting<TraceExitHookFunc>& ExitHookSlot() {
  static auto* slot = new Setting<TraceExitHookFunc>();
  return *slot;
}

// The thread's service description is a copy of its own: every context holds it, and
// counting references of one shared copy would be the same passing of cache lines.
const std::shared_ptr<const ServiceInfo>& ThreadService() {
  thread_local Setting<ServiceInfo>::Held held;
  return ServiceSlot().Get(held, [](const std::shared_ptr<const ServiceInfo>& v) {
    return v ? std::make_shared<const ServiceInfo>(*v) : nullptr;
  });
}
const std::shared_ptr<const TraceSamplerFunc>& ThreadSampler() {
  thread_local Setting<TraceSamplerFunc>::Held held;
  return SamplerSlot().Get(held);
}
const std::shared_ptr<const TraceExitHookFunc>& ThreadExitHook() {
  thread_local Setting<TraceExitHookFunc>::Held held;
  return ExitHookSlot().Get(held);
}

// Whether ExitHookSlot holds a hook, cheaper to ask on every request than the slot itself.
std::atomic<bool> has_exit_hook{false};
// A call is served by one thread from ApiOnEnter to ApiOnExit.
thread_local bool sampled_call = false;

std::int64_t NowNano() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Secure random bytes, drawn a few kilobytes at a time per thread: one call of the random
// source per id cost a lock and a getpid() each, a tenth of a request's time.
// The process never serves requests from a forked child, so no two processes share a buffer.
void SecureRandom(unsigned char* out, std::size_t n) {
  thread_local unsigned char pool[4096];
  thread_local std::size_t left = 0;
  if (left < n) {
    if (crypto::FillRandom(pool, sizeof pool)) {
      act::Raise(act::Error("zel.trace: the secure random source failed"));
    }
    left = sizeof pool;
  }
  std::memcpy(out, pool + sizeof pool - left, n);
  std::memset(pool + sizeof pool - left, 0, n);
  left -= n;
}

// `n` (at most 16) secure random bytes as lower-case hexadecimal into `*out`. An all-zero
// id is no valid id, so one is never made.
void RandomHex(int n, std::string* out) {
  unsigned char buf[16];
  do {
    SecureRandom(buf, static_cast<std::size_t>(n));
  } while (std::all_of(buf, buf + n, [](unsigned char b) { return b == 0; }));
  // Written in place: pooled contexts keep their id buffers.
  out->resize(2 * n);
  for (int i = 0; i < n; ++i) {
    (*out)[2 * i] = act::kHexDigits[buf[i] >> 4];
    (*out)[2 * i + 1] = act::kHexDigits[buf[i] & 0xF];
  }
}

// The lower-cased hexadecimal text, or nothing when it has a non-digit or only zeros.
std::optional<std::string> HexId(std::string_view text) {
  std::string id(text);
  bool zero = true;
  for (char& c : id) {
    const int v = act::HexDigitValue(c);
    if (v < 0) return std::nullopt;
    c = act::kHexDigits[v];
    zero = zero && v == 0;
  }
  if (zero) return std::nullopt;
  return id;
}

}  // namespace

// Ended contexts wait here for reuse, so their texts keep their storage; one pool per thread,
// as the request threads would otherwise meet at one lock twice a request. A context goes back to
// the pool of the thread that lets go of it last.
class TracePool {
 public:
  static std::shared_ptr<TraceContext> Get() {
    std::unique_ptr<TraceContext> c;
    if (Pool* pool = Local(); pool != nullptr && !pool->free.empty()) {
      c = std::move(pool->free.back());
      pool->free.pop_back();
    }
    if (!c) c = std::make_unique<TraceContext>();
    // Back to a pool only when the last holder lets go, so no one sees it reused.
    return std::shared_ptr<TraceContext>(c.release(), [](TraceContext* p) { Put(p); });
  }

 private:
  // A thread serves one request at a time, and a request rarely opens more than a few spans.
  static constexpr std::size_t kMaxIdle = 16;

  struct Pool {
    std::vector<std::unique_ptr<TraceContext>> free;
  };
  // Trivially destructible, so that it can still be asked while the thread's other
  // thread-local objects are destroyed.
  struct State {
    Pool* pool = nullptr;
    bool ended = false;  // the thread is ending: contexts let go of are deleted
  };
  struct Ender {
    ~Ender() {
      State& s = LocalState();
      delete s.pool;
      s.pool = nullptr;
      s.ended = true;
    }
  };

  static State& LocalState() {
    thread_local State state;
    return state;
  }

  // The thread's pool, or nullptr once the thread is ending.
  static Pool* Local() {
    State& s = LocalState();
    if (s.pool == nullptr && !s.ended) {
      thread_local Ender ender;  // deletes the pool when the thread ends
      s.pool = new Pool;
      s.pool->free.reserve(kMaxIdle);
    }
    return s.pool;
  }

  static void Put(TraceContext* p) noexcept {
    p->Reset();
    Pool* pool = Local();
    if (pool != nullptr && pool->free.size() < kMaxIdle) {
      pool->free.emplace_back(p);  // within the room reserved
      return;
    }
    delete p;
  }
};

void SetServiceInfo(std::shared_ptr<const ServiceInfo> info) {
  ServiceSlot().Store(std::move(info));
}

std::shared_ptr<const ServiceInfo> GetServiceInfo() { return ServiceSlot().Load(); }

std::optional<TraceParent> ParseTraceparent(std::string_view text) {
  // "00-" 32 hex "-" 16 hex "-" 2 hex
  if (text.size() != 55 || text.substr(0, 3) != "00-" || text[35] != '-' || text[52] != '-') {
    return std::nullopt;
  }
  std::optional<std::string> trace_id = HexId(text.substr(3, 32));
  std::optional<std::string> parent_id = HexId(text.substr(36, 16));
  const int hi = act::HexDigitValue(text[53]), lo = act::HexDigitValue(text[54]);
  if (!trace_id || !parent_id || hi < 0 || lo < 0) return std::nullopt;
  return TraceParent{std::move(*trace_id), std::move(*parent_id),
                     static_cast<std::uint8_t>(hi << 4 | lo)};
}

std::string TraceContext::Traceparent() const {
  std::string text = "00-";
  text.reserve(55);
  text += trace_id_;
  text += '-';
  text += span_id_;
  text += '-';
  text += act::kHexDigits[flags_ >> 4];
  text += act::kHexDigits[flags_ & 0xF];
  return text;
}

std::shared_ptr<TraceContext> TraceContext::NewChild(std::string name) const {
  std::shared_ptr<TraceContext> child = TracePool::Get();
  child->trace_id_ = trace_id_;
  child->flags_ = flags_;
  child->parent_span_id_ = span_id_;
  RandomHex(8, &child->span_id_);
  child->span_name_ = std::move(name);
  child->start_time_ = NowNano();
  return child;
}

http::Headers& TraceContext::Inject(http::Headers& headers) const {
  headers.Set("Traceparent", Traceparent());
  std::string state = TraceState();
  if (!state.empty()) headers.Set("Tracestate", std::move(state));
  return headers;
}

void TraceContext::End(const Hook& hook) {
  end_time_ = NowNano();
  struct ResetAtExit {
    TraceContext* c;
    ~ResetAtExit() { c->Reset(); }
  } reset{this};
  if (hook) hook(*this);
}

void TraceContext::Reset() {
  service_.reset();
  attrs_.clear();
  request_ = nullptr;
  reply_ = nullptr;
  args_ = nullptr;
  route_.clear();
  span_id_.clear();
  span_name_.clear();
  trace_id_.clear();
  parent_span_id_.clear();
  states_.Clear();
  start_time_ = 0;
  end_time_ = 0;
  flags_ = 0;
}

bool DefaultTraceSampler(const http::Request&) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng) < 0.01;
}

void SetTraceSampler(TraceSamplerFunc sampler) {
  SamplerSlot().Store(sampler ? std::make_shared<const TraceSamplerFunc>(std::move(sampler))
                              : nullptr);
}

void SetTraceExitHook(TraceExitHookFunc hook) {
  has_exit_hook = static_cast<bool>(hook);
  ExitHookSlot().Store(hook ? std::make_shared<const TraceExitHookFunc>(std::move(hook)) : nullptr);
}

bool HasTraceExitHook() { return has_exit_hook.load(std::memory_order_relaxed); }

bool SampledCallOnThread() { return sampled_call; }

std::shared_ptr<TraceContext> ApiOnEnter(http::Request& request, std::string_view route) {
  const std::shared_ptr<const TraceSamplerFunc>& sampler = ThreadSampler();
  const bool sampled = sampler ? (*sampler)(request) : DefaultTraceSampler(request);

  std::shared_ptr<TraceContext> ctx = TracePool::Get();
  std::optional<TraceParent> parent;
  if (const std::string* header = request.headers.Find("Traceparent")) {
    parent = ParseTraceparent(*header);
  }
  if (parent) {
    ctx->trace_id_ = std::move(parent->trace_id);
    ctx->parent_span_id_ = std::move(parent->parent_id);
    ctx->flags_ = parent->flags;
    // The state belongs to the trace it came with, so it is only taken with a valid parent.
    // Several fields make one list, in the order received.
    std::string state;
    for (const std::string& field : request.headers.Values("Tracestate")) {
      if (!state.empty()) state += ',';
      state += field;
    }
    ctx->states_.AddHeader(state);
  } else {
    RandomHex(16, &ctx->trace_id_);
    ctx->flags_ = sampled ? 1 : 0;
  }
  RandomHex(8, &ctx->span_id_);
  ctx->span_name_ = request.method;
  ctx->span_name_ += ' ';
  ctx->span_name_ += request.path;
  ctx->start_time_ = NowNano();
  ctx->request_ = &request;
  ctx->route_ = route;
  ctx->service_ = ThreadService();
  request.context = ctx;
  sampled_call = ctx->flags_ != 0;
  return ctx;
}

void ApiOnExit(http::Request& request, const Reply& reply) noexcept {
  sampled_call = false;
  std::shared_ptr<TraceContext> ctx = GetTraceContext(request);
  if (!ctx) return;
  request.context.reset();
  try {
    // The thread's own reference: only this thread changes it, and no hook ends a trace.
    const std::shared_ptr<const TraceExitHookFunc>& hook = ThreadExitHook();
    // The hook reads the reply where it is: it lives until this function returns.
    ctx->End(hook ? TraceContext::Hook([&](TraceContext& c) {
      c.reply_ = &reply;
      (*hook)(c);
    })
                  : TraceContext::Hook());
  } catch (...) {
    try {
      act::Log("zel.ApiOnExit: %s", act::ToError(std::current_exception()).Text());
    } catch (...) {
    }
  }
}

std::shared_ptr<TraceContext> GetTraceContext(const http::Request& request) {
  const auto* ctx = std::any_cast<std::shared_ptr<TraceContext>>(&request.context);
  return ctx ? *ctx : nullptr;
}

}  // namespace zel
