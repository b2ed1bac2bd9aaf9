/*
 * Simulates an ERP over HTTP from a YAML seed. ParseSeed builds the starting state, the
 * constructor lists the routes, and Mount turns them into handlers that pass a request through the
 * fault switch, the session check and then its operation. Operations run with mu_ held, change the
 * shared stock, sessions, uploads and reports, and leave their answer in a Call. A firmware
 * download instead leaves a function there, which runs after the lock is released, so its counters
 * are stepped outside the lock. The simulator must stay at one address and outlive the router,
 * since the handlers keep a pointer to it.
 */
#include "erpsim/sim.h"

#include <archive.h>
#include <archive_entry.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "act/codec.h"
#include "act/duration.h"
#include "act/format.h"
#include "act/strings.h"
#include "crypto/crypto.h"
#include "erpsim/m2m_auth.h"
#include "http/request.h"
#include "http/response.h"
#include "http/router.h"
#include "line/line.h"
#include "zel/api.h"
#include "zel/reply.h"

namespace erpsim {

using nlohmann::json;

// The context of one request, living in the handler's frame. `args` and `req` are borrowed from
// the server, so they are good only while that handler runs. An operation reads its parameters
// here and leaves either a reply or a `write` function.
struct Simulator::Call {
  zel::Args& args;
  http::Request& req;
  zel::Reply reply{200};
  std::vector<std::pair<std::string, std::string>> headers;  // added to the answer
  Fault fault;  // the fault switch that took the call, if one did
  // When set, the operation answers by itself through this, after the state lock is
  // released (a long download must not hold the simulator).
  std::function<void(http::ResponseWriter&)> write;

  std::string Param(const std::string& name) const { return args.Extra(name); }
  // Replaces the whole reply, so data that goes with an error has to be attached afterwards, as
  // VerifySn does. The message is passed as an argument to "%s", so a percent sign in it is not
  // read as a format.
  void Answer(int code, std::string mesg = {}) {
    reply = zel::Reply(code);
    if (!mesg.empty()) reply.WithHelp("%s", {act::Value(std::move(mesg))});
  }
  void Data(const json& data) { reply = zel::Reply(200).WithData(data); }
};

namespace {

// The whole text must be a number: "-5" passes, while "12x", "+5" and empty text fail. After "12x"
// `*out` already holds 12, so a caller must not use it when this returns false.
bool ParseInt(std::string_view text, std::int64_t* out) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && p == text.data() + text.size() && !text.empty();
}

bool IsHex32(std::string_view id) {
  return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c)) != 0;
         });
}

// Each byte gives two digits, so RandomHex(16) is 32 characters long.
std::string RandomHex(std::size_t n) { return crypto::HexEncode(crypto::RandomBytes(n)); }

// Empty pieces are dropped, so ",A,,B" gives A and B, and text made only of commas gives an empty
// list. Spaces are kept as part of a serial.
std::vector<std::string> SplitComma(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ',');) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

// Fields that are unset are left out rather than sent as null or zero: complete, efuse, owner and
// parts appear only when they hold something. Owner and parts are given as objects with a serial,
// not as bare strings.
json ItemJson(const Item& it) {
  json j{{"id", it.id},     {"serial", it.serial}, {"model", it.model}, {"status", it.status},
         {"plan", it.plan}, {"repair", it.repair}, {"ref", 0}};
  if (it.complete) j["complete"] = true;
  if (it.efuse != 0) j["efuse"] = it.efuse;
  if (!it.owner.empty()) j["owner"] = json{{"serial", it.owner}};
  if (!it.parts.empty()) {
    json parts = json::array();
    for (const std::string& p : it.parts) parts.push_back(json{{"serial", p}});
    j["parts"] = parts;
  }
  return j;
}

// Returns a pointer into the vector, or nullptr when the serial is unknown. Adding to the stock
// may move the items, so a pointer taken before a push_back must be looked up again. With
// duplicate serials the first one wins.
Item* FindItem(std::vector<Item>& stock, const std::string& serial) {
  auto it =
      std::find_if(stock.begin(), stock.end(), [&](const Item& i) { return i.serial == serial; });
  return it == stock.end() ? nullptr : &*it;
}

// Identifiers match without regard to case, so a jig registered as "AB..." is found as "ab...".
// The four-iterator std::equal also compares lengths, so a shorter id never matches as a prefix.
// The pointer has the same limits as FindItem's.
Jig* FindJig(std::vector<Jig>& jigs, const std::string& id) {
  auto it = std::find_if(jigs.begin(), jigs.end(), [&](const Jig& j) {
    return std::equal(j.id.begin(), j.id.end(), id.begin(), id.end(), [](char a, char b) {
      return std::tolower(static_cast<unsigned char>(a)) ==
             std::tolower(static_cast<unsigned char>(b));
    });
  });
  return it == jigs.end() ? nullptr : &*it;
}

// Uses the host's time zone, through the reentrant localtime_r, because operations may run on
// several server threads.
std::string LocalTime(std::int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// 100 MiB, or 104857600 bytes, counted over the chunks held for one upload.
constexpr std::int64_t kUploadLimit = std::int64_t{100} << 20;

// The upload protocol's own answer: {data, mesg, code} in this order, HTTP 200.
zel::Reply UploadReply(int code, const std::string& mesg, const std::optional<std::string>& data) {
  // ordered_json keeps the order of insertion; plain json would sort the keys as code, data, mesg.
  // A missing `data` leaves the key out, while an empty string is sent as an empty value, which is
  // how a finished upload is told from a refused one.
  nlohmann::ordered_json j;
  if (data) j["data"] = *data;
  j["mesg"] = mesg;
  j["code"] = code;
  zel::Reply r = zel::Reply::Raw(200);
  r.WithData(j.dump()).WithMimeType("application/json");
  return r;
}

// Top-level entries of a zip archive; an error when it is not one.
act::Error ReadZip(const std::string& bytes, std::map<std::string, std::string>* entries) {
  // The deleter frees the reader on each of the returns below, including those that take their
  // message from it first.
  std::unique_ptr<archive, int (*)(archive*)> a(archive_read_new(), archive_read_free);
  archive_read_support_format_zip(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return act::Error(archive_error_string(a.get()) ? archive_error_string(a.get()) : "not a zip");
  }
  archive_entry* e = nullptr;
  int rc;
  // Each entry is read whole into memory, and a repeated name replaces the earlier data. The loop
  // stops at whatever is not ARCHIVE_OK, so the test after it must tell the normal end of the
  // archive from a damaged one; a warning counts as an error too. Entries read before the error
  // stay in the map.
  while ((rc = archive_read_next_header(a.get(), &e)) == ARCHIVE_OK) {
    std::string name = archive_entry_pathname(e) ? archive_entry_pathname(e) : "";
    std::string data;
    char buf[8192];
    la_ssize_t n;
    while ((n = archive_read_data(a.get(), buf, sizeof buf)) > 0) data.append(buf, n);
    if (n < 0) return act::Error(archive_error_string(a.get()));
    (*entries)[name] = std::move(data);
  }
  if (rc != ARCHIVE_EOF) {
    return act::Error(archive_error_string(a.get()) ? archive_error_string(a.get()) : "not a zip");
  }
  return {};
}

// Write callback for libarchive. It must return the number of bytes taken, and as a string takes
// them all, that is always n.
la_ssize_t AppendToString(archive*, void* out, const void* buf, size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

// Entries go out in name order, because the map is sorted, and share one modification time. `out`
// is declared before the writer so that it is still there when the writer is freed.
std::string WriteZip(const std::map<std::string, std::string>& entries, std::int64_t mtime) {
  std::string out;
  std::unique_ptr<archive, int (*)(archive*)> a(archive_write_new(), archive_write_free);
  archive_write_set_format_zip(a.get());
  // Keeps libarchive from padding the last block, so the string ends where the zip data ends.
  archive_write_set_bytes_in_last_block(a.get(), 1);
  archive_write_open(a.get(), &out, nullptr, AppendToString, nullptr);
  for (const auto& [name, data] : entries) {
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> e(archive_entry_new(),
                                                               archive_entry_free);
    archive_entry_set_pathname(e.get(), name.c_str());
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), 0644);
    // The size has to be set before the header is written, as the header carries it and libarchive
    // limits the entry's data to it.
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(data.size()));
    archive_entry_set_mtime(e.get(), static_cast<time_t>(mtime), 0);
    archive_write_header(a.get(), e.get());
    archive_write_data(a.get(), data.data(), data.size());
  }
  // Closing writes the zip's central directory through the callback, so it has to happen before
  // `out` is returned.
  archive_write_close(a.get());
  return out;
}

}  // namespace

