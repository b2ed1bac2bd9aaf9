/*
 * Relays the factory service's operations to the ERP over HTTP. A typical operation builds its
 * call with request(), runs it with exec(), which counts the call and turns its outcome into a
 * zel::Reply, and passes that to Check(), which raises anything but 200; a small reader lambda
 * decodes the reply's data on the way. Upload and the downloads build their requests themselves
 * with the session's stored token and return an act::Error instead of raising. Init has to store a
 * session first, because Current() raises without one. Session, clock and debug logger share one
 * mutex, while the call counters are atomics.
 */
#include "erp/erp.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "act/act.h"
#include "act/format.h"
#include "erp/session.h"
#include "zel/record.h"

namespace erp {

using nlohmann::json;

namespace internal {
namespace {

// Held just long enough to copy or replace a guarded object. The copied session, clock or logger
// is then used with the lock released.
std::mutex globals_mu;
std::shared_ptr<Session> session;          // guarded by globals_mu
std::function<std::int64_t()> clock_fn;    // guarded by globals_mu
std::atomic<std::int64_t> last_answer{0};  // Unix seconds
std::atomic<std::uint64_t> calls{0};
std::atomic<std::uint64_t> failures{0};
LogFunc debug_log;  // guarded by globals_mu

// The last element of a path: trailing "/" ignored, "." for an empty path, "/" for slashes
// only.
std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Slashes alone have been cut down to one by now. Without this case the code below would return
  // the empty string after that slash.
  if (path == "/") return "/";
  // For "/tmp/r.zip" the last slash is at 4 and the name starts at 5, giving "r.zip"; a path
  // without a slash is its own name.
  std::size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// scheme://host[:port] of the address: what comes before its own path, query or fragment.
std::string Origin(std::string_view addr) {
  std::size_t start = addr.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  std::size_t end = addr.find_first_of("/?#", start);
  return std::string(addr.substr(0, end));
}

}  // namespace

// Hands out a shared owner, so a caller's session stays alive even if Init replaces the global one
// in the middle of its call.
std::shared_ptr<Session> Current() {
  std::lock_guard lock(globals_mu);
  if (!session) act::Raise(act::Error("erp: the ERP client is not started"));
  return session;
}

// Must not be called with globals_mu held: for an answered call Now() locks that mutex, which is
// not recursive.
void NoteCall(bool answered) {
  calls.fetch_add(1, std::memory_order_relaxed);
  if (answered) {
    last_answer.store(Now(), std::memory_order_relaxed);
  } else {
    failures.fetch_add(1, std::memory_order_relaxed);
  }
}

std::int64_t Now() {
  // The clock is copied and run outside the lock, so a slow clock holds nobody up and one that
  // calls back into the client cannot deadlock.
  std::function<std::int64_t()> fn;
  {
    std::lock_guard lock(globals_mu);
    fn = clock_fn;
  }
  return fn ? fn() : static_cast<std::int64_t>(std::time(nullptr));
}

void DebugLog(std::string_view message, std::span<const act::Value> attrs) {
  LogFunc log;
  {
    std::lock_guard lock(globals_mu);
    log = debug_log;
  }
  if (log) log(message, attrs);
}

// Raises the reply itself, not just its text, so whoever catches it can get code and message back
// through zel::ReplyOf.
void Check(const zel::Reply& reply) {
  if (reply.Code() != 200) act::Raise(reply);
}

// False tells a from_json to leave its record as it is, which is how null becomes a record of
// defaults. Any other non-object raises: an array read as a Book gives "json: cannot unmarshal
// array into Book".
bool IsRecord(const json& data, std::string_view record) {
  if (data.is_null()) return false;
  if (!data.is_object()) {
    act::Raise(
        act::Error(act::Sprintf("json: cannot unmarshal %s into %s", data.type_name(), record)));
  }
  return true;
}

act::Error Download(std::string_view path, std::string_view key, std::string_view value,
                    const httpc::BodySink& sink) {
  // Current() and the calls below may raise; the handler turns that into a returned error, so a
  // client that was not started is reported like a transport failure.
  try {
    std::shared_ptr<Session> s = Current();
    httpc::HttpRequest req;
    if (act::Error err = httpc::MakeRequest(
            "GET", Origin(s->config().Addr) + std::string(path),
            {{"t", {s->Token()}}, {std::string(key), {std::string(value)}}}, &req)) {
      return err;
    }
    // A plain download: no client name, no form type.
    req.headers.Clear();
    req.deadline = std::chrono::steady_clock::now() + httpc::kDefaultDeadline;
    req.sink = sink;
    act::Error err = httpc::ExecHttpRequest(req);
    // An error from the sink ends up in err as well, so it counts as a failed call and leaves the
    // time of the last answer alone.
    NoteCall(!err);
    return err;
  } catch (...) {
    return act::ToError(std::current_exception());
  }
}

}  // namespace internal

using internal::Check;
using internal::IsRecord;
using zel::ReadField;

// The new session is stored before the address is checked and before the login, so even an Init
// that returns an error has replaced the previous session.
act::Error Init(const Config& settings) {
  try {
    Config cfg = settings;
    // Paths are appended with their own leading slash. An address of just "/" becomes empty here
    // and is refused below.
    if (cfg.Addr.ends_with('/')) cfg.Addr.pop_back();
    auto s = std::make_shared<internal::Session>(cfg);
    {
      std::lock_guard lock(internal::globals_mu);
      internal::session = s;
    }
    if (cfg.Addr.empty()) return act::Error("ERP地址未配置");
    return s->Login();
  } catch (...) {
    return act::ToError(std::current_exception());
  }
}

std::int64_t LastAnswer() { return internal::last_answer.load(std::memory_order_relaxed); }

// The two counters are loaded separately and without ordering, so a snapshot taken while calls are
// running may pair values from slightly different moments.
CallCounts Calls() {
  return {internal::calls.load(std::memory_order_relaxed),
          internal::failures.load(std::memory_order_relaxed)};
}

zel::Reply exec(const httpc::HttpRequest& req, const httpc::DataReader& result) {
  act::Error err = httpc::ExecZelRequest(req, result);
  if (!err) {
    internal::NoteCall(true);
    return zel::Reply(200);
  }
  // The reply goes back unchanged, but its code decides how the call is counted: 404 means the ERP
  // answered, 503 counts as a failure.
  if (const zel::Reply* r = zel::ReplyOf(err)) {
    // The ERP's own refusal: it is there and answering.
    internal::NoteCall(r->Code() < 500);
    return *r;
  }
  internal::NoteCall(false);
  zel::Reply failed(500);
  // The text is passed as an argument, not as the format, so percent signs in an error message
  // stay as they are.
  failed.WithHelpf("%s", err.Text());
  return failed;
}

// A record being logged at this moment may still go to the former logger, because DebugLog runs a
// copy.
void SetDebugLog(LogFunc log) {
  std::lock_guard lock(internal::globals_mu);
  internal::debug_log = std::move(log);
}

void SetClock(std::function<std::int64_t()> now) {
  std::lock_guard lock(internal::globals_mu);
  internal::clock_fn = std::move(now);
}

void to_json(json& j, const InventoryItem& item) {
  j = json{{"serial", item.Serial}, {"id", item.ID},     {"ref", item.Ref},
           {"status", item.Status}, {"plan", item.Plan}, {"repair", item.Repair},
           {"model", item.Model}};
  // Owner and parts are written by this same function in turn, so the items must form a tree: a
  // cycle would recurse without end.
  if (item.Owner) j["owner"] = *item.Owner;
  if (!item.Parts.empty()) j["parts"] = item.Parts;
}

void from_json(const json& j, InventoryItem& item) {
  if (!IsRecord(j, "InventoryItem")) return;
  // A missing owner and a null one both leave Owner unset. Otherwise the recursion follows the
  // containing items outwards until one has no owner.
  if (auto it = j.find("owner"); it != j.end() && !it->is_null()) {
    auto owner = std::make_shared<InventoryItem>();
    from_json(*it, *owner);
    item.Owner = std::move(owner);
  }
  ReadField(j, "serial", item.Serial);
  ReadField(j, "parts", item.Parts);
  ReadField(j, "id", item.ID);
  ReadField(j, "ref", item.Ref);
  ReadField(j, "status", item.Status);
  ReadField(j, "plan", item.Plan);
  ReadField(j, "repair", item.Repair);
  ReadField(j, "model", item.Model);
}

namespace {

// The upload protocol's chunk size, and the time one chunk may take.
constexpr std::size_t kChunkSize = 16384;
constexpr auto kUploadTimeout = std::chrono::seconds(60);

// A list of dictionaries as the ERP gives it; an empty array for none.
void ReadDictList(const json& data, json* out) {
  if (data.is_null()) {
    *out = json::array();
    return;
  }
  if (!data.is_array()) {
    act::Raise(act::Error(act::Sprintf("json: cannot unmarshal %s into a list", data.type_name())));
  }
  // All elements are checked before the copy, so a bad one raises with *out untouched. Null
  // elements are let through.
  for (const json& e : data) {
    if (!e.is_object() && !e.is_null()) {
      act::Raise(
          act::Error(act::Sprintf("json: cannot unmarshal %s into a dictionary", e.type_name())));
    }
  }
  *out = data;
}

// Null becomes an empty string; any other value that is not a string makes get() throw, and the
// operation then raises.
std::string ReadText(const json& data) {
  return data.is_null() ? std::string() : data.get<std::string>();
}

// Calls without a result: POST the form and raise a refusal.
void Post(std::string_view path, httpc::Form form) {
  // The empty "t" that the callers put into the form is a marker for request(): without it the
  // call would go out with neither session check nor token.
  Check(exec(request("POST", path, std::move(form))));
}

}  // namespace

void GetPlanList(std::string_view model, json* plans) {
  // Starts as an array because the reply may bring no data at all. The caller's value is replaced
  // after Check has passed, so a refusal leaves it unchanged.
  json out = json::array();
  Check(exec(request("GET", "/api/list/plan", {{"t", {""}}, {"model", {std::string(model)}}}),
             [&](const json& data) { ReadDictList(data, &out); }));
  *plans = std::move(out);
}

std::string GetNextSn(std::int64_t pid) {
  std::string sn;
  Check(exec(request("GET", "/api/mfg/snnext", {{"t", {""}}, {"pid", {std::to_string(pid)}}}),
             [&](const json& data) { sn = ReadText(data); }));
  return sn;
}

void SetRepair(std::string_view sns) {
  Post("/api/repair", {{"t", {""}}, {"sns", {std::string(sns)}}});
}

void SetReport(std::string_view sn, std::string_view rpt) {
  Post("/api/mfg/report", {{"t", {""}}, {"sn", {std::string(sn)}}, {"rpt", {std::string(rpt)}}});
}

// Sends the file in order, one chunk per request, and lets the code in the reply steer the loop:
// 100 goes on to the next chunk, 200 ends the upload, anything else is a refusal. An empty file
// sends nothing and succeeds.
act::Error Upload(const std::string& path) {
  try {
    std::shared_ptr<internal::Session> s = internal::Current();
    std::ifstream in(path, std::ios::binary);
    if (!in) act::Raise(act::ErrnoError("open " + path, errno));
    std::error_code ec;
    std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec) act::Raise(act::Error(act::Sprintf("stat %s: %s", path, ec.message())));
    // The token is read once, so all chunks carry the same one. The chunk count is rounded up:
    // 40000 bytes give (40000 + 16383) / 16384 = 3, and 16384 bytes give 1.
    httpc::Form form{{"t", {s->Token()}},
                     {"name", {internal::BaseName(path)}},
                     {"cnt", {std::to_string((size + kChunkSize - 1) / kChunkSize)}}};
    const act::Value attrs[] = {"file", path};
    std::string chunk(kChunkSize, '\0');
    for (int idx = 1;; ++idx) {
      in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      auto n = static_cast<std::size_t>(in.gcount());
      // A file of exactly 16384 bytes fills the first read without reaching the end, so the next
      // read returns nothing and ends the loop here. A short last chunk sets eof at once and ends
      // it after its reply.
      if (n == 0) {
        if (in.bad()) act::Raise(act::Error(act::Sprintf("read %s: I/O error", path)));
        break;
      }
      // Takes just the n bytes read; the rest of the buffer still holds the previous chunk.
      form["file"] = {chunk.substr(0, n)};
      form["idx"] = {std::to_string(idx)};
      httpc::HttpRequest req;
      if (act::Error err =
              httpc::MakeRequest("POST", s->config().Addr + "/api/upload", form, &req)) {
        act::Raise(err);
      }
      // One chunk may take this long, whatever its HTTP status.
      req.deadline = std::chrono::steady_clock::now() + kUploadTimeout;
      std::string body;
      if (act::Error err = httpc::ExecHttpRequest(
              req, [&](const httpc::HttpRequest&, const httpc::HttpResponse& resp) {
                body = resp.body;
                return act::Error();
              })) {
        act::Raise(err);
      }
      json reply = json::parse(body);
      // Stays 0 when the reply is null, which then counts as a refusal with an empty message.
      int code = 0;
      std::string mesg;
      if (IsRecord(reply, "the upload reply")) {
        ReadField(reply, "code", code);
        ReadField(reply, "mesg", mesg);
      }
      if (code == 200) break;
      if (code != 100) {
        internal::DebugLog("上传文件失败", attrs);
        return act::Error("upload failed: " + mesg);
      }
      if (in.eof()) break;
    }
    if (in.bad()) act::Raise(act::Error(act::Sprintf("read %s: I/O error", path)));
    internal::DebugLog("上传文件成功", attrs);
    return {};
  } catch (...) {
    return act::ToError(std::current_exception());
  }
}

