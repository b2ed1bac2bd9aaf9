/*
 * Turns YAML text into the service's configuration and its station table. Defaults gives the
 * presets, DecodeConfig lays the given keys over them, and Settle, which must come last, fills
 * what is still blank and makes the paths absolute. Shared keys may stand in a nested `config`
 * mapping or at the top level, where a set value wins. Wrong types do not stop the decoding: a
 * Decoder passed through the helpers gathers them, and its Result decides at the end whether the
 * whole text is refused.
 */
#include "tazrin/conf.h"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "act/act.h"
#include "act/format.h"

namespace tazrin {

namespace {

// Type errors are gathered, like the usual YAML decoders do, and reported together.
class Decoder {
 public:
  // Marks count lines from 0, so 1 is added for the reader.
  void Fail(const YAML::Node& node, std::string_view into) {
    errors_.push_back(act::Sprintf("line %d: cannot unmarshal %s `%s` into %s",
                                   node.Mark().line + 1, TagOf(node), Shown(node), into));
  }
  act::Error Result() const {
    if (errors_.empty()) return {};
    std::string text = "yaml: unmarshal errors:";
    for (const std::string& e : errors_) text += "\n  " + e;
    return act::Error(text);
  }

  // Each reader leaves the target as it is for an absent or null value.
  void Text(const YAML::Node& map, const char* key, std::string* out) {
    // Looking up a key in a const node adds nothing to it; an absent key gives an undefined node,
    // which Given turns away.
    YAML::Node n = map[key];
    if (!Given(n)) return;
    // Any scalar will do for text, so an unquoted 123 is taken as "123".
    if (!n.IsScalar()) return Fail(n, "string");
    *out = n.Scalar();
  }
  template <class Int>
  void Integer(const YAML::Node& map, const char* key, Int* out) {
    YAML::Node n = map[key];
    if (!Given(n)) return;
    std::int64_t v = 0;
    // yaml-cpp gives quoted scalars the tag "!", so port: "80" is refused as text while port: 80
    // passes. The value is read as 64 bits first and then held against the range of Int:
    // 3000000000 fits an int64 but is an error for a 32-bit int.
    if (!n.IsScalar() || n.Tag() == "!" || !ParseInt(n.Scalar(), &v) ||
        v < std::numeric_limits<Int>::min() || v > std::numeric_limits<Int>::max()) {
      return Fail(n, std::is_same_v<Int, int> ? "int" : "int64");
    }
    *out = static_cast<Int>(v);
  }
  void Float(const YAML::Node& map, const char* key, double* out) {
    YAML::Node n = map[key];
    if (!Given(n)) return;
    std::int64_t i = 0;
    // Integer notation is tried first, because ParseFloat knows neither prefixes nor underscores:
    // 0x10 gives 16 and 1_000 gives 1000.
    if (n.IsScalar() && n.Tag() != "!" && ParseInt(n.Scalar(), &i)) {
      *out = static_cast<double>(i);
      return;
    }
    if (!n.IsScalar() || n.Tag() == "!" || !ParseFloat(n.Scalar(), out)) Fail(n, "float64");
  }
  void Bool(const YAML::Node& map, const char* key, bool* out) {
    YAML::Node n = map[key];
    if (!Given(n)) return;
    if (!n.IsScalar() || n.Tag() == "!" || !ParseBool(n.Scalar(), out)) Fail(n, "bool");
  }
  void Texts(const YAML::Node& map, const char* key, std::vector<std::string>* out) {
    YAML::Node n = map[key];
    if (!Given(n)) return;
    if (!n.IsSequence()) return Fail(n, "[]string");
    // A given list replaces the earlier one, even when it is empty.
    out->clear();
    for (const YAML::Node& item : n) {
      if (!item.IsScalar()) {
        // A bad item is noted and skipped, so one pass reports all the bad items of the list.
        Fail(item, "string");
        continue;
      }
      out->push_back(item.IsNull() ? "" : item.Scalar());
    }
  }
  // A mapping value; false (after noting the error) when it is something else.
  bool Mapping(const YAML::Node& n, std::string_view into) {
    if (n.IsMap()) return true;
    Fail(n, into);
    return false;
  }

