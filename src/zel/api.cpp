/*
 * Serves HTTP requests through registered API objects. ServeHTTP applies the CORS handler, picks
 * the handler for the method, checks address and rate, and hands over to Dispatch. Dispatch runs
 * the global actions, then gathers arguments with ParseArgs, validates them and executes the
 * handler, and finally traces and times the reply. Output passes through Responser, then
 * GzipWriter if compression is on, then the server's writer. Global actions, the registry and the
 * default CORS handler are shared by all APIs under one mutex.
 */
#include "zel/api.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <regex>
#include <shared_mutex>

#include "act/stderr.h"
#include "http/form.h"
#include "http/request.h"
#include "http/router.h"
#include "http/status.h"
#include "zel/i18n.h"
#include "zel/trace.h"

namespace zel {
namespace {

constexpr std::size_t kMultipartMemory = 10 << 20;

// Readers take mu shared and copy what they need, so that no action or handler runs while it is
// held.
struct Globals {
  std::shared_mutex mu;
  std::vector<Action> actions;             // guarded by mu
  std::map<std::string, APIPtr> registry;  // guarded by mu
  CorsHandler default_cors;                // guarded by mu
};
// A function-local static is built on first use, so registration from another file's static
// initialiser finds it ready.
Globals& G() {
  static Globals g;
  return g;
}
// Process-wide counterpart of WithRawJSONBody: either one keeps JSON bodies from being split into
// arguments.
std::atomic<bool> raw_json_body{false};
// Global actions may block: once there is one, every API is served on the worker pool.
std::atomic<bool> any_global_action{false};

// Records the first status written through it, so that a response an action wrote by itself
// can still be described as a reply.
class Responser : public http::ResponseWriter {
 public:
  explicit Responser(http::ResponseWriter& w) : w_(w) {}
  http::Headers& Header() override { return w_.Header(); }
  // Only the first call is recorded, but each one is passed on. The content type is read at that
  // moment, so a later change of the header does not reach the recorded reply.
  void WriteHeader(int code) override {
    if (!wrote_) {
      status_ = code;
      content_type_ = w_.Header().Get("Content-Type");
      wrote_ = true;
    }
    w_.WriteHeader(code);
  }
  act::Error Write(std::string_view bytes) override {
    // A body written without a status implies 200, and going through WriteHeader gets that
    // recorded.
    if (!wrote_) WriteHeader(200);
    return w_.Write(bytes);
  }
  act::Error Flush() override { return w_.Flush(); }
  bool WroteHeader() const override { return wrote_; }

  // A raw reply describing what was written.
  Reply Recorded() const {
    int code = wrote_ ? status_ : 200;
    Reply r = Reply::Raw(code);
    r.WithMimeType(content_type_).WithHelpf("%s", std::string(http::StatusText(code)));
    return r;
  }

 private:
  http::ResponseWriter& w_;
  std::string content_type_;
  int status_ = 0;
  bool wrote_ = false;
};

// Compresses what is written through it with gzip.
class GzipWriter : public http::ResponseWriter {
 public:
  explicit GzipWriter(http::ResponseWriter& w) : w_(w) {
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
    // format. If the set-up fails, ok_ stays false and each later Deflate returns an error.
    ok_ = deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) ==
          Z_OK;
  }
  ~GzipWriter() override { deflateEnd(&z_); }
  http::Headers& Header() override { return w_.Header(); }
  void WriteHeader(int code) override {
    // The handler's length counts uncompressed bytes, so it would be wrong for the body that is
    // sent.
    w_.Header().Del("Content-Length");
    w_.WriteHeader(code);
  }
  act::Error Write(std::string_view bytes) override {
    if (bytes.empty()) return w_.Write(bytes);
    // Must go through this class's WriteHeader, so that Content-Length is removed before the
    // headers leave.
    if (!w_.WroteHeader()) WriteHeader(200);
    return Deflate(bytes, Z_NO_FLUSH);
  }
  act::Error Flush() override {
    // zlib holds input back to compress it better. The sync flush forces that out first, otherwise
    // flushing w_ would miss it.
    if (act::Error err = Deflate({}, Z_SYNC_FLUSH)) return err;
    return w_.Flush();
  }
  bool WroteHeader() const override { return w_.WroteHeader(); }