// Takes bare seconds or the text form act::ParseDuration reads: "90" and "90s" both give 90000 ms.
// Negative values are refused in both forms and zero is allowed, so a caller that needs a positive
// time must check, as main does. `*out` is left alone on failure.
act::Error ParseDuration(std::string_view text, std::chrono::milliseconds* out) {
  // A bare number counts seconds.
  std::int64_t plain = 0;
  if (!text.empty() && ParseInt(text, &plain)) {
    if (plain < 0) return act::Error(act::Sprintf("invalid duration %q", text));
    *out = std::chrono::seconds(plain);
    return {};
  }
  act::Duration d{};
  // act::Catch turns a failure of the parser into an error value, so callers have one kind of
  // failure to handle.
  if (act::Error err = act::Catch([&] { d = act::ParseDuration(text); })) return err;
  if (d < act::Duration::zero()) return act::Error(act::Sprintf("invalid duration %q", text));
  *out = std::chrono::duration_cast<std::chrono::milliseconds>(d);
  return {};
}

namespace {

// A missing key reads as empty text here and as the default in Num. A value of the wrong kind
// throws YAML::Exception, so callers need a handler for it; ParseSeed and PostFault have one.
std::string Text(const YAML::Node& n, const char* key) {
  return n[key] ? n[key].as<std::string>() : std::string();
}
template <class T>
T Num(const YAML::Node& n, const char* key, T def = T{}) {
  return n[key] ? n[key].as<T>() : def;
}

// Used for seed entries and for POST /sim/fault, so both accept the same keys and limits. Keys
// that are absent give zero or false, which Mount takes as that effect being off. On error `*f`
// may be partly filled and must be dropped.
act::Error ReadFault(const YAML::Node& n, Fault* f) {
  if (n["delay"]) {
    if (act::Error err = ParseDuration(n["delay"].as<std::string>(), &f->delay)) return err;
  }
  f->status = Num<int>(n, "status");
  f->code = Num<int>(n, "code");
  f->mesg = Text(n, "mesg");
  f->malformed = Num<bool>(n, "malformed");
  f->times = Num<int>(n, "times");
  if (n["stall"]) {
    if (act::Error err = ParseDuration(n["stall"].as<std::string>(), &f->stall)) return err;
  }
  f->cut = Num<bool>(n, "cut");
  // Zero means no raw status. Anything else must have three digits, because Mount hands it
  // straight to WriteHeader.
  if (f->status != 0 && (f->status < 100 || f->status > 999)) {
    return act::Error(act::Sprintf("fault status %d out of range", f->status));
  }
  return {};
}

}  // namespace

// Builds everything in a local Seed and moves it out at the end, so `*seed` is untouched when a
// check fails. Exceptions from yaml-cpp, for bad syntax or a value of the wrong type, are turned
// into errors by the handler at the bottom.
act::Error ParseSeed(const std::string& yaml_text, Seed* seed) {
  try {
    YAML::Node root = YAML::Load(yaml_text);
    Seed s;
    YAML::Node auth = root["auth"];
    s.api_key = Text(auth, "api_key");
    s.api_secret = Text(auth, "api_secret");
    s.totp_secret = Text(auth, "totp_secret");
    s.user_id = Num<std::uint64_t>(auth, "user_id", 1);
    std::string probe;
    if (s.api_key.empty()) return act::Error("auth.api_key is missing");
    // The decoded bytes are only a probe, so that a bad secret fails at start rather than at the
    // first login. The secrets stay in their encoded form because SealLoginToken decodes them
    // itself.
    if (act::Base64UrlDecode(s.api_secret, &probe) || probe.empty()) {
      return act::Error("auth.api_secret is not unpadded URL-safe Base64");
    }
    if (act::Base32Decode(s.totp_secret, &probe) || probe.empty()) {
      return act::Error("auth.totp_secret is not Base32");
    }
    if (root["session_ttl"]) {
      std::chrono::milliseconds ttl;
      if (act::Error err = ParseDuration(root["session_ttl"].as<std::string>(), &ttl)) return err;
      s.session_ttl = std::chrono::duration_cast<std::chrono::seconds>(ttl);
    }
    // Seconds added to the clock when Login seals a token; a negative value puts the simulator
    // behind.
    s.clock_skew = Num<std::int64_t>(root, "clock_skew");
    for (const YAML::Node& n : root["stations"])
      s.stations.push_back({Text(n, "ident"), Text(n, "memo")});
    for (const YAML::Node& n : root["plans"]) {
      // `next` is the sequence number SnNext hands out next, so it starts at 1 unless the seed
      // says that some have been used.
      s.plans.push_back(Plan{Num<std::int64_t>(n, "id"), Text(n, "model"), Text(n, "batch"),
                             Text(n, "name"), Num<std::int64_t>(n, "qty"),
                             Num<std::int64_t>(n, "next", 1)});
    }
    for (const YAML::Node& n : root["stock"]) {
      Item it;
      it.id = Num<std::int64_t>(n, "id");
      it.serial = Text(n, "serial");
      it.model = Text(n, "model");
      it.status = Num<std::int64_t>(n, "status");
      it.plan = Num<std::int64_t>(n, "plan");
      it.repair = Num<std::int64_t>(n, "repair");
      it.verify_code = Num<int>(n, "verify_code");
      it.verify_mesg = Text(n, "verify_mesg");
      if (n["parts"]) it.parts = n["parts"].as<std::vector<std::string>>();
      if (it.serial.empty()) return act::Error("stock item without serial");
      s.stock.push_back(std::move(it));
    }
    // Owners follow from the parts lists, so the two cannot disagree.
    for (const Item& dev : std::vector<Item>(s.stock)) {
      // Runs after the whole stock is read, so a device may be listed before its parts. A device D
      // with parts [P] gives P the owner D; a part that is not in stock fails the seed.
      for (const std::string& p : dev.parts) {
        Item* part = FindItem(s.stock, p);
        if (part == nullptr) {
          return act::Error(act::Sprintf("part %q of %q is not in stock", p, dev.serial));
        }
        part->owner = dev.serial;
      }
    }
    for (const YAML::Node& n : root["playbooks"]) {
      s.playbooks.push_back({Num<std::int64_t>(n, "id"), Text(n, "name"), Text(n, "doc")});
    }
    for (const YAML::Node& n : root["jigs"]) {
      Jig j{Text(n, "id"), Text(n, "loc"), Text(n, "memo"), {}, Text(n, "updated")};
      if (n["books"]) j.books = n["books"].as<std::vector<std::int64_t>>();
      // The same rule PostStation applies, so a seeded jig has an identifier that could also have
      // been registered through the API.
      if (!IsHex32(j.id)) return act::Error(act::Sprintf("jig id %q is not 32 hex digits", j.id));
      s.jigs.push_back(std::move(j));
    }
    for (const YAML::Node& n : root["models"]) {
      Model m{Text(n, "model"), Text(n, "spec"), {}, {}, {}};
      if (n["fc"]) m.fc = n["fc"].as<std::map<std::string, std::string>>();
      if (n["cpus"]) m.cpus = n["cpus"].as<std::map<std::string, std::string>>();
      for (const YAML::Node& f : n["full_versions"]) {
        Model::FullVersion fv{Text(f, "full_ver"), {}};
        for (const YAML::Node& a : f["artifacts"])
          fv.artifacts.emplace_back(Text(a, "type"), Text(a, "ver"));
        m.full_versions.push_back(std::move(fv));
      }
      s.models.push_back(std::move(m));
    }
    for (const YAML::Node& n : root["shipments"]) {
      s.shipments.push_back({Num<std::int64_t>(n, "id"), Text(n, "customer"), Text(n, "model"),
                             Num<std::int64_t>(n, "qty"), Num<std::uint32_t>(n, "efuse")});
    }
    for (const YAML::Node& n : root["fw_versions"]) {
      // The default tag "fw" is the one FirmwareVersions assumes when a request names no tag, so
      // untagged entries are found by untagged requests.
      s.fw_versions.push_back({Text(n, "ftype"), n["tag"] ? Text(n, "tag") : "fw", Text(n, "ver"),
                               Num<std::int64_t>(n, "upd"), Text(n, "memo")});
    }
    // Size of an image whose version has no entry in fw_images. The default is one 64 KiB block,
    // and the upper limit is 268435456 bytes.
    s.fw_size = Num<std::int64_t>(root, "fw_size", 65536);
    if (s.fw_size < 0 || s.fw_size > (std::int64_t{256} << 20)) {
      return act::Error("fw_size must be between 0 and 256 MiB");
    }
    // Gives one version its own size and, with `chunked`, makes Firmware leave out the
    // Content-Length header. An entry without a size gives an empty image.
    for (const YAML::Node& n : root["fw_images"]) {
      FwImage img{Text(n, "ver"), Num<std::int64_t>(n, "size"), Num<bool>(n, "chunked")};
      if (img.size < 0) return act::Error(act::Sprintf("fw_images %q: negative size", img.ver));
      s.fw_images.push_back(std::move(img));
    }
    // Optional. Without it Firmware does not accept the derived key for the batch "default", only
    // keys listed in fw_keys. When given, 64 digits decode to the 32 bytes required here.
    if (std::string hex = Text(root, "fw_secret"); !hex.empty()) {
      if (crypto::HexDecode(hex, &s.fw_secret) || s.fw_secret.size() != 32) {
        return act::Error("fw_secret must be 64 hexadecimal digits");
      }
    }
    for (const YAML::Node& n : root["fw_keys"]) {
      s.fw_keys.push_back({Text(n, "key"), Text(n, "batch")});
    }
    for (const YAML::Node& n : root["faults"]) {
      Fault f;
      if (act::Error err = ReadFault(n, &f)) return err;
      // One fault per path: a later entry for the same path replaces the earlier one.
      s.faults[Text(n, "path")] = f;
    }
    *seed = std::move(s);
    return {};
  } catch (const YAML::Exception& e) {
    return act::Error(e.what());
  }
}