  // A key written without a value counts as absent, which is why `port:` alone keeps the preset.
  static bool Given(const YAML::Node& n) { return n.IsDefined() && !n.IsNull(); }

 private:
  // Takes its text by value because it strips the underscores. The sign comes before the base
  // prefix, so -0x1F gives -31. The target is written only on success.
  static bool ParseInt(std::string text, std::int64_t* v) {
    std::erase(text, '_');
    bool neg = false;
    std::string_view s = text;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
      neg = s[0] == '-';
      s.remove_prefix(1);
    }
    int base = 10;
    if (s.starts_with("0x") || s.starts_with("0X"))
      base = 16, s.remove_prefix(2);
    else if (s.starts_with("0o") || s.starts_with("0O"))
      base = 8, s.remove_prefix(2);
    else if (s.starts_with("0b") || s.starts_with("0B"))
      base = 2, s.remove_prefix(2);
    std::uint64_t u = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), u, base);
    // The whole text must be digits of the base: "12ab", a lone sign and a bare "0x" all fail, and
    // so does a second sign, since an unsigned parse accepts none.
    if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return false;
    // The negative range reaches one further than the positive one. A magnitude of
    // 9223372036854775808 is therefore accepted with a minus sign and refused without. Negating as
    // unsigned below avoids signed overflow for that value.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (neg ? 1 : 0)) {
      return false;
    }
    *v = neg ? static_cast<std::int64_t>(0 - u) : static_cast<std::int64_t>(u);
    return true;
  }
  static bool ParseFloat(const std::string& text, double* v) {
    static const std::pair<const char*, double> kSpecial[] = {
        {".inf", INFINITY}, {".Inf", INFINITY}, {".INF", INFINITY}, {"-.inf", -INFINITY},
        {".nan", NAN},      {".NaN", NAN},      {".NAN", NAN}};
    for (const auto& [t, x] : kSpecial) {
      if (text == t) return *v = x, true;
    }
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), *v);
    // Trailing characters make it no number: "1.5s" stops at the "s" and is refused.
    return !text.empty() && ec == std::errc() && p == text.data() + text.size();
  }
  // Only the listed spellings count; "tRUE", "y" and "1" are not booleans.
  static bool ParseBool(const std::string& s, bool* v) {
    static const char* kTrue[] = {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"};
    static const char* kFalse[] = {"false", "False", "FALSE", "no", "No",
                                   "NO",    "off",   "Off",   "OFF"};
    for (const char* t : kTrue) {
      if (s == t) return *v = true, true;
    }
    for (const char* f : kFalse) {
      if (s == f) return *v = false, true;
    }
    return false;
  }
  // Names the type the scalar would have had, for the error text. Integers are tried before
  // floats, since ParseFloat would accept "12" as well.
  static std::string TagOf(const YAML::Node& n) {
    if (n.IsMap()) return "!!map";
    if (n.IsSequence()) return "!!seq";
    if (n.Tag() == "!") return "!!str";
    std::int64_t i;
    double d;
    bool b;
    if (ParseInt(n.Scalar(), &i)) return "!!int";
    if (ParseFloat(n.Scalar(), &d)) return "!!float";
    if (ParseBool(n.Scalar(), &b)) return "!!bool";
    return "!!str";
  }
  static std::string Shown(const YAML::Node& n) {
    if (!n.IsScalar()) return "";
    std::string s = n.Scalar();
    // More than ten bytes are cut to seven and three dots: "hello world" becomes "hello w...",
    // while a text of exactly ten is shown whole.
    return s.size() > 10 ? s.substr(0, 7) + "..." : s;
  }

  std::vector<std::string> errors_;
};

// Converts a node and everything below it, for sections read through JSON. Its scalar rules are
// narrower than the Decoder's: 5432 becomes a number and "5432" in quotes stays text, and so do
// 0x10, yes and integers too large for 64 bits.
nlohmann::json ToJson(const YAML::Node& n) {
  if (n.IsMap()) {
    nlohmann::json j = nlohmann::json::object();
    for (const auto& kv : n) j[kv.first.Scalar()] = ToJson(kv.second);
    return j;
  }
  if (n.IsSequence()) {
    nlohmann::json j = nlohmann::json::array();
    for (const YAML::Node& item : n) j.push_back(ToJson(item));
    return j;
  }
  if (!n.IsScalar() || n.IsNull()) return nullptr;
  const std::string& s = n.Scalar();
  if (n.Tag() != "!") {
    std::int64_t i;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), i);
    if (!s.empty() && ec == std::errc() && p == s.data() + s.size()) return i;
    if (s == "true") return true;
    if (s == "false") return false;
  }
  return s;
}