  // Writes the end of the compressed stream.
  void Finish() {
    // An action may have written nothing at all; the headers still have to go out before the end
    // of the stream.
    if (!w_.WroteHeader()) WriteHeader(200);
    if (act::Error err = Deflate({}, Z_FINISH)) {
      act::Stderr("zel.api.gz.Close(): %s", err.Text());
    }
  }

 private:
  // Feeds one piece of input and passes on whatever zlib produces, in blocks of up to 16384 bytes.
  // With no input, the flush mode alone decides what comes out.
  act::Error Deflate(std::string_view in, int flush) {
    if (!ok_) return act::Error("gzip: compressor could not be set up");
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    char buf[16384];
    do {
      z_.next_out = reinterpret_cast<Bytef*>(buf);
      z_.avail_out = sizeof buf;
      int rc = deflate(&z_, flush);
      if (rc == Z_STREAM_ERROR) return act::Error("gzip: stream error");
      std::size_t n = sizeof buf - z_.avail_out;
      if (n > 0) {
        if (act::Error err = w_.Write(std::string_view(buf, n))) return err;
      }
    } while (z_.avail_out == 0 || z_.avail_in > 0);
    return {};
  }

  http::ResponseWriter& w_;
  z_stream z_{};
  bool ok_ = false;
};

void PutList(Values* out, std::string key, std::vector<std::string> list) {
  (*out)[std::move(key)] = std::move(list);
}

// Fields of a decoded form under their normalised keys, all values of a name together.
void PutForm(Values* out, const http::Values& form) {
  Values grouped;
  for (const auto& [name, value] : form) grouped[Key(name)].push_back(value);
  for (auto& [key, list] : grouped) PutList(out, key, std::move(list));
}

Reply ParseFailure(const http::Request& r, const std::string& text) {
  Reply reply(500);
  // The text is passed as an argument, not as the format, so a percent sign in it stays as it is.
  reply.WithHelpf("%s", text)
      .WithData(nlohmann::json{{"func", "parseArgs"}, {"uri", r.target}, {"method", r.method}});
  return reply;
}

}  // namespace

// Ensures a leading slash and collects the path variables in order. "users/{id}/{rest...}" becomes
// "/users/{id}/{rest...}" with the arguments "id" and "rest".
API::API(std::string path) {
  if (path.empty() || path[0] != '/') path.insert(path.begin(), '/');
  static const std::regex kVar(R"(\{(\w+)(?:\.\.\.)?\})");
  for (std::sregex_iterator it(path.begin(), path.end(), kVar), end; it != end; ++it) {
    path_args_.push_back((*it)[1].str());
  }
  end_point_ = std::move(path);
}

// Tags reach only the handlers present at the time of the call. Like the other chaining methods it
// returns shared_from_this, so the API must already be owned by a shared_ptr.
APIPtr API::WithTags(const std::vector<Tag>& tags) {
  for (auto& [verb, h] : handlers_) h.WithTags(tags);
  return shared_from_this();
}

APIPtr API::WithCORSHandler(CorsHandler h) {
  cors_proc_ = std::move(h);
  return shared_from_this();
}

APIPtr API::EnableGZIP() {
  gzip_ = true;
  return shared_from_this();
}

APIPtr API::WithRawJSONBody() {
  raw_json_ = true;
  return shared_from_this();
}

// An empty predicate declares all requests non-blocking; otherwise only those for which it returns
// true.
APIPtr API::NonBlocking(std::function<bool(const http::Request&)> only) {
  non_blocking_ = true;
  non_blocking_only_ = std::move(only);
  return shared_from_this();
}

