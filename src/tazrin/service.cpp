/*
 * Takes the process from a configuration path to a serving listener and back down. LoadService
 * reads the settings, opens what they name and leaves the results in the shared Runtime, raising
 * on failure; ReportStartFailure turns what was raised into text for operators. Service::Start
 * then builds the domain libraries' dependencies from that Runtime, starts the background tasks
 * and registers routes, and StartHTTP opens the listener last, so no request meets a half-filled
 * Runtime. Stop goes the other way: listener first, then the tasks, the log and at the end the
 * database they use.
 */
#include "tazrin/service.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <thread>

#include "act/act.h"
#include "act/stderr.h"
#include "apilog/apilog.h"
#include "console/embedded.h"
#include "console/gui.h"
#include "erp/erp.h"
#include "factory/version.h"
#include "http/file_server.h"
#include "http/router.h"
#include "http/server.h"
#include "ident/ident.h"
#include "keystore/backup.h"
#include "keystore/keys.h"
#include "keystore/keystore.h"
#include "keystore/secret.h"
#include "line/line.h"
#include "rask/rask.h"
#include "store/store.h"
#include "tazrin/health.h"
#include "token/token.h"
#include "zel/catalog.h"
#include "zel/ipnet.h"
#include "zel/openapi.h"
#include "zel/reply.h"
#include "zel/trace.h"

namespace tazrin {

namespace {

// Wraps the message in a CheckError, the type by which ReportStartFailure tells a failed check
// from other errors. It never returns, so callers need no else branch.
[[noreturn]] void Check(std::string message) {
  act::Raise(act::Error(std::make_shared<CheckError>(std::move(message))));
}

// Whether `text` reads as an absolute URL with an http or https scheme. Anything that does
// not parse as a URL (bad escapes, control characters, a bad port) is refused too.
bool IsHttpUrl(const std::string& text) {
  // Read as unsigned so that UTF-8 bytes, 0x80 and up, pass; as a signed char they would be
  // negative and count as control characters.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f || c == ' ') return false;
  }
  for (std::size_t i = text.find('%'); i != std::string::npos; i = text.find('%', i + 1)) {
    if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      return false;
    }
  }
  std::size_t colon = text.find(':');
  std::string scheme = colon == std::string::npos ? "" : text.substr(0, colon);
  bool scheme_ok = !scheme.empty() && std::isalpha(static_cast<unsigned char>(scheme[0]));
  // Checks and lowercases in one pass, so "HTTPS" matches the lower-case names compared at the
  // end.
  for (char& c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      scheme_ok = false;
    }
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // Must come before the next line: without a colon the scheme is empty and the function ends
  // here, whereas colon + 1 would wrap to 0.
  if (!scheme_ok) return false;
  std::string rest = text.substr(colon + 1);
  if (rest.starts_with("//")) {
    // For "//frs.local:8080/api" the slash is found at 16, and 16 - 2 = 14 characters give
    // "frs.local:8080". With no path, query or fragment the count is npos - 2, which substr cuts
    // to the end of the text.
    std::string authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
    // Drops user information up to the last '@', so that the colon in "user:pw@host" is not taken
    // for the one before a port.
    authority =
        authority.substr(authority.rfind('@') == std::string::npos ? 0 : authority.rfind('@') + 1);
    std::size_t port_at = authority.rfind(':');
    // A ']' after the last colon means the colon belongs to an IPv6 address: "[::1]" has no port,
    // while "[::1]:8080" has 8080 checked. An empty port, as in "host:", passes.
    if (port_at != std::string::npos && authority.find(']', port_at) == std::string::npos) {
      for (char c : authority.substr(port_at + 1)) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
      }
    }
    if (authority.starts_with("[") && authority.find(']') == std::string::npos) return false;
  }
  return scheme == "http" || scheme == "https";
}

// `key` is the setting as written in the configuration, used when it is absent; `name` is the
// label shown when its value is malformed. Raises instead of returning an error.
void CheckUpstream(const std::string& value, const char* key, const char* name) {
  if (value.empty()) Check(act::Sprintf("missing '%s'", key));
  if (!IsHttpUrl(value)) Check(act::Sprintf("%s必须是HTTP(S) URL格式", name));
}

std::string ProgramName(const std::string& program) {
  return std::filesystem::path(program).filename().string();
}

// The buffer starts zeroed and its last byte is never offered to gethostname, so even a truncated
// name is terminated. On failure the result is empty, and StartHTTP then leaves the address out of
// the replies' fixed fields.
std::string HostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