void DecodeLogging(Decoder& d, const YAML::Node& n, kesh::LogConfig* out) {
  *out =
      kesh::LogConfig{.Path = "", .Split = 0, .Keep = 0};  // a given section replaces the presets
  // Keys missing from the section are now 0 or empty: a section with only a path has a Split of 0
  // and not the 10485760 of Defaults.
  d.Text(n, "path", &out->Path);
  d.Integer(n, "split", &out->Split);
  d.Integer(n, "keep", &out->Keep);
  d.Bool(n, "debug", &out->Debug);
  d.Integer(n, "trace", &out->Trace);
}

// Starts from a blank UploadConfig, so a section that gives only a limit also drops the preset
// queue, store and cors.
void DecodeUpload(Decoder& d, const YAML::Node& n, UploadConfig* out) {
  *out = UploadConfig{};
  d.Text(n, "queue", &out->queue);
  d.Text(n, "store", &out->store);
  d.Integer(n, "limit", &out->limit);
  d.Integer(n, "chunk", &out->chunk);
  d.Integer(n, "conns", &out->conns);
  d.Bool(n, "cors", &out->cors);
  d.Bool(n, "isolated", &out->isolated);
  d.Bool(n, "check", &out->check);
  d.Bool(n, "verify", &out->verify);
}

void DecodeApiLog(Decoder& d, const YAML::Node& n, ApiLogConfig* out) {
  *out = ApiLogConfig{};
  d.Text(n, "logger", &out->logger);
  YAML::Node list = n["filter"];
  if (!Decoder::Given(list)) return;
  if (!list.IsSequence()) return d.Fail(list, "[]ApiLogFilter");
  for (const YAML::Node& item : list) {
    // An item of the wrong kind is noted and left out, and the remaining filters are still
    // decoded.
    if (!d.Mapping(item, "ApiLogFilter")) continue;
    ApiLogFilter f;
    d.Text(item, "subj", &f.subj);
    d.Text(item, "expr", &f.expr);
    d.Float(item, "rate", &f.rate);
    d.Bool(item, "fold", &f.fold);
    out->filter.push_back(std::move(f));
  }
}

// Which keys a mapping gave, for the carry-over of the second decoding.
struct Given {
  // The api_log section has no flag, as its carry-over goes by whether a logger is named.
  bool logging = false, upload = false, dsn = false;
};

// Decodes the shared keys of `n` over `*out`.
Given DecodeShared(Decoder& d, const YAML::Node& n, Config* out) {
  Given given;
  d.Integer(n, "port", &out->port);
  d.Integer(n, "http_port", &out->http_port);
  d.Text(n, "tls_cert", &out->tls_cert);
  d.Text(n, "tls_pkey", &out->tls_pkey);
  d.Text(n, "gui_path", &out->gui_path);
  d.Text(n, "token_seed", &out->token_seed);
  d.Text(n, "secret_file", &out->secret_file);
  d.Texts(n, "cors", &out->cors);
  // The service fields are laid over the existing ones one by one, whereas logging, upload and
  // api_log are built anew when given.
  if (YAML::Node s = n["service"]; Decoder::Given(s) && d.Mapping(s, "ServiceDesc")) {
    d.Text(s, "name", &out->service.name);
    d.Text(s, "address", &out->service.address);
    d.Text(s, "version", &out->service.version);
    d.Text(s, "environ", &out->service.environ);
  }
  if (YAML::Node s = n["logging"]; Decoder::Given(s) && d.Mapping(s, "LogConfig")) {
    DecodeLogging(d, s, &out->logging.emplace());
    given.logging = true;
  }
  if (YAML::Node s = n["upload"]; Decoder::Given(s) && d.Mapping(s, "UploadConfig")) {
    DecodeUpload(d, s, &out->upload.emplace());
    given.upload = true;
  }
  if (YAML::Node s = n["api_log"]; Decoder::Given(s) && d.Mapping(s, "ApiLogConfig")) {
    DecodeApiLog(d, s, &out->api_log.emplace());
  }
  if (YAML::Node s = n["dsn"]; Decoder::Given(s) && d.Mapping(s, "DSN")) {
    // Decoded into a local value first, so a failing section leaves out->dsn untouched. The
    // failure joins the other errors under the line of the section.
    mirt::DSN dsn;
    try {
      from_json(ToJson(s), dsn);
      out->dsn = std::move(dsn);
      given.dsn = true;
    } catch (const act::Failure& f) {
      d.Fail(s, std::string("DSN (") + f.what() + ")");
    }
  }
  return given;
}