bool API::MayBlock(const http::Request& r) const {
  return !non_blocking_ || (non_blocking_only_ && !non_blocking_only_(r)) ||
         any_global_action.load(std::memory_order_relaxed);
}

void API::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  // The default CORS handler is picked up once, at the first request. Changing the default later
  // does not affect an API that has already served one.
  std::call_once(init_, [this] {
    if (!cors_proc_) {
      std::shared_lock lock(G().mu);
      cors_proc_ = G().default_cors;
    }
  });
  if (cors_proc_) cors_proc_(w, r);

  auto it = handlers_.find(r.method);
  if (it == handlers_.end()) {
    // HEAD without a handler of its own is answered here with the list of verbs, and no action
    // runs. "*" is left out of Allow because it is not a method.
    if (r.method == "HEAD" && !handlers_.empty()) {
      std::vector<std::string> verbs;
      for (const auto& [verb, h] : handlers_) {
        if (verb != "*") verbs.push_back(verb);
      }
      std::string allow;
      for (const auto& v : verbs) allow += (allow.empty() ? "" : ", ") + v;
      w.Header().Set("Date", http::HttpDate(std::chrono::system_clock::now()));
      w.Header().Set("Allow", allow);
      w.WriteHeader(200);
      return;
    }
    it = handlers_.find("*");
    if (it == handlers_.end()) {
      // OPTIONS gets no error, so that a preflight answer already written by the CORS handler
      // stands.
      if (r.method != "OPTIONS") http::PlainError(w, "Method Not Allowed", 405);
      return;
    }
  }
  const zel::Handler& h = it->second;
  // Comes before the rate check, so a refused address never reaches IsRateLimited. The client sees
  // a plain 404 and the reason goes to the log.
  if (!h.IsRemoteAllowed(r)) {
    http::PlainError(w, "Not Found", 404);
    act::Stderr("zel.IsRemoteAllowed: bloked access from %s", r.remote_addr);
    return;
  }
  if (h.IsRateLimited()) {
    http::PlainError(w, "Too Many Requests", 429);
    act::Stderr("zel.IsRateLimited: too many requests from %s", r.remote_addr);
    return;
  }
  Dispatch(h, w, r);
}

// Usually the histogram for a code exists and a shared lock is enough, which means Observe can run
// in several threads at once.
void API::Record(int code, std::chrono::nanoseconds took) {
  {
    std::shared_lock lock(timings_mu_);
    if (auto it = timings_.find(code); it != timings_.end()) return it->second->Observe(took);
  }
  std::unique_lock lock(timings_mu_);
  // Looked up again, since another thread may have added the code between the two locks.
  std::unique_ptr<metrics::Histogram>& h = timings_[code];
  if (!h) h = std::make_unique<metrics::Histogram>();
  h->Observe(took);
}

std::vector<std::pair<int, metrics::Histogram::Snapshot>> API::Timings() const {
  std::vector<std::pair<int, metrics::Histogram::Snapshot>> out;
  std::shared_lock lock(timings_mu_);
  for (const auto& [code, h] : timings_) out.emplace_back(code, h->Take());
  return out;
}