SnVerification VerifySN(std::string_view serial) {
  SnVerification out;
  // Serves both outcomes: exec runs it on a 200, and the code below runs it on a refusal's data.
  // Null leaves items unset, while an empty array gives an empty list.
  auto read_items = [&](const json& data) {
    if (data.is_null()) return;
    out.items = data.get<std::vector<InventoryItem>>();
  };
  zel::Reply reply =
      exec(request("GET", "/api/verifysn", {{"t", {""}}, {"serial", {std::string(serial)}}}),
           read_items);
  out.code = reply.Code();
  out.mesg = reply.Mesg();
  if (out.code != 200) {
    // A refusal carries the ERP's items too; the callers pass them on. Data that are not
    // items (a failure's stack lines) give none.
    try {
      read_items(reply.Data());
    } catch (...) {
      out.items.reset();
    }
  }
  return out;
}

act::Error GetResource(std::string_view uri, const httpc::BodySink& sink) {
  return internal::Download("/api/getres", "uri", uri, sink);
}

// There is no data to read: returning without a raise is the positive answer.
void IsCompatible(std::string_view psn, std::string_view dsn) {
  Check(exec(request("GET", "/api/compatible",
                     {{"t", {""}}, {"psn", {std::string(psn)}}, {"dsn", {std::string(dsn)}}})));
}