// The allow-all CORS rule of debug mode: any page may call, with credentials.
void AllowAll(http::ResponseWriter& w, const http::Request& r) {
  // A request without an Origin header gets no CORS headers, and an OPTIONS one is not answered
  // here.
  const std::string* origin = r.headers.Find("Origin");
  if (origin == nullptr) return;
  http::Headers& h = w.Header();
  // The caller's origin is echoed because browsers reject "*" when credentials are allowed. The
  // answer thus differs by origin, which Vary tells caches.
  h.Set("Access-Control-Allow-Origin", *origin);
  h.Set("Access-Control-Allow-Credentials", "true");
  h.Set("Access-Control-Allow-Methods", "GET, HEAD, OPTIONS, POST, DELETE, PUT, PATCH");
  h.Set("Access-Control-Allow-Headers", "Content-Type, Authorization, X-CSRF-Token");
  h.Set("Vary", "Origin");
  if (r.method == "OPTIONS") w.WriteHeader(204);
}

// Shared by the check in LoadConfig and the real start in StartHTTP, so both compile the same
// filters.
apilog::Settings CallLogSettings(const ApiLogConfig& c) {
  apilog::Settings s{.logger = c.logger, .filter = {}};
  for (const ApiLogFilter& f : c.filter) s.filter.push_back({f.subj, f.expr, f.rate, f.fold});
  return s;
}

// The deleter does nothing: the server wants a shared pointer, but the handler belongs to someone
// else and must outlive every copy of it.
std::shared_ptr<http::Handler> Unowned(http::Handler& h) {
  return std::shared_ptr<http::Handler>(&h, [](http::Handler*) {});
}

}  // namespace

// The order matters: decoding comes before Settle, and the secret is loaded before the token key
// that may be derived from it. The logging section must hold a value by the time InitLogging is
// reached.
void LoadConfig(const std::string& path, config* c) {
  std::string text;
  act::Assert(ReadFile(path, &text));
  act::Assert(DecodeConfig(text, c));
  // The call log's filters are checked here; the log compiles them again when it starts.
  if (c->api_log) act::Assert(apilog::ApiLog(CallLogSettings(*c->api_log)).Init());
  Settle(path, c);

  // The access-token key: the configured seed's digest, or a key derived from the
  // installation secret, so that no key is built into the program.
  act::Assert(keystore::LoadSecret(c->secret_file, &Rt().secret));
  act::Assert(token::Init(c->token_seed.empty()
                              ? keystore::DeriveKey(Rt().secret, "tazrin access token", 16)
                              : keystore::Md5(c->token_seed)));

  act::Assert(kesh::InitLogging(*c->logging));
  Rt().log_writer = kesh::NewWriter();
  act::SetLogWriter(Rt().log_writer);

  if (c->dsn) {
    // Settings left empty take the running executable's file name: a link to /opt/bin/tazrin gives
    // "tazrin" for both. The link is read instead of argv[0], which the caller of the program can
    // set freely.
    const std::string program = ProgramName(std::filesystem::read_symlink("/proc/self/exe"));
    if (c->dsn->Name.empty()) c->dsn->Name = program;
    if (c->dsn->User.empty()) c->dsn->User = program;
    Rt().mysql = c->dsn->Connect("mysql");
    Rt().mysql->Ping();
  }
  // The upload service answers browsers of other origins itself.
  if (c->upload) c->upload->cors = true;
}

// Works on a local config and moves it into the Runtime as the last step, so rt.cfg is untouched
// when a step raises. The secret, log writer, database and stations go into the Runtime along the
// way and may already be set by then.
void LoadService(const std::string& path) {
  Runtime& rt = Rt();
  config c = Defaults();
  LoadConfig(path, &c);
  CheckUpstream(c.frs_addr, "frs_addr", "FRS");
  CheckUpstream(c.ccs_addr, "ccs_addr", "CCS");
  act::Assert(erp::Init(erp::Config{.Addr = c.erp.addr,
                                    .ApiKey = c.erp.api_key,
                                    .ApiSecret = c.erp.api_secret,
                                    .TotpSecret = c.erp.totp_secret}));
  act::Assert(store::DB::Open(c.database, store::Options{.mode = 0600}, &rt.db));
  std::string stations;
  act::Assert(ReadFile(c.station_cfg, &stations));
  act::Assert(DecodeStations(stations, &rt.stations));
  // Smaller lifetimes, zero and negative ones included, are raised to 60; 3600 stays as it is.
  if (c.token_ttl < 60) c.token_ttl = 60;
  // A bound of zero would refuse every report: it means the default.
  if (c.report_limit <= 0) c.report_limit = Defaults().report_limit;
  if (c.report_entries <= 0) c.report_entries = Defaults().report_entries;
  rt.log = kesh::NewLogger();
  rt.dbg = kesh::NewDebugger();
  // Installed once rt.dbg is assigned. The callback fetches it through Rt() on each message, so it
  // captures nothing.
  erp::SetDebugLog([](std::string_view message, std::span<const act::Value> attrs) {
    Rt().dbg.Emit(message, attrs);
  });
  // `c` is moved from here; later code reads the settings through rt.cfg.
  rt.cfg = std::move(c);
}