// Control ends in one of three ways: a global action answers, arguments fail to parse or validate,
// or Exec runs. Exceptions from any of them become replies too, so tracing and timing below see a
// reply in each case.
void API::Dispatch(const zel::Handler& h, http::ResponseWriter& w, http::Request& r) {
  const auto started = std::chrono::steady_clock::now();
  // A trace only feeds the exit hook (the API call log): without one, none is opened.
  if (HasTraceExitHook()) ApiOnEnter(r, end_point_);
  std::string lang = MatchLanguage(r.headers.Get("Accept-Language"));
  std::shared_ptr<const Localizer> localizer = LocalizerFor(lang);
  w.Header().Set("Content-Language", lang);

  std::optional<GzipWriter> gz;
  if (gzip_ && r.method == "GET" &&
      r.headers.Get("Accept-Encoding").find("gzip") != std::string::npos) {
    gz.emplace(w);
    w.Header().Set("Content-Encoding", "gzip");
  }
  // Wraps the compressing writer, not the other way round, so it records the status and type as
  // the action set them.
  Responser resp(gz ? static_cast<http::ResponseWriter&>(*gz) : w);
  PooledArgs args = AcquireArgs();
  args->WithLocalizer(localizer);

  std::optional<Reply> reply;
  // Serves a reply that an action returned or raised.
  auto serve = [&](Reply rep) {
    rep.WithLocalizer(localizer);
    // A 501 reply is not sent directly: the handler may answer with a mock instead, and its result
    // becomes the recorded reply.
    if (rep.Code() == 501) {
      reply = h.TryServeMock(resp, std::move(rep));
    } else {
      rep.Emit(resp);
      reply = std::move(rep);
    }
  };
  try {
    std::vector<Action> globals;
    {
      std::shared_lock lock(G().mu);
      // Copied so that the lock is released before the actions run. A slow action does not hold up
      // registration, and an action may register another without deadlock.
      globals = G().actions;
    }
    Args* current = args.get();
    bool answered = false;
    for (const Action& action : globals) {
      ActionResult res = action(*current, resp, r);
      if (res.kind() == ActionResult::Kind::kNext) {
        // The next action, validation and Exec all use the arguments handed on here, so they must
        // stay valid until the request is traced.
        current = res.next();
        continue;
      }
      answered = true;
      switch (res.kind()) {
        case ActionResult::Kind::kReply:
          serve(std::move(res.reply()));
          break;
        case ActionResult::Kind::kNothing:
          // The action wrote the response itself. reply stays empty and is filled from Recorded
          // below.
          break;
        case ActionResult::Kind::kError: {
          Reply rep(500);
          rep.WithHelpf("%s", res.error().Text());
          rep.Emit(resp);
          reply = std::move(rep);
          break;
        }
        default:
          // Raised inside the try, so it is turned into a reply by the catch clauses like any
          // other failure.
          act::Raise(act::Error(act::Sprintf("invalid global action reply '%T'", res.other())));
      }
      break;
    }
    if (!answered) {
      Values values;
      if (std::optional<Reply> failed = ParseArgs(r, &values)) {
        serve(std::move(*failed));
      } else if (std::vector<ParametricMessage> msgs = h.ValidateArgs(std::move(values), *current);
                 !msgs.empty()) {
        // The first message is the text for the client and the second, if there is one, the detail
        // sent as data. Further messages are ignored.
        std::string message = localizer->Format(msgs[0].text, msgs[0].args);
        std::string data = msgs.size() > 1 ? localizer->Format(msgs[1].text, msgs[1].args) : "";
        Reply rep = h.IsRaw() ? Reply::Raw(400) : Reply(400);
        rep.WithHelpf("%s", message);
        if (h.IsRaw()) {
          rep.WithBytes(data);
        } else {
          rep.WithData(data);
        }
        serve(std::move(rep));
      } else {
        if (auto tc = GetTraceContext(r)) tc->SetArgs([current] { return current->String(); });
        reply = h.Exec(*current, resp, r);
      }
    }
  } catch (const act::Failure& f) {
    // A reply thrown as an error is a normal answer and is served as such. Anything else is a
    // panic for the handler to report.
    if (const Reply* raised = ReplyOf(f.ToError());
        raised && f.value().kind() == act::Value::Kind::kError) {
      serve(*raised);
    } else {
      reply = h.HandlePanic(resp, f.value(), f.StackLines());
    }
  } catch (...) {
    act::Error err = act::ToError(std::current_exception());
    reply = h.HandlePanic(resp, act::Value(err), {});
  }
  if (!reply) reply = resp.Recorded();
  ApiOnExit(r, *reply);
  Record(reply->Code(), std::chrono::steady_clock::now() - started);
  // Released only after ApiOnExit, because the closure given to the trace holds a plain pointer to
  // the arguments.
  args.reset();
  if (gz) gz->Finish();
}