// Posts to the same path as Stock; the field wrote=false sets the two calls apart.
void RegisterSN(std::string_view serial) {
  Post("/api/mfg/stock", {{"t", {""}}, {"serial", {std::string(serial)}}, {"wrote", {"false"}}});
}

void Stock(std::string_view serial, const std::vector<std::string>& parts) {
  httpc::Form form{{"t", {""}}, {"serial", {std::string(serial)}}};
  if (!parts.empty()) {
    std::string joined;
    for (const std::string& p : parts) joined += (joined.empty() ? "" : ",") + p;
    form["parts"] = {joined};
  }
  Post("/api/mfg/stock", std::move(form));
}

void Complete(std::string_view sn) {
  Post("/api/mfg/complete", {{"t", {""}}, {"sn", {std::string(sn)}}});
}

void GetShip(json* orders) {
  json out = json::array();
  Check(exec(request("GET", "/api/cart/ship", {{"t", {""}}}),
             [&](const json& data) { ReadDictList(data, &out); }));
  *orders = std::move(out);
}

std::uint32_t VerifyEfuse(std::int64_t cid, std::string_view sn) {
  std::uint32_t efuse = 0;
  Check(exec(
      request("GET", "/api/verify/efuse",
              {{"t", {""}}, {"cid", {std::to_string(cid)}}, {"sn", {std::string(sn)}}}),
      [&](const json& data) {
        if (data.is_null()) return;
        double v = data.get<double>();
        // The range is tested first because converting a negative or too large double to an
        // integer is undefined. The round trip then catches fractions: 1.5 becomes 1 and no longer
        // matches.
        if (v < 0 || v > 4294967295.0 || v != static_cast<double>(static_cast<std::uint64_t>(v))) {
          act::Raise(act::Error(act::Sprintf("json: cannot unmarshal number %v into uint32", v)));
        }
        efuse = static_cast<std::uint32_t>(v);
      }));
  return efuse;
}

void SetEfuse(std::int64_t cid, std::string_view sn, std::uint32_t efuse) {
  Post("/api/verify/efuse", {{"t", {""}},
                             {"cid", {std::to_string(cid)}},
                             {"sn", {std::string(sn)}},
                             {"efuse", {std::to_string(efuse)}}});
}

void RegisterFc(std::string_view sn) {
  Post("/api/reg/fc", {{"t", {""}}, {"sn", {std::string(sn)}}});
}

// Empty key and cpu are still sent as empty fields, and a reply without data gives an empty
// string.
std::string GetFcCfg(std::string_view sn, std::string_view key, std::string_view cpu) {
  std::string value;
  Check(exec(request("GET", "/api/fwcfg/sn",
                     {{"t", {""}},
                      {"sn", {std::string(sn)}},
                      {"key", {std::string(key)}},
                      {"cpu", {std::string(cpu)}}}),
             [&](const json& data) { value = ReadText(data); }));
  return value;
}

}  // namespace erp