// Puts the file's path in front of the message, so that an error printed by main says which seed
// was at fault.
act::Error LoadSeed(const std::string& path, Seed* seed) {
  std::string text;
  if (act::ReadFile(path, &text)) return act::Error(act::Sprintf("seed %s: cannot open", path));
  if (act::Error err = ParseSeed(text, seed)) {
    return act::Error(act::Sprintf("seed %s: %s", path, err.Text()));
  }
  return {};
}

Simulator::Simulator(Seed seed, Options options)
    : options_(std::move(options)), state_(std::move(seed)) {
  using S = Simulator;
  // Binds a member function to this object, so that routes can store plain functions. In the calls
  // below the third argument asks Mount to check the session first, and a final true asks for an
  // answer without the usual envelope. Verify has false because it makes the check itself.
  auto op = [this](void (S::*fn)(Call&)) { return [this, fn](Call& c) { (this->*fn)(c); }; };
  Add("POST", "/api/um/login", false, op(&S::Login));
  Add("GET", "/api/um/token/verify", false, op(&S::Verify));
  Add("GET", "/api/list/plan", true, op(&S::ListPlan));
  Add("GET", "/api/mfg/snnext", true, op(&S::SnNext));
  Add("GET", "/api/verifysn", true, op(&S::VerifySn));
  Add("POST", "/api/mfg/stock", true, op(&S::MfgStock));
  Add("GET", "/api/compatible", true, op(&S::Compatible));
  Add("GET", "/api/pl/station", true, op(&S::GetStation));
  Add("POST", "/api/pl/station", true, op(&S::PostStation));
  Add("GET", "/api/pl/script", true, op(&S::ListScript));
  Add("GET", "/api/pl/script/export", true, op(&S::ExportScript), true);
  Add("POST", "/api/repair", true, op(&S::Repair));
  Add("POST", "/api/mfg/complete", true, op(&S::Complete));
  Add("POST", "/api/reg/fc", true, op(&S::RegFc));
  Add("GET", "/api/fwcfg/sn", true, op(&S::FwCfg));
  Add("GET", "/api/cart/ship", true, op(&S::Ship));
  Add("GET", "/api/verify/efuse", true, op(&S::GetEfuse));
  Add("POST", "/api/verify/efuse", true, op(&S::SetEfuse));
  // Registered without the session check because Upload makes it itself: a refusal has to come in
  // the upload protocol's own form, with code 403, not in the envelope Mount would send.
  Add("POST", "/api/upload", false, op(&S::Upload), true);
  // The firmware release, version-list and collector services need no session.
  Add("GET", "/api/fw", false, op(&S::Firmware), true);
  Add("GET", "/api/fw/version", false, op(&S::FirmwareVersions));
  Add("GET", "/api/fwvers", false, op(&S::FullVersions));
  Add("POST", "/api/submit", false, op(&S::Submit));
  Add("GET", "/sim/submit", false, op(&S::GetSubmitted));
  Add("POST", "/api/mfg/report", true, op(&S::MfgReport));
  Add("GET", "/api/getres", true, op(&S::GetRes), true);
  Add("POST", "/sim/fwkey", false, op(&S::PostFwKey));
  Add("GET", "/sim/fw", false, op(&S::GetFwStats));
  Add("GET", "/sim/fault", false, op(&S::GetFault));
  Add("POST", "/sim/fault", false, op(&S::PostFault));
  Add("DELETE", "/sim/fault", false, op(&S::DeleteFault));
}

// Routes are grouped by path, since Mount registers one API per path with a handler for each verb:
// GET, POST and DELETE on /sim/fault end up together.
void Simulator::Add(const std::string& verb, const std::string& path, bool session, Op op,
                    bool raw) {
  routes_[path].push_back(Route{verb, session, std::move(op), raw});
}

// The clock can be replaced through the options, which lets a test move session expiry, login
// codes and archive times together. Delays and logged durations use real time.
std::int64_t Simulator::Now() const {
  return options_.now ? options_.now() : static_cast<std::int64_t>(std::time(nullptr));
}