// The most specific case is tested first. A missing upstream address, for instance, arrives as a
// CheckError and prints "loadConfig: missing 'frs_addr'" without a stack.
int ReportStartFailure(std::exception_ptr e, const std::string& conf_arg) {
  act::Error err = act::ToError(e);
  if (const CheckError* check = err.As<CheckError>()) {
    act::Stderr("loadConfig: %s", check->Text());
  } else if (act::IsNotExist(err)) {
    act::Stderr("ERROR: configuration '%s' not found", conf_arg);
  } else {
    // Text and stack are gathered first and handed over in a single Write, which keeps them
    // together.
    std::string out = err.Text() + "\n";
    for (const std::string& line : act::StackLinesOf(e)) out += "  " + line + "\n";
    act::StdErr()->Write(out);
  }
  return 1;
}

// Background tasks, each stopped and joined by Stop.
struct Service::Tasks {
  // Each task must return soon after its stop token is set, because Stop joins them with no time
  // limit.
  std::vector<std::jthread> threads;
  std::shared_ptr<rask::Handler> uploader;  // its merge task stops with the others
  std::unique_ptr<apilog::ApiLog> api_log;  // stops right after the listener
  HealthDeps health;                        // what GET /api/health looks at
  // The jthread passes its own stop token to the task, so request_stop on the thread reaches it.
  void Run(std::function<void(std::stop_token)> task) { threads.emplace_back(std::move(task)); }
};

// Tasks exists from construction on, so Stop can use it even if Start was never called or failed
// early.
Service::Service() : tasks_(std::make_unique<Tasks>()) {}
// After an explicit Stop this runs Stop a second time, so every step there must bear repetition.
Service::~Service() { Stop(); }