// The YAML document of `text`; a text without one gives a null node.
act::Error Parse(const std::string& text, YAML::Node* out) {
  try {
    *out = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return act::Error(act::Sprintf("yaml: line %d: %s", e.mark.line + 1, e.msg));
  }
  return {};
}

}  // namespace

config Defaults() {
  config c;
  c.database = "config.db";
  c.logging = kesh::LogConfig{.Path = "", .Split = 10485760, .Keep = 10};
  c.otp_issuer = "tazrin";
  c.port = 80;
  c.token_ttl = 604800;
  // Shifted as a 64-bit value; the result is 1073741824.
  c.report_limit = std::int64_t{1} << 30;
  c.report_entries = 10000;
  c.upload =
      UploadConfig{.queue = "upload/queue", .store = "upload", .limit = 104857600, .cors = true};
  return c;
}

const std::vector<std::string>& DefaultCorsDomains() {
  // Pages served from the service's own machine.
  static const std::vector<std::string> kDomains = {"localhost", "127.0.0.1", "::1"};
  return kDomains;
}

act::Error DecodeConfig(const std::string& yaml, config* target) {
  YAML::Node doc;
  if (act::Error err = Parse(yaml, &doc)) return err;
  // An empty document is fine here and leaves the target as it was.
  if (!Decoder::Given(doc)) return {};
  Decoder d;
  if (!d.Mapping(doc, "main.config")) return d.Result();

  // First decoding: the service's keys, and the shared keys of a nested `config` mapping.
  d.Text(doc, "database", &target->database);
  d.Text(doc, "station_cfg", &target->station_cfg);
  d.Text(doc, "frs_addr", &target->frs_addr);
  d.Text(doc, "ccs_addr", &target->ccs_addr);
  d.Text(doc, "otp_issuer", &target->otp_issuer);
  d.Text(doc, "report_dir", &target->report_dir);
  d.Text(doc, "backup_dir", &target->backup_dir);
  d.Integer(doc, "report_limit", &target->report_limit);
  d.Integer(doc, "report_entries", &target->report_entries);
  d.Integer(doc, "token_ttl", &target->token_ttl);
  if (YAML::Node e = doc["erp"]; Decoder::Given(e) && d.Mapping(e, "erp.Config")) {
    d.Text(e, "addr", &target->erp.addr);
    d.Text(e, "api_key", &target->erp.api_key);
    d.Text(e, "api_secret", &target->erp.api_secret);
    d.Text(e, "totp_secret", &target->erp.totp_secret);
  }
  // Written straight into the target, so these values stand unless the top level overrides them
  // below.
  if (YAML::Node nested = doc["config"]; Decoder::Given(nested) && d.Mapping(nested, "Config")) {
    DecodeShared(d, nested, target);
  }

  // Second decoding: the shared keys at the top level, carried over when set.
  Config top;
  // Decoded into a separate Config so that an unset value can be told from a set one. With port
  // 8080 nested, a top-level 9090 wins, while a top-level 0 leaves 8080.
  Given given = DecodeShared(d, doc, &top);
  // By now the target already holds the service's keys and the nested ones, so after an error its
  // content is a mixture and not the old state.
  if (act::Error err = d.Result()) return err;
  if (top.port > 0) target->port = top.port;
  if (top.http_port > 0) target->http_port = top.http_port;
  for (auto [from, to] : {std::pair{&top.gui_path, &target->gui_path},
                          {&top.token_seed, &target->token_seed},
                          {&top.tls_cert, &target->tls_cert},
                          {&top.tls_pkey, &target->tls_pkey},
                          {&top.secret_file, &target->secret_file},
                          {&top.service.name, &target->service.name},
                          {&top.service.address, &target->service.address},
                          {&top.service.version, &target->service.version},
                          {&top.service.environ, &target->service.environ}}) {
    // Empty means not set, so the top level cannot blank a value that the nested mapping gave.
    if (!from->empty()) *to = *from;
  }
  if (!top.cors.empty()) target->cors = top.cors;
  if (given.dsn) target->dsn = top.dsn;
  if (given.logging) target->logging = top.logging;
  if (given.upload) target->upload = top.upload;
  // Without a logger name a top-level section is passed over, filters included.
  if (top.api_log && !top.api_log->logger.empty()) target->api_log = top.api_log;
  return {};
}