// Sources are read in the order headers, cookies, body, query, path, and a later one replaces the
// list an earlier one stored under the same key. Path variables come last, so no other source can
// override them. Returns a reply only on failure; out may then be partly filled.
std::optional<Reply> API::ParseArgs(const http::Request& r, Values* out) const {
  // Headers named "X-..." give the name without "x-".
  for (const auto& [name, value] : r.headers) {
    std::string key = Key(name);
    if (key.size() > 1 && key.starts_with("x-")) {
      key.erase(0, 2);
      bool first = true;
      for (const auto& v : r.headers.Values(name)) {
        // The list is cleared at the first value, so meeting the same header name again rebuilds
        // it instead of doubling it.
        if (first) (*out)[key].clear(), first = false;
        (*out)[key].push_back(v);
      }
    }
  }
  // Cookies keep their names as sent.
  for (const auto& c : r.cookies) (*out)[c.name] = {c.value};

  if (r.method == "PUT" || r.method == "POST" || r.method == "PATCH") {
    http::MediaType mt;
    std::string ctype = r.headers.Get("Content-Type");
    // A missing or unreadable content type leaves the type empty, so the body is not parsed and
    // adds no arguments.
    if (ctype.empty() || http::ParseMediaType(ctype, &mt)) mt.type.clear();
    http::Values query;
    act::Error qerr = http::ParseUrlEncoded(r.raw_query, &query);
    if (mt.type == "multipart/form-data" || mt.type == "application/x-www-form-urlencoded") {
      http::Values form;
      if (mt.type == "multipart/form-data") {
        http::MultipartForm mf;
        if (act::Error err = http::ParseMultipart(ctype, r.body, kMultipartMemory, &mf)) {
          return ParseFailure(r, err.Text());
        }
        form = std::move(mf.values);
      } else if (act::Error err = http::ParseUrlEncoded(r.body, &form)) {
        return ParseFailure(r, err.Text());
      }
      if (qerr) return ParseFailure(r, qerr.Text());
      // The form holds the body fields first, then the query fields.
      Values grouped;
      for (const auto& [name, value] : form) grouped[Key(name)].push_back(value);
      for (const auto& [name, value] : query) grouped[Key(name)].push_back(value);
      for (auto& [key, list] : grouped) (*out)[key] = std::move(list);
    } else if (mt.type == "application/json" && !raw_json_ && !raw_json_body.load()) {
      if (!r.body.empty()) {
        nlohmann::json doc;
        try {
          doc = nlohmann::json::parse(r.body);
        } catch (const nlohmann::json::exception& e) {
          return ParseFailure(r, e.what());
        }
        // Arguments need names, so valid JSON such as [1] or "x" is refused. An empty body is
        // accepted above and adds nothing.
        if (!doc.is_object()) {
          return ParseFailure(
              r, "json: cannot unmarshal " + std::string(doc.type_name()) + " into an object");
        }
        // Each member becomes a list of strings: "a" gives one entry, null one empty entry,
        // ["a","b"] two and [] none. Everything else is kept as JSON text, so 12 gives "12" and
        // the mixed array [1,"a"] a single entry holding [1,"a"].
        for (auto it = doc.begin(); it != doc.end(); ++it) {
          const nlohmann::json& v = it.value();
          std::vector<std::string> list;
          if (v.is_string()) {
            list.push_back(v.get<std::string>());
          } else if (v.is_null()) {
            list.emplace_back();
          } else if (v.is_array() &&
                     std::all_of(v.begin(), v.end(), [](const auto& e) { return e.is_string(); })) {
            for (const auto& e : v) list.push_back(e.get<std::string>());
          } else {
            list.push_back(v.dump());
          }
          (*out)[Key(it.key())] = std::move(list);
        }
      }
    }
  }
  http::Values query;
  http::ParseUrlEncoded(r.raw_query, &query);
  PutForm(out, query);
  for (const auto& name : path_args_) (*out)[Key(name)] = {r.PathValue(name)};
  return std::nullopt;
}