// Call once, after LoadService. The dependencies point into the process-wide Runtime, whose
// address never changes, so ident, keystore and line can refer to one another and to the database.
// An error return leaves started tasks running until Stop or the destructor ends them.
act::Error Service::Start(const std::string& program) {
  Runtime& rt = Rt();
  const config& c = rt.cfg;
  rt.ident = ident::Deps{.db = rt.db.get(), .otp_issuer = c.otp_issuer, .token_ttl = c.token_ttl};
  rt.keystore = keystore::Deps{
      .db = rt.db.get(), .ident = &rt.ident, .seal_key = keystore::MasterKeySealKey(rt.secret)};
  ident::RegisterApi(rt.ident);
  keystore::RegisterApi(rt.keystore);

  // Copied so that the task owns its path.
  const std::string backups = c.backup_dir;
  tasks_->Run([&rt, backups](std::stop_token stop) {
    keystore::RunBackups(stop, *rt.db, backups, rt.log);
  });
  if (const std::optional<UploadConfig>& u = c.upload) {
    // The upload folders exist from here on, before the store's first clean-up.
    if (act::Error err = rask::Handler::New(rask::Settings{.queue = u->queue,
                                                           .store = u->store,
                                                           .limit = u->limit,
                                                           .chunk = u->chunk,
                                                           .conns = u->conns,
                                                           .cors = u->cors,
                                                           .isolated = u->isolated,
                                                           .check = u->check,
                                                           .verify = u->verify},
                                            &tasks_->uploader)) {
      // The backup task is already running here; the destructor's Stop joins it.
      return err;
    }
  }
  // The folders the upload service really uses: what the section left empty has its default.
  const std::string upload_store = tasks_->uploader ? tasks_->uploader->settings().store : "";
  const std::string upload_queue = tasks_->uploader ? tasks_->uploader->settings().queue : "";
  rt.line = line::Deps{.ident = &rt.ident,
                       .keystore = &rt.keystore,
                       .frs_addr = c.frs_addr,
                       .ccs_addr = c.ccs_addr,
                       .default_fw_key = line::DefaultFirmwareKey(rt.secret),
                       .report_dir = c.report_dir,
                       .report_limits = {.bytes = c.report_limit, .entries = c.report_entries},
                       .upload_store = upload_store,
                       .upload_isolated = tasks_->uploader && tasks_->uploader->settings().isolated,
                       .station_models = {}};
  // Only the models of each station are passed on, keyed by station name.
  for (const auto& [name, station] : rt.stations) rt.line.station_models[name] = station.models;
  line::RegisterApi(rt.line);
  // Registered before the listener and call log exist: the callbacks look at both pointers on
  // every call and report zeros while they are null. The limit is raised to at least 0 before the
  // cast, since -1 would become 18446744073709551615.
  tasks_->health = HealthDeps{
      .db = rt.db.get(),
      .backup_dir = c.backup_dir,
      .upload_store = upload_store,
      .upload_limit = static_cast<std::uint64_t>(
          tasks_->uploader ? std::max<std::int64_t>(tasks_->uploader->settings().limit, 0) : 0),
      .started = std::chrono::system_clock::now(),
      .queue_length = [this] { return server_ ? server_->QueueLength() : 0; },
      .call_log =
          [this] {
            const apilog::Logger* logger = tasks_->api_log ? tasks_->api_log->logger() : nullptr;
            if (logger == nullptr) return CallLogBatches{};
            const apilog::LoggerStats stats = logger->Stats();
            return CallLogBatches{.posted = stats.posted_batches, .dropped = stats.dropped_batches};
          }};
  RegisterHealth(tasks_->health);
  // Stored in the Runtime because the /api/version action reads it on each request.
  rt.gui_version =
      console::Mount(zel::DefaultRouter(), console::Deps{.files = console::ConsoleFiles(),
                                                         .gui_path = c.gui_path,
                                                         .upload_store = upload_store,
                                                         .upload_queue = upload_queue,
                                                         .uploader = tasks_->uploader,
                                                         .ident = &rt.ident,
                                                         .log = &rt.log});
  // An empty folder means there is no uploader and so nothing to clean.
  if (!upload_store.empty()) {
    tasks_->Run([&rt, upload_store](std::stop_token stop) {
      console::RunStoreCleaner(stop, upload_store, rt.log);
    });
  }
  rt.log("tazrin starting...", "config", c.source, "port", c.port, "path", c.logging->Path);
  std::printf("tazrin: port=%d; config=%s; log=%s\n", c.port, c.source.c_str(),
              c.logging->Path.c_str());
  // Output to a pipe or file is block-buffered, so without the flush these lines could stay unseen
  // while the service runs.
  std::fflush(stdout);
  return StartHTTP(program);
}