// Resolves p against dir: "../ui" in "/srv/etc" gives "/srv/ui", and "logs/" loses its slash. An
// empty path stays empty, meaning not set, and an absolute one is returned unchanged.
std::string AbsPath(const std::string& dir, const std::string& p) {
  if (p.empty() || p.starts_with("/")) return p;
  std::string joined = (std::filesystem::path(dir) / p).lexically_normal().string();
  while (joined.size() > 1 && joined.ends_with("/")) joined.pop_back();
  return joined;
}

void Settle(const std::string& source, config* c) {
  if (c->cors.empty()) c->cors = DefaultCorsDomains();
  // Made absolute first, because the folder of this file is the base for all the relative paths
  // below.
  c->source = std::filesystem::absolute(source).lexically_normal().string();
  // The lines below dereference logging, so it has to exist even if no section was given.
  if (!c->logging) c->logging.emplace(kesh::LogConfig{.Path = "", .Split = 0, .Keep = 0});
  if (c->logging->Path.empty()) c->logging->Path = "../logs";
  if (c->gui_path.empty()) c->gui_path = "../ui";
  if (c->secret_file.empty()) c->secret_file = "tazrin.secret";
  if (c->report_dir.empty()) c->report_dir = "report";
  if (c->backup_dir.empty()) c->backup_dir = "backup";
  // The blanks are filled before this point so that the fallback paths are resolved too: with the
  // file in /srv/etc, "../logs" becomes /srv/logs.
  const std::string dir = std::filesystem::path(c->source).parent_path().string();
  for (std::string* p : {&c->tls_cert, &c->tls_pkey, &c->gui_path, &c->secret_file}) {
    *p = AbsPath(dir, *p);
  }
  if (c->upload) {
    c->upload->queue = AbsPath(dir, c->upload->queue);
    c->upload->store = AbsPath(dir, c->upload->store);
  }
  c->logging->Path = AbsPath(dir, c->logging->Path);
  for (std::string* p : {&c->database, &c->station_cfg, &c->report_dir, &c->backup_dir}) {
    *p = AbsPath(dir, *p);
  }
}

act::Error DecodeStations(const std::string& yaml, StationTable* out) {
  YAML::Node doc;
  if (act::Error err = Parse(yaml, &doc)) return err;
  // Unlike the main configuration, a station file without a document is an error.
  if (!doc.IsDefined() || doc.IsNull()) return act::Error("EOF");
  Decoder d;
  if (!d.Mapping(doc, "map[string]main.Station")) return d.Result();
  // Built aside and moved out at the end, so the caller's table stays as it was when anything is
  // wrong.
  StationTable table;
  for (const auto& kv : doc) {
    Station s;
    // A station whose value is null is still listed, with its fields at their defaults.
    if (Decoder::Given(kv.second) && d.Mapping(kv.second, "main.Station")) {
      d.Text(kv.second, "ident", &s.ident);
      d.Text(kv.second, "memo", &s.memo);
      d.Text(kv.second, "type", &s.type);
      d.Texts(kv.second, "models", &s.models);
    }
    table[kv.first.Scalar()] = std::move(s);
  }
  if (act::Error err = d.Result()) return err;
  *out = std::move(table);
  return {};
}

}  // namespace tazrin