// Registers the routes collected by the constructor. Each handler takes the request through the
// fault switch, the session check, the operation, a late writer if there is one, and the log line,
// in that order. Path and route are captured by copy, but `this` is a bare pointer.
void Simulator::Mount(http::Router& router) {
  for (const auto& [path, routes] : routes_) {
    zel::APIPtr api = zel::New(path);
    for (const Route& route : routes) {
      zel::Action action = [this, path = path, route](zel::Args& args, http::ResponseWriter& w,
                                                      http::Request& r) -> zel::ActionResult {
        // Taken before the injected delay, so the logged time covers the delay and, for a
        // download, the whole transfer.
        auto start = std::chrono::steady_clock::now();
        Fault fault;
        bool faulty = false;
        {
          // Held only to look up and count the fault. The sleep comes after it is released, so a
          // delayed call does not hold up calls to other paths.
          std::lock_guard lock(mu_);
          // The control endpoints stay reachable whatever is switched on.
          if (!path.starts_with("/sim/")) faulty = TakeFault(path, &fault);
        }
        if (faulty && fault.delay.count() > 0) std::this_thread::sleep_for(fault.delay);
        Call call{args, r, zel::Reply(200), {}, faulty ? fault : Fault(), {}};
        // Set when the answer has already been written to `w`. In that case the reply and the
        // collected headers must not be sent as well, and the handler returns this empty result
        // instead.
        std::optional<zel::ActionResult> raw;
        // The effects have an order: a raw status wins over a malformed body, and that over an
        // error code in the envelope. These three skip the session check and the operation. A
        // fault with only a delay, stall or cut still runs the operation, and Firmware is the one
        // that acts on the last two.
        if (faulty && fault.status != 0) {
          w.Header().Set("Content-Type", "text/plain; charset=utf-8");
          w.WriteHeader(fault.status);
          (void)w.Write(fault.mesg.empty() ? "simulated failure\n" : fault.mesg + "\n");
          call.reply = zel::Reply(fault.status);
          raw.emplace();
        } else if (faulty && fault.malformed) {
          // A success status with JSON that stops inside a string, so a client gets past its
          // status check and fails in its parser.
          w.Header().Set("Content-Type", "application/json");
          w.WriteHeader(200);
          (void)w.Write(R"({"code": 200, "data": {"cut)");
          raw.emplace();
        } else if (faulty && fault.code != 0) {
          call.Answer(fault.code, fault.mesg);
        } else {
          // One lock covers the session check and the operation, so a session cannot expire from
          // the table in between and an operation sees a steady state. Code called from here must
          // not use SetFault, ClearFaults, SetClockSkew or UploadedFile, which lock mu_
          // themselves.
          std::lock_guard lock(mu_);
          if (route.session && !SessionValid(call.Param("t"))) {
            call.Answer(401, "会话无效或已过期");
          } else {
            route.op(call);
          }
        }
        // Runs after the lock's scope has ended. The reply keeps its initial 200, so the log line
        // shows 200 for a download even when it was cut short.
        if (call.write) {
          call.write(w);
          raw.emplace();
        }
        if (options_.log) {
          auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
          options_.log(act::Sprintf("%s %s %s %d %dms%s", r.remote_addr, r.method, r.path,
                                    call.reply.Code(), ms,
                                    faulty ? std::string(" (fault)") : std::string()));
        }
        if (raw) return std::move(*raw);
        if (route.raw) call.reply.SetRaw(true);
        for (auto& [name, value] : call.headers) w.Header().Set(name, value);
        return zel::ActionResult(call.reply);
      };
      zel::Handler handler(route.verb);
      handler.WithActions({action});
      if (route.raw) handler.WithRawReply();
      api->WithHandlers(std::move(handler));
    }
    zel::Register(api, {&router});
  }
}

// Needs mu_ held. With `times` 2 the fault takes two calls and is erased on the second; with 0 it
// stays until it is cleared. The copy is made before the count goes down, since erasing the entry
// would end its life.
bool Simulator::TakeFault(const std::string& path, Fault* fault) {
  auto it = state_.faults.find(path);
  if (it == state_.faults.end()) return false;
  *fault = it->second;
  if (it->second.times > 0 && --it->second.times == 0) state_.faults.erase(it);
  return true;
}

// For code outside the handlers, since it takes the lock. It replaces what was set for the path
// and does not apply ReadFault's range check.
void Simulator::SetFault(const std::string& path, const Fault& fault) {
  std::lock_guard lock(mu_);
  state_.faults[path] = fault;
}

void Simulator::ClearFaults() {
  std::lock_guard lock(mu_);
  state_.faults.clear();
}

// Affects tokens sealed from now on. Sessions already open keep their expiry, which is counted
// without the skew.
void Simulator::SetClockSkew(std::int64_t seconds) {
  std::lock_guard lock(mu_);
  state_.clock_skew = seconds;
}