// Last step of Start. Reply fields, hooks, CORS rule and routes are all set before the server
// starts, since requests may come in at once after that.
act::Error Service::StartHTTP(const std::string& program) {
  Runtime& rt = Rt();
  const config& c = rt.cfg;

  // Without configured values the program's file name and the host name stand in:
  // "/usr/bin/tazrin" gives "tazrin".
  auto info = std::make_shared<zel::ServiceInfo>(
      zel::ServiceInfo{.Name = c.service.name.empty() ? ProgramName(program) : c.service.name,
                       .Address = c.service.address.empty() ? HostName() : c.service.address,
                       .Version = factory::SysVer(),
                       .Environ = c.service.environ});
  nlohmann::json fixed = {{"service", info->Name}, {"version", info->Version}};
  if (!info->Environ.empty()) fixed["environ"] = info->Environ;
  if (!info->Address.empty()) fixed["address"] = info->Address;
  zel::FixedReplyFields(fixed);
  zel::SetServiceInfo(info);
  // LoadConfig only tested the filters on a temporary object; this one is kept in Tasks, where the
  // health callback and Stop find it.
  if (c.api_log) {
    tasks_->api_log = std::make_unique<apilog::ApiLog>(CallLogSettings(*c.api_log));
    if (act::Error err = tasks_->api_log->Init()) return err;
    tasks_->api_log->Start(0.01, c.logging ? &*c.logging : nullptr, info);
  }

  // The text goes in as an argument, not as the format, so a percent sign in it is harmless. Each
  // stack line becomes a log entry of its own.
  zel::SetFailureLogHook([](const std::string& text, const std::vector<std::string>& stack) {
    act::Log("%s", text);
    for (const std::string& line : stack) act::Log("- %s", line);
  });
  zel::Register(
      zel::New("/api/version")
          ->WithHandlers(zel::Handler("GET").WithActions(
              {[](zel::Args&, http::ResponseWriter&, http::Request&) -> zel::ActionResult {
                return zel::Reply(200).WithData(
                    nlohmann::json{{"core", factory::SysVer()}, {"gui", Rt().gui_version}});
              }}))
          ->NonBlocking());
  const bool debug = c.logging->Debug;
  zel::SetDebugMode(debug);
  if (debug) {
    zel::SetDefaultCORSHandler(AllowAll);
    // A prefix length of 0 fixes no bits, so this range holds every IPv4 address.
    auto anyone = std::make_shared<zel::NetRange>(std::vector{*zel::IpNet::Parse("0.0.0.0/0")});
    zel::Register(zel::ListAPIs("/api", anyone));
    zel::Register(zel::OpenApiDoc("/api/openapi.json", anyone));
  } else {
    zel::SetDefaultCORSHandler(zel::SameOrigin(c.cors));
    zel::Register(zel::ListAPIs("/api", nullptr));
    zel::Register(zel::OpenApiDoc("/api/openapi.json", nullptr));
  }

  // http_port wins over port, and the scheme's usual port comes last: 0 and 8443 give 8443, while
  // 0 and 0 give 443 with TLS and 80 without. TLS needs both the certificate and the key file
  // named.
  int port = c.http_port > 0 ? c.http_port : c.port;
  const bool tls = !c.tls_cert.empty() && !c.tls_pkey.empty();
  if (port <= 0) port = tls ? 443 : 80;
  // Tested before the cast to 16 bits below, where 65536 would turn into 0.
  if (port > 65535) return act::Error(act::Sprintf("listen tcp: address %d: invalid port", port));
  http::ServerOptions options{.port = static_cast<std::uint16_t>(port),
                              .read_timeout = std::chrono::seconds(60),
                              .write_timeout = std::chrono::seconds(300)};
  if (c.upload && c.upload->chunk > 0) {
    // The server reads a whole body before any handler sees it, with one limit for every
    // route; uploads are the only large bodies, so their chunk bounds a request's memory.
    // Forms elsewhere stay far below kFormBodyBytes.
    constexpr std::uint64_t kFormBodyBytes = 1 << 20;
    // A chunk of 4194304 gives a limit of 4196352; one of 65536 gives only 67584, so the 1048576
    // for forms applies instead.
    options.max_body_bytes =
        std::max<std::uint64_t>(static_cast<std::uint64_t>(c.upload->chunk) + 2048, kFormBodyBytes);
  }
  if (tls) {
    options.tls_cert_file = c.tls_cert;
    options.tls_key_file = c.tls_pkey;
  }
  std::printf("start %s service on port %d\n", tls ? "https" : "http", port);
  std::fflush(stdout);
  // Kept in server_ even if Start below fails, so Stop will still call the server's Stop.
  server_ = std::make_unique<http::Server>(options, Unowned(zel::DefaultRouter()));
  return server_->Start();
}

// Also runs after a Start that failed part way, hence the null checks. The listener goes first so
// that requests in progress can still use the call log, the uploader and the database.
void Service::Stop() {
  if (server_) server_->Stop();
  // The calls answered until now are posted (within the log's own bound).
  if (tasks_->api_log) tasks_->api_log->Stop();
  // All tasks are asked to stop before the first join, so they wind down side by side; clear alone
  // would ask and join them one after another.
  for (std::jthread& t : tasks_->threads) t.request_stop();
  tasks_->threads.clear();  // joins
  if (tasks_->uploader) tasks_->uploader->Stop();
  Runtime& rt = Rt();
  // Flushed before the log files are closed below, and after the joins, so that what the tasks
  // logged last is included.
  if (rt.log_writer) rt.log_writer->Flush();
  // Only a handler that writes rotated files needs closing; for any other kind the cast gives
  // null.
  if (auto files = std::dynamic_pointer_cast<kesh::RotatedHandler>(kesh::CurrentHandler())) {
    files->Close();
  }
  // Comes last because the backup task, joined above, works on this database. The object itself
  // stays in the Runtime, so the pointers held by the domain libraries do not dangle.
  if (rt.db) rt.db->Close();
}

}  // namespace tazrin