http::Router& DefaultRouter() {
  static http::Router router;
  return router;
}

// An endpoint ending in "/?" is registered with and without the slash: "/items/?" is 8 long,
// giving "/items/" and "/items". With no routers named, the default one is used. A path registered
// twice keeps the later API in the registry.
void Register(const APIPtr& api, std::vector<http::Router*> routers) {
  if (routers.empty()) routers.push_back(&DefaultRouter());
  std::vector<std::string> paths;
  const std::string& ep = api->Endpoint();
  if (ep.ends_with("/?")) {
    paths.push_back(ep.substr(0, ep.size() - 1));
    paths.push_back(ep.substr(0, ep.size() - 2));
  } else {
    paths.push_back(ep);
  }
  for (const auto& p : paths) {
    for (http::Router* router : routers) router->Handle(p, api);
    std::unique_lock lock(G().mu);
    G().registry[p] = api;
  }
}

// Returns a copy, so callers can walk it without the lock.
std::map<std::string, APIPtr> Registered() {
  std::shared_lock lock(G().mu);
  return G().registry;
}

void SetDefaultCORSHandler(CorsHandler h) {
  std::unique_lock lock(G().mu);
  G().default_cors = std::move(h);
}

// Builds a CORS handler that accepts the listed domains and their subdomains. Other origins get no
// headers, and the request goes on.
CorsHandler SameOrigin(std::vector<std::string> domains) {
  std::vector<std::string> list;
  for (auto& d : domains) {
    std::string k = LowerText(TrimSpace(d));
    // Blank entries are dropped, because a host ending in a dot has an empty last suffix that
    // would equal one.
    if (!k.empty()) list.push_back(std::move(k));
  }
  return [list = std::move(list)](http::ResponseWriter& w, const http::Request& r) {
    std::string origin = r.headers.Get("Origin");
    // The host of an origin "scheme://host[:port]".
    std::size_t scheme = origin.find("://");
    if (origin.empty() || scheme == std::string::npos) return;
    std::string host = origin.substr(scheme + 3);
    host = host.substr(0, host.find_first_of("/?#"));
    if (std::size_t at = host.rfind('@'); at != std::string::npos) host.erase(0, at + 1);
    if (host.starts_with("[")) {
      // An IPv6 host is compared without brackets: for "[::1]:80" the bracket closes at 4, so
      // three characters from 1 give "::1". The colons inside rule out the cut at the first ":"
      // used for other hosts.
      host = host.substr(1, host.find(']') - 1);
    } else {
      host = host.substr(0, host.find(':'));
    }
    host = LowerText(host);
    bool accepted = false;
    // Tries the host, then what follows each dot: "a.example.com", "example.com", "com". Cutting
    // only at dots keeps "badexample.com" from matching "example.com".
    for (std::size_t pos = 0; !accepted;) {
      std::string_view suffix = std::string_view(host).substr(pos);
      accepted = std::find(list.begin(), list.end(), suffix) != list.end();
      std::size_t dot = host.find('.', pos);
      if (dot == std::string::npos) break;
      pos = dot + 1;
    }
    if (!accepted) return;
    // The origin is echoed because browsers refuse "*" for requests with credentials.
    w.Header().Set("Access-Control-Allow-Origin", origin);
    w.Header().Set("Access-Control-Allow-Credentials", "true");
    w.Header().Set("Access-Control-Allow-Methods", "GET, HEAD, OPTIONS, POST, DELETE, PUT, PATCH");
    w.Header().Set("Access-Control-Allow-Headers", "Content-Type, Authorization");
    w.Header().Set("Vary", "Origin");
    if (r.method == "OPTIONS") w.WriteHeader(204);
  };
}

void AddGlobalAction(Action action) {
  std::unique_lock lock(G().mu);
  G().actions.push_back(std::move(action));
  // Makes MayBlock true for all APIs from now on, including those marked non-blocking.
  any_global_action = true;
}

void SetRawJSONBody(bool on) { raw_json_body.store(on); }

}  // namespace zel