// Returns a copy, which stays good after the lock is released and a later upload replaces the
// file.
std::optional<std::string> Simulator::UploadedFile(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = files_.find(name);
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

// Needs mu_ held, as it may erase the entry. The expiry second itself is already too late: a
// session opened at 1000 with a lifetime of 1800 is valid up to 2799 and gone at 2800.
bool Simulator::SessionValid(const std::string& token) {
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return false;
  if (Now() >= it->second) {
    sessions_.erase(it);
    return false;
  }
  return true;
}

// Opens a session and hands it out sealed. The table is keyed by the plain session value, which
// the client gets by opening the token and then sends as `t`.
void Simulator::Login(Call& c) {
  if (c.Param("realm") != "erp") return c.Answer(400, "不支持的realm");
  if (c.Param("apikey") != state_.api_key) return c.Answer(401, "apikey无效");
  std::int64_t now = Now();
  // Expired sessions are dropped here so that the table stays small.
  std::erase_if(sessions_, [now](const auto& s) { return now >= s.second; });
  std::string session = RandomHex(16);
  std::string token;
  // The skew shifts only the time used for sealing, so a test can make the client's code disagree
  // while the session's lifetime still follows the real clock. The session is stored after this
  // succeeds, so a failed login leaves nothing behind.
  if (act::Error err = SealLoginToken(state_.api_secret, state_.totp_secret,
                                      now + state_.clock_skew, session, &token)) {
    return c.Answer(500, err.Text());
  }
  sessions_[session] = now + state_.session_ttl.count();
  c.Data(json{{"id", state_.user_id}, {"token", token}});
}

void Simulator::Verify(Call& c) {
  if (!SessionValid(c.Param("t"))) return c.Answer(401, "会话无效或已过期");
  c.Answer(200);
}

void Simulator::ListPlan(Call& c) {
  std::string model = c.Param("model");
  json out = json::array();
  for (const Plan& p : state_.plans) {
    if (!model.empty() && p.model != model) continue;
    // `made` counts the serials handed out: a plan whose next number is 5 has made 4.
    out.push_back(json{{"id", p.id},
                       {"model", p.model},
                       {"batch", p.batch},
                       {"name", p.name},
                       {"qty", p.qty},
                       {"made", p.next - 1}});
  }
  c.Data(out);
}

// Hands out the next serial of a plan and uses up its number at once, whether or not the device is
// ever put in stock.
void Simulator::SnNext(Call& c) {
  std::int64_t pid = 0;
  if (!ParseInt(c.Param("pid"), &pid)) return c.Answer(400, "计划编号（pid）无效");
  auto it = std::find_if(state_.plans.begin(), state_.plans.end(),
                         [pid](const Plan& p) { return p.id == pid; });
  if (it == state_.plans.end()) return c.Answer(404, act::Sprintf("生产计划%d不存在", pid));
  // `next` equal to `qty` is still allowed: with a quantity of 3 the numbers 1, 2 and 3 go out,
  // and the fourth call gets 409.
  if (it->next > it->qty) return c.Answer(409, act::Sprintf("生产计划%d的序列号已用完", pid));
  std::int64_t seq = it->next++;
  // Model "M1", batch "B2" and number 7 give "M1-B2-00007". MfgStock relies on this shape to find
  // the model and the plan again.
  c.Data(act::Sprintf("%s-%s-%05d", it->model, it->batch, seq));
}

// Checks one serial, or a pair that should be fitted together. The order decides which error is
// seen: missing from stock, then an item's own seeded verdict, then the relation of the pair. The
// refusals from there on still carry the items found, in the order asked.
void Simulator::VerifySn(Call& c) {
  std::vector<std::string> serials = SplitComma(c.Param("serial"));
  if (serials.empty() || serials.size() > 2) return c.Answer(400, "序列号参数（serial）无效");
  std::vector<Item*> items;
  for (const std::string& s : serials) {
    if (Item* it = FindItem(state_.stock, s)) items.push_back(it);
  }
  json list = json::array();
  for (Item* it : items) list.push_back(ItemJson(*it));
  if (items.size() != serials.size()) {
    c.Answer(404, "序列号不在库存中");
    c.reply.WithData(list);
    return;
  }
  for (Item* it : items) {
    // A seeded verify_code forces this answer for the item. With two such items the first in the
    // request decides.
    if (it->verify_code != 0) {
      c.Answer(it->verify_code, it->verify_mesg);
      c.reply.WithData(list);
      return;
    }
  }
  // A pair is related when either is fitted in the other: the line sends part first.
  if (items.size() == 2 && items[1]->owner != items[0]->serial &&
      items[0]->owner != items[1]->serial) {
    c.Answer(409, "两个序列号没有装配关系");
    c.reply.WithData(list);
    return;
  }
  c.Data(list);
}

// Puts a device in stock if it is new and fits the given parts to it. Repeating a call that
// succeeded changes nothing, since parts already owned by this device pass the check and are
// skipped when fitting.
void Simulator::MfgStock(Call& c) {
  std::string serial = c.Param("serial");
  if (serial.empty()) return c.Answer(400, "序列号参数（serial）无效");
  std::vector<std::string> parts = SplitComma(c.Param("parts"));
  // Check every part before changing anything, so a refused call leaves the stock as it was.
  for (const std::string& p : parts) {
    const Item* part = FindItem(state_.stock, p);
    if (part == nullptr) return c.Answer(404, act::Sprintf("部件%s不在库存中", p));
    if (p == serial) return c.Answer(409, act::Sprintf("部件%s不能装配到自身", p));
    if (!part->owner.empty() && part->owner != serial) {
      return c.Answer(409, act::Sprintf("部件%s已装配到%s", p, part->owner));
    }
  }
  Item* dev = FindItem(state_.stock, serial);
  if (dev == nullptr) {
    Item it;
    it.id = static_cast<std::int64_t>(state_.stock.size()) + 1;
    // Makes the id larger than each one in use, because seeded ids need not be dense: two items
    // with ids 7 and 9 give 10, not 3.
    for (const Item& other : state_.stock) it.id = std::max(it.id, other.id + 1);
    it.serial = serial;
    // The model is the text before the first dash; a serial without a dash is taken whole, since
    // substr accepts npos.
    it.model = serial.substr(0, serial.find('-'));
    for (const Plan& p : state_.plans) {
      if (serial.starts_with(p.model + "-" + p.batch + "-")) it.plan = p.id;
    }
    state_.stock.push_back(std::move(it));
    // Taken after the push_back, which may have moved the items. Nothing is added to the stock
    // after this, so the pointer holds through the loop below.
    dev = &state_.stock.back();
  }
  for (const std::string& p : parts) {
    Item* part = FindItem(state_.stock, p);
    // Also covers a part named twice in one request: the second time it has an owner and is not
    // listed again.
    if (part->owner.empty()) {
      part->owner = serial;
      part->status = 1;
      dev->parts.push_back(p);
    }
  }
  c.Answer(200);
}

// A part is compatible when it is free or already fitted in this very device. Models are not
// compared.
void Simulator::Compatible(Call& c) {
  const Item* part = FindItem(state_.stock, c.Param("psn"));
  const Item* dev = FindItem(state_.stock, c.Param("dsn"));
  if (part == nullptr || dev == nullptr) return c.Answer(404, "序列号不在库存中");
  if (!part->owner.empty() && part->owner != dev->serial) {
    return c.Answer(409, act::Sprintf("部件%s已装配到%s", part->serial, part->owner));
  }
  c.Answer(200);
}

void Simulator::GetStation(Call& c) {
  const Jig* j = FindJig(state_.jigs, c.Param("id"));
  if (j == nullptr) return c.Answer(404, "治具不存在");
  // `book` is the number of playbooks; ListScript gives the playbooks themselves.
  c.Data(json{{"id", j->id},
              {"loc", j->loc},
              {"memo", j->memo},
              {"book", static_cast<std::int64_t>(j->books.size())}});
}

void Simulator::PostStation(Call& c) {
  std::string id = c.Param("id");
  if (!IsHex32(id)) return c.Answer(400, "治具标识（Ident）格式错误");
  // Registering a known jig again keeps its station and playbooks.
  if (FindJig(state_.jigs, id) == nullptr) {
    state_.jigs.push_back(Jig{id, "", "", {}, LocalTime(Now())});
  }
  c.Answer(200);
}

// Follows the order of the jig's own list, not that of the playbooks. An id with no playbook
// behind it is left out without an error.
void Simulator::ListScript(Call& c) {
  const Jig* j = FindJig(state_.jigs, c.Param("station"));
  if (j == nullptr) return c.Answer(404, "治具不存在");
  json out = json::array();
  for (std::int64_t id : j->books) {
    for (const Playbook& b : state_.playbooks) {
      if (b.id == id) out.push_back(json{{"id", b.id}, {"name", b.name}});
    }
  }
  c.Data(out);
}

void Simulator::ExportScript(Call& c) {
  std::int64_t id = 0;
  if (!ParseInt(c.Param("id"), &id)) return c.Answer(400, "剧本编号（id）无效");
  for (const Playbook& b : state_.playbooks) {
    if (b.id == id) {
      // Sent raw, so the body is the YAML document itself. The 404 below is raw as well, so its
      // status is the HTTP status.
      c.reply = zel::Reply::Raw(200);
      c.reply.WithData(b.doc).WithMimeType("application/x-yaml; charset=utf-8");
      return;
    }
  }
  c.reply = zel::Reply::Raw(404);
  c.reply.WithHelp("%s", {act::Value(act::Sprintf("剧本%d不存在", id))});
}

// Looks up each serial before changing one, so a refused call leaves the counts alone. A serial
// listed twice is counted twice, and a repair takes back what Complete set.
void Simulator::Repair(Call& c) {
  std::vector<std::string> sns = SplitComma(c.Param("sns"));
  if (sns.empty()) return c.Answer(400, "序列号参数（sns）无效");
  for (const std::string& sn : sns) {
    if (FindItem(state_.stock, sn) == nullptr) {
      return c.Answer(404, act::Sprintf("序列号%s不在库存中", sn));
    }
  }
  for (const std::string& sn : sns) {
    Item* it = FindItem(state_.stock, sn);
    ++it->repair;
    it->complete = false;
  }
  c.Answer(200);
}

void Simulator::Complete(Call& c) {
  Item* it = FindItem(state_.stock, c.Param("sn"));
  if (it == nullptr) return c.Answer(404, act::Sprintf("序列号%s不在库存中", c.Param("sn")));
  it->complete = true;
  c.Answer(200);
}

void Simulator::RegFc(Call& c) {
  Item* it = FindItem(state_.stock, c.Param("sn"));
  if (it == nullptr) return c.Answer(404, act::Sprintf("序列号%s不在库存中", c.Param("sn")));
  it->fc = true;
  c.Answer(200);
}

// One endpoint with three answers: `key` selects a configuration value, else `cpu` selects by
// processor, else the model's whole spec is returned. When both are given, `key` wins.
void Simulator::FwCfg(Call& c) {
  const Item* it = FindItem(state_.stock, c.Param("sn"));
  if (it == nullptr) return c.Answer(404, act::Sprintf("序列号%s不在库存中", c.Param("sn")));
  auto m = std::find_if(state_.models.begin(), state_.models.end(),
                        [&](const Model& m) { return m.model == it->model; });
  if (m == state_.models.end()) return c.Answer(404, act::Sprintf("型号%s没有配置", it->model));
  std::string key = c.Param("key"), cpu = c.Param("cpu");
  if (!key.empty()) {
    auto v = m->fc.find(key);
    if (v == m->fc.end()) return c.Answer(404, act::Sprintf("配置项%s不存在", key));
    return c.Data(v->second);
  }
  if (!cpu.empty()) {
    auto v = m->cpus.find(cpu);
    if (v == m->cpus.end()) return c.Answer(404, act::Sprintf("CPU型号%s不适用", cpu));
    return c.Data(v->second);
  }
  c.Data(m->spec);
}

void Simulator::Ship(Call& c) {
  json out = json::array();
  for (const Shipment& s : state_.shipments) {
    out.push_back(json{{"id", s.id},
                       {"customer", s.customer},
                       {"model", s.model},
                       {"qty", s.qty},
                       {"efuse", s.efuse}});
  }
  c.Data(out);
}

namespace {

// An id that is not a number gives nullptr like an unknown one, so callers answer 404 for both.
const Shipment* FindShipment(const std::vector<Shipment>& all, const std::string& cid) {
  std::int64_t id = 0;
  if (!ParseInt(cid, &id)) return nullptr;
  for (const Shipment& s : all) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

}  // namespace

// Answers with the value the shipment calls for, not the one SetEfuse stored on the item. The
// serial is only checked to be in stock.
void Simulator::GetEfuse(Call& c) {
  const Shipment* s = FindShipment(state_.shipments, c.Param("cid"));
  if (s == nullptr) return c.Answer(404, act::Sprintf("发货单%s不存在", c.Param("cid")));
  if (FindItem(state_.stock, c.Param("sn")) == nullptr) {
    return c.Answer(404, act::Sprintf("序列号%s不在库存中", c.Param("sn")));
  }
  c.Data(s->efuse);
}

void Simulator::SetEfuse(Call& c) {
  const Shipment* s = FindShipment(state_.shipments, c.Param("cid"));
  if (s == nullptr) return c.Answer(404, act::Sprintf("发货单%s不存在", c.Param("cid")));
  Item* it = FindItem(state_.stock, c.Param("sn"));
  if (it == nullptr) return c.Answer(404, act::Sprintf("序列号%s不在库存中", c.Param("sn")));
  std::int64_t efuse = 0;
  // Parsed as 64 bits so that a value above 4294967295 can be refused here, before the cast to 32
  // bits would cut it down to a different number.
  if (!ParseInt(c.Param("efuse"), &efuse) || efuse < 0 || efuse > 0xffffffffLL) {
    return c.Answer(400, "eFuse参数（efuse）无效");
  }
  if (static_cast<std::uint32_t>(efuse) != s->efuse) {
    return c.Answer(409,
                    act::Sprintf("eFuse %d与发货单%d的客户标识%d不符", efuse, s->id, s->efuse));
  }
  it->efuse = static_cast<std::uint32_t>(efuse);
  c.Answer(200);
}

namespace {

// 65536 bytes: the length of the pattern and the most that one write sends.
constexpr std::size_t kFwBlock = 64 << 10;

// The query as received with the key's value masked, so tests see names and order.
std::string MaskedQuery(const std::string& raw) {
  // "ver=1&key=abc" becomes "ver=1&key=*", with the pairs in the order received.
  std::string out;
  std::stringstream in(raw);
  for (std::string pair; std::getline(in, pair, '&');) {
    if (pair.starts_with("key=")) pair = "key=*";
    out += (out.empty() ? "" : "&") + pair;
  }
  return out;
}

}  // namespace

// Checks the request under the lock, then leaves the transfer to `c.write`. Refusals are raw
// replies with a real HTTP status rather than an envelope.
void Simulator::Firmware(Call& c) {
  auto refuse = [&c](int status, const std::string& mesg) {
    c.reply = zel::Reply::Raw(status);
    c.reply.WithHelp("%s", {act::Value(mesg)});
  };
  std::string ftype = c.Param("ftype");
  if (ftype != "ap" && ftype != "mcu") return refuse(400, "ftype必须是ap或mcu");
  const std::string key = c.Param("key");
  const std::string batch = c.Param("batch");
  if (key.empty() || batch.empty()) return refuse(400, "缺少key或batch");
  // A key is accepted in two ways: the key derived from fw_secret, for the batch "default" only,
  // or a listed key whose batch is a prefix of the one asked for. A key listed for "B2" also opens
  // "B2-07", and one listed without a batch opens them all.
  bool known = batch == "default" && !state_.fw_secret.empty() &&
               key == line::DefaultFirmwareKey(state_.fw_secret);
  for (const FwKey& k : state_.fw_keys)
    known = known || (k.key == key && batch.starts_with(k.batch));
  if (!known) return refuse(403, "密钥无效");
  fw_last_query_ = MaskedQuery(c.req.raw_query);

  // The image depends only on the query, so a test can compare two downloads byte for byte:
  // a 64 KiB pattern from the query, each block of it marked with its number.
  std::string query;
  // A fixed list of names, so the order of the parameters in the request does not change the
  // image, while a change in one of these values does.
  for (const char* k : {"batch", "fm", "ftype", "key", "model", "tag", "ver"}) {
    query += std::string(k) + "=" + c.Param(k) + "&";
  }
  std::string pattern;
  pattern.reserve(kFwBlock);
  for (std::uint64_t i = 0; pattern.size() < kFwBlock; ++i) {
    pattern += crypto::HmacSha256(query, std::to_string(i));
  }
  pattern.resize(kFwBlock);
  FwImage image{c.Param("ver"), state_.fw_size, false};
  for (const FwImage& img : state_.fw_images) {
    if (img.ver == c.Param("ver")) image = img;
  }
  std::string model = c.Param("model").empty() ? "DEFAULT" : c.Param("model");
  std::string name = act::Sprintf("%s_%s_%s_%s.bin", model, ftype,
                                  c.Param("tag").empty() ? "fw" : c.Param("tag"), c.Param("ver"));
  const Fault fault = c.fault;
  // Runs after this operation has returned and the lock is gone, so it holds copies of what it
  // needs. Through `this` it touches only the download counters.
  c.write = [this, pattern = std::move(pattern), image, name, fault](http::ResponseWriter& w) {
    w.Header().Set("Content-Type", "application/octet-stream");
    w.Header().Set("Content-Disposition", "attachment; filename=\"" + name + "\"");
    w.Header().Set("X-FileName", name);
    if (!image.chunked) w.Header().Set("Content-Length", std::to_string(image.size));
    w.WriteHeader(200);
    ++fw_active_;
    // A stall or a cut happens at this point. For 200000 bytes it is 100000, and the writes then
    // end at 65536, 100000, 131072, 196608 and 200000.
    const std::int64_t half = image.size / 2;
    const bool halts = fault.cut || fault.stall.count() > 0;
    std::string block;
    // Sends the headers before the body, so a client has the status and the size even when the
    // transfer stalls before the first byte.
    act::Error err = w.Flush();
    for (std::int64_t pos = 0; !err && pos < image.size;) {
      if (halts && pos == half) {
        if (fault.stall.count() > 0) std::this_thread::sleep_for(fault.stall);
        if (fault.cut) break;
      }
      const std::uint64_t number = static_cast<std::uint64_t>(pos) / kFwBlock;
      const std::size_t offset = static_cast<std::size_t>(pos) % kFwBlock;
      std::int64_t end = std::min<std::int64_t>(image.size, pos + (kFwBlock - offset));
      // Ends the write exactly at the halfway point, since the test above looks for `pos == half`
      // and a full block could step over it.
      if (halts && pos < half) end = std::min(end, half);
      // The block is built only at its start. After a stop at 100000 the offset is 34464, and the
      // rest comes from the block already marked.
      if (offset == 0) {
        block = pattern;
        // Mixes the block number into the first eight bytes, lowest byte first, so blocks differ:
        // block 258 changes byte 0 by 2 and byte 1 by 1.
        for (int i = 0; i < 8; ++i) block[i] ^= static_cast<char>(number >> (8 * i));
      }
      err = w.Write(std::string_view(block).substr(offset, static_cast<std::size_t>(end - pos)));
      pos = end;
    }
    --fw_active_;
    // A download ends in exactly one counter. A write error is tested first, so a client that left
    // before the cut counts as failed, not as cut.
    if (err) {
      ++fw_failed_;
    } else if (fault.cut) {
      // A failure status after the body began makes the server close the connection without
      // ending the body: the client sees a transfer cut short.
      w.WriteHeader(500);
      ++fw_cut_;
    } else {
      ++fw_done_;
    }
  };
}

void Simulator::PostFwKey(Call& c) {
  if (c.Param("key").empty()) return c.Answer(400, "key is missing");
  // An empty batch is stored as it is, and as a prefix it matches every batch in Firmware.
  state_.fw_keys.push_back({c.Param("key"), c.Param("batch")});
  c.Answer(200);
}

void Simulator::GetFwStats(Call& c) {
  c.Data(json{{"active", fw_active_.load()},
              {"done", fw_done_.load()},
              {"cut", fw_cut_.load()},
              {"failed", fw_failed_.load()},
              {"last_query", fw_last_query_}});
}

// Lists versions newer than `upd`, compared strictly: with 5 an entry at 6 is listed and one at 5
// is not, so a client can pass the highest value it has seen. Without `upd` the bound is 0. An
// empty ftype matches both kinds.
void Simulator::FirmwareVersions(Call& c) {
  std::string ftype = c.Param("ftype");
  std::string tag = c.Param("tag").empty() ? "fw" : c.Param("tag");
  std::int64_t upd = 0;
  if (!c.Param("upd").empty() && !ParseInt(c.Param("upd"), &upd)) {
    return c.Answer(400, "upd必须是整数");
  }
  json out = json::array();
  for (const FwVersion& v : state_.fw_versions) {
    if ((!ftype.empty() && v.ftype != ftype) || v.tag != tag || v.upd <= upd) continue;
    out.push_back(
        json{{"ftype", v.ftype}, {"tag", v.tag}, {"ver", v.ver}, {"upd", v.upd}, {"memo", v.memo}});
  }
  c.Data(out);
}

void Simulator::FullVersions(Call& c) {
  const Item* it = FindItem(state_.stock, c.Param("sn"));
  if (it == nullptr) return c.Answer(404, "设备不存在(未入库)");
  json out = json::array();
  for (const Model& m : state_.models) {
    if (m.model != it->model) continue;
    for (const Model::FullVersion& fv : m.full_versions) {
      json arts = json::array();
      for (const auto& [type, ver] : fv.artifacts)
        arts.push_back(json{{"type", type}, {"ver", ver}});
      out.push_back(json{{"full_ver", fv.full_ver}, {"artifacts", arts}});
    }
  }
  c.Data(out);
}

namespace {
// Limits on what is kept for GetSubmitted, so that a long run does not grow without end. The
// totals go on counting.
constexpr std::size_t kKeptRecords = 10000;
constexpr std::size_t kKeptBatches = 1000;
}  // namespace

void Simulator::Submit(Call& c) {
  // With exceptions turned off, bad JSON gives a discarded value, which is not an array and so
  // gets the same 400.
  json batch = json::parse(c.req.body, nullptr, false);
  if (!batch.is_array()) return c.Answer(400, "批次必须是JSON列表");
  // The whole batch is checked before a record is stored, so a refused batch leaves no trace and
  // can be sent again without duplicates.
  for (const json& rec : batch) {
    if (!rec.is_object()) return c.Answer(400, "记录必须是JSON对象");
  }
  ++batch_count_;
  record_count_ += static_cast<std::int64_t>(batch.size());
  for (const json& rec : batch) records_.push_back(rec.dump());
  batch_sizes_.push_back(static_cast<std::int64_t>(batch.size()));
  if (batch_sizes_.size() > kKeptBatches) batch_sizes_.erase(batch_sizes_.begin());
  // Drops the oldest first: after 10500 records the total says 10500 and the last 10000 are kept.
  if (records_.size() > kKeptRecords) {
    records_.erase(records_.begin(), records_.end() - static_cast<std::ptrdiff_t>(kKeptRecords));
  }
  c.Answer(200);
}

void Simulator::GetSubmitted(Call& c) {
  json recs = json::array();
  for (const std::string& r : records_) recs.push_back(json::parse(r));
  c.Data(json{{"batches", batch_count_},
              {"records", record_count_},
              {"kept", recs},
              {"sizes", batch_sizes_}});
}

// Takes a file in numbered chunks, in whatever order they come, or reports on an upload when the
// request carries no chunk. The answers use the upload protocol's codes: 100 with the next missing
// index, 200 when the file is complete.
void Simulator::Upload(Call& c) {
  if (!SessionValid(c.Param("t"))) {
    c.reply = UploadReply(403, "会话无效或已过期", std::nullopt);
    return;
  }
  std::string name = c.Param("name");
  // Only the final path element names the file, as in the service's own upload store.
  if (std::size_t slash = name.find_last_of('/'); slash != std::string::npos) {
    name.erase(0, slash + 1);
  }
  if (name.empty() || name == "." || name == "..") {
    c.reply = UploadReply(400, "missing 'name'", std::nullopt);
    return;
  }
  // Without cnt and idx the request is chunk 1 of 1, which is a whole file in one call.
  std::int64_t num[2] = {1, 1};
  const char* keys[2] = {"cnt", "idx"};
  for (int i = 0; i < 2; ++i) {
    std::string v = c.Param(keys[i]);
    if (!v.empty() && !ParseInt(v, &num[i])) {
      c.reply = UploadReply(400, "not a valid integer", std::nullopt);
      return;
    }
    if (num[i] < 1) {
      c.reply = UploadReply(400, act::Sprintf("'%s' must be positive, given '%d'", keys[i], num[i]),
                            std::nullopt);
      return;
    }
  }
  auto [cnt, idx] = num;
  std::optional<std::string> chunk;
  // A `file` parameter wins. The body is taken only with the octet-stream type, so other requests
  // without a file count as a status query.
  if (c.args.Extras().contains("file")) {
    chunk = c.Param("file");
  } else if (c.req.headers.Get("Content-Type").starts_with("application/octet-stream")) {
    chunk = c.req.body;
  }
  // Keeps uploads apart by session, name and chunk count. Sending the same name with a different
  // count starts a new set rather than mixing with the old one.
  std::string key = c.Param("t") + "\n" + name + "\n" + std::to_string(cnt);
  // Finds the lowest index not yet received, or 0 when the set is complete: with 4 chunks expected
  // and 1, 2 and 4 present it gives 3.
  auto first_missing = [&](const std::map<std::int64_t, std::string>& got) {
    for (std::int64_t i = 1; i <= cnt; ++i) {
      if (!got.contains(i)) return i;
    }
    return std::int64_t{0};
  };
  // A status query. An unfinished set in this session is reported ahead of a finished file with
  // the same name from an earlier upload.
  if (!chunk) {
    auto it = chunks_.find(key);
    if (it != chunks_.end()) {
      std::int64_t missing = first_missing(it->second);
      if (missing != 0) {
        c.reply = UploadReply(100, "awaiting next chunk", std::to_string(missing));
        return;
      }
    }
    c.reply = files_.contains(name) ? UploadReply(200, "file uploaded successfully", "")
                                    : UploadReply(404, "file not found", std::nullopt);
    return;
  }
  if (idx > cnt) {
    c.reply = UploadReply(400, act::Sprintf("'idx' %d beyond 'cnt' %d", idx, cnt), std::nullopt);
    return;
  }
  auto& got = chunks_[key];
  // A chunk sent again replaces the earlier copy, so a retry is not counted twice in the total.
  got[idx] = std::move(*chunk);
  std::int64_t total = 0;
  for (const auto& [i, bytes] : got) total += static_cast<std::int64_t>(bytes.size());
  // Going over the limit drops the chunks held so far, so the client has to begin again from the
  // first.
  if (total > kUploadLimit) {
    chunks_.erase(key);
    c.reply = UploadReply(413, "file too large", std::nullopt);
    return;
  }
  if (std::int64_t missing = first_missing(got); missing != 0) {
    c.reply = UploadReply(100, "awaiting next chunk", std::to_string(missing));
    return;
  }
  std::string joined;
  // The map is sorted by index, so the pieces join in the right order however they arrived. The
  // erase below ends the life of `got`, so the bytes must be copied out first.
  for (const auto& [i, bytes] : got) joined += bytes;
  chunks_.erase(key);
  if (joined.empty()) {
    c.reply = UploadReply(400, "empty upload", std::nullopt);
    return;
  }
  // Files are stored by name alone: a later upload replaces an earlier one, also from another
  // session, and MfgReport finds them by this name.
  files_[name] = std::move(joined);
  c.reply = UploadReply(200, "file uploaded successfully", "");
}

// Files the test records from an archive sent earlier through Upload. `rpt` is the name it was
// uploaded under, so the upload has to be finished before this call.
void Simulator::MfgReport(Call& c) {
  std::string sn = c.Param("sn");
  std::string rpt = c.Param("rpt");
  if (FindItem(state_.stock, sn) == nullptr) {
    return c.Answer(404, act::Sprintf("序列号%s不在库存中", sn));
  }
  auto file = files_.find(rpt);
  if (file == files_.end()) return c.Answer(404, act::Sprintf("报告文件%s不存在", rpt));
  std::map<std::string, std::string> entries;
  if (act::Error err = ReadZip(file->second, &entries)) {
    return c.Answer(400, act::Sprintf("报告文件%s不是zip文件: %s", rpt, err.Text()));
  }
  static const std::regex kReportName(R"(^\d{8}_\d{6}\.[0-9A-Z+]+\.yaml$)");
  int filed = 0;
  for (auto& [name, data] : entries) {
    // Only names such as "12345678_123456.A1.yaml" count as records. Others, among them names
    // inside a folder or with lower-case letters in the middle part, are passed over, and an
    // archive with none that fit is refused.
    if (!std::regex_match(name, kReportName)) continue;
    reports_[sn][name] = std::move(data);
    ++filed;
  }
  if (filed == 0) return c.Answer(400, act::Sprintf("报告文件%s中没有测试记录", rpt));
  c.Answer(200);
}

// Builds the archive of a device's filed reports for each request, for a uri such as
// "rpt/SN1.zip". The entries carry the current time, so two downloads of the same reports may
// differ in their bytes.
void Simulator::GetRes(Call& c) {
  std::string uri = c.Param("uri");
  static const std::regex kReportUri(R"(^rpt/([^/]+)\.zip$)");
  std::smatch m;
  // A device in stock without reports has an archive with nothing in it.
  if (!std::regex_match(uri, m, kReportUri) || FindItem(state_.stock, m[1].str()) == nullptr) {
    c.reply = zel::Reply::Raw(404);
    c.reply.WithHelp("%s", {act::Value(act::Sprintf("资源%s不存在", uri))});
    return;
  }
  auto it = reports_.find(m[1].str());
  c.reply = zel::Reply::Raw(200);
  c.reply.WithData(WriteZip(it == reports_.end() ? std::map<std::string, std::string>{} : it->second,
                            Now()))
      .WithMimeType("application/zip");
}

// Shows the faults still switched on. `times` is the number of calls left, because TakeFault
// counts it down in place.
void Simulator::GetFault(Call& c) {
  json out = json::object();
  for (const auto& [path, f] : state_.faults) {
    out[path] = json{{"delay_ms", f.delay.count()},
                     {"status", f.status},
                     {"code", f.code},
                     {"mesg", f.mesg},
                     {"malformed", f.malformed},
                     {"times", f.times},
                     {"stall_ms", f.stall.count()},
                     {"cut", f.cut}};
  }
  c.Data(out);
}

void Simulator::PostFault(Call& c) {
  std::string path = c.Param("path");
  if (path.empty() || path.starts_with("/sim/"))
    return c.Answer(400, "path is missing or reserved");
  // The parameters are put in a YAML node so that ReadFault treats them as it would a seed entry.
  // Empty ones are left out and get its defaults.
  YAML::Node n;
  for (const char* key :
       {"delay", "status", "code", "mesg", "malformed", "times", "stall", "cut"}) {
    std::string v = c.Param(key);
    if (!v.empty()) n[key] = v;
  }
  Fault f;
  // A value that does not convert, such as "x" for times, throws from yaml-cpp; it is answered
  // with 400 and the fault already set stays.
  try {
    if (act::Error err = ReadFault(n, &f)) return c.Answer(400, err.Text());
  } catch (const YAML::Exception& e) {
    return c.Answer(400, e.what());
  }
  // Replaces the path's whole fault: settings from an earlier call are not merged in.
  state_.faults[path] = f;
  c.Answer(200);
}

// Without a path all faults are cleared. A path that has none is answered with 200 as well, so a
// test can clean up without checking first.
void Simulator::DeleteFault(Call& c) {
  std::string path = c.Param("path");
  if (path.empty()) {
    state_.faults.clear();
  } else {
    state_.faults.erase(path);
  }
  c.Answer(200);
}

}  // namespace erpsim
