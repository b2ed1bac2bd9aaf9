/*
 * Turns the catalogue into an OpenAPI document and serves it. OpenApiDocument walks the registered
 * APIs, takes the JSON description of their handlers from Spec and passes those with a standard
 * verb to Operation, which uses Parameter and Schema for the inputs and Responses for the outputs.
 * Optional parts of a description are tested for or read with a fallback. ServeDocument builds the
 * document anew for each request, so it follows that request's localizer and the endpoints
 * registered by then.
 */
#include "zel/openapi.h"

#include <cctype>
#include <charconv>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "zel/catalog.h"
#include "zel/i18n.h"
#include "zel/trace.h"

namespace zel {
namespace {

using nlohmann::json;

// The verbs an OpenAPI path item has operations for, by our verb.
const std::map<std::string, std::string>& Verbs() {
  // OpenAPI fixes the operation keys of a path item, so a handler for another method, such as "*"
  // or "BREW", finds no entry here and is left out of the document.
  static const std::map<std::string, std::string> kVerbs = {
      {"GET", "get"},         {"PUT", "put"},   {"POST", "post"},   {"DELETE", "delete"},
      {"OPTIONS", "options"}, {"HEAD", "head"}, {"PATCH", "patch"}, {"TRACE", "trace"}};
  return kVerbs;
}

// "/a/{x...}/?" -> "/a/{x}": the path as OpenAPI templates it.
std::string TemplatePath(const std::string& endpoint) {
  std::string path = endpoint;
  // The suffix goes first, so that "/?" alone becomes empty and is then restored to "/", since an
  // OpenAPI path must begin with a slash.
  if (path.ends_with("/?")) path.resize(path.size() - 2);
  if (path.empty()) path = "/";
  static const std::regex kRest(R"(\{(\w+)\.\.\.\})");
  return std::regex_replace(path, kRest, "{$1}");
}

std::string Joined(const json& paragraphs, const char* separator = "\n\n") {
  std::string text;
  for (const json& p : paragraphs) {
    if (!text.empty()) text += separator;
    text += p.get<std::string>();
  }
  return text;
}

// The schema of a parameter type, with `def` (the default as text) as a value of that type.
json Schema(const std::string& type, const json& def) {
  // Types are told apart by name, and one that matches no branch becomes a string. Floats are
  // tested before integers only for clarity of the cases; "uint" needs its own flag because it
  // does not start with "int".
  json s;
  const bool is_unsigned = type.starts_with("uint");
  if (type == "bool") {
    s = {{"type", "boolean"}};
  } else if (type == "float32" || type == "float64") {
    s = {{"type", "number"}, {"format", type == "float32" ? "float" : "double"}};
  } else if (type.starts_with("int") || is_unsigned) {
    s = {{"type", "integer"}};
    // What follows "int" or "uint" is the width: "uint8" leaves "8" and gets the bounds 0 to 255,
    // "int8" gets -128 to 127. OpenAPI's usual integer formats begin at 32 bits, so the narrow
    // types state their range instead. A bare "int" leaves an empty width and counts as 64 bits.
    const std::string bits = type.substr(is_unsigned ? 4 : 3);
    if (bits == "8" || bits == "16") {
      const int n = bits == "8" ? 8 : 16;
      s["minimum"] = is_unsigned ? 0 : -(1 << (n - 1));
      s["maximum"] = is_unsigned ? (1 << n) - 1 : (1 << (n - 1)) - 1;
    } else {
      s["format"] = bits == "32" ? "int32" : "int64";
      if (is_unsigned) s["minimum"] = 0;
    }
  } else {
    s = {{"type", "string"}};
  }
  // A parameter without a default arrives here with null, and its schema then has no "default"
  // key.
  if (!def.is_string()) return s;
  const std::string text = def.get<std::string>();
  const std::string& kind = s["type"].get_ref<const std::string&>();
  if (kind == "boolean") {
    if (text == "true" || text == "false") s["default"] = text == "true";
  } else if (kind == "integer") {
    if (is_unsigned) {
      std::uint64_t v = 0;
      // The default must be consumed to its last character. A text such as "10x" stops early, and
      // the default is then omitted rather than shown as 10.
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (ec == std::errc() && p == text.data() + text.size()) s["default"] = v;
    } else {
      std::int64_t v = 0;
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (ec == std::errc() && p == text.data() + text.size()) s["default"] = v;
    }
  } else if (kind == "number") {
    double v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec == std::errc() && p == text.data() + text.size()) s["default"] = v;
  } else {
    s["default"] = text;
  }
  return s;
}

json Parameter(const json& p, const std::vector<std::string>& path_args) {
  const std::string& name = p["name"].get_ref<const std::string&>();
  std::string in = "query";
  std::string shown = name;
  // Names are compared without regard to letter case, so a parameter declared as "ID" belongs to
  // "{id}" and is listed as "id"; OpenAPI requires the name to equal the one in the template. A
  // path parameter is also marked required whatever its declaration says, as OpenAPI demands.
  for (const std::string& a : path_args) {
    if (LowerText(a) == LowerText(name)) {
      in = "path";
      shown = a;  // as the path template writes it
    }
  }
  json out = {{"name", shown},
              {"in", in},
              {"required", in == "path" || p.value("required", false)},
              {"schema", Schema(p["type"].get<std::string>(), p.value("default", json()))}};
  std::string description = Joined(p.value("help", json::array()));
  // The rules appear twice: unchanged under the extension key for programs, and as "Rule: ..."
  // paragraphs for readers. An empty rule is skipped in the text only.
  if (p.contains("rules")) {
    out["x-zel-rules"] = p["rules"];
    for (const json& rule : p["rules"]) {
      if (rule.empty()) continue;
      if (!description.empty()) description += "\n\n";
      description += "Rule: " + Joined(rule, "\n");
    }
  }
  if (!description.empty()) out["description"] = description;
  return out;
}

const json& EnvelopeRef() {
  static const json kRef = {{"$ref", "#/components/schemas/Envelope"}};
  return kRef;
}

// A key a response may have: a status code 100 to 599, or "default".
std::string ResponseKey(int code) {
  return code >= 100 && code <= 599 ? std::to_string(code) : "default";
}

json RawResponse(const std::string& description, const std::string& mime) {
  json content_schema = {{"type", "string"}};
  if (!mime.empty()) content_schema["contentMediaType"] = mime;
  return {{"description", description},
          {"headers",
           {{"X-Zel-Mesg",
             {{"description", "The reply's message"}, {"schema", {{"type", "string"}}}}}}},
          {"content",
           {{mime.empty() ? "application/octet-stream" : mime, {{"schema", content_schema}}}}}};
}

// Sorts declared replies into two kinds. A raw one becomes a response under its own status code,
// while the others are gathered as examples of the single 200 envelope, because their code travels
// in the body. Raw replies that share a key are merged: messages are joined with "; " and media
// types are added side by side.
json Responses(const json& outputs, bool raw_handler) {
  json responses = json::object();
  json examples = json::object();
  for (const json& o : outputs) {
    const json& spec = o["spec"];
    const int code = spec.value("code", 0);
    const std::string mesg = spec.value("mesg", "");
    if (o.value("raw", false)) {
      const std::string key = ResponseKey(code);
      const std::string mime = o.value("mime", "");
      if (responses.contains(key)) {
        if (!mesg.empty()) {
          responses[key]["description"] =
              responses[key]["description"].get<std::string>() + "; " + mesg;
        }
        responses[key]["content"][mime.empty() ? "application/octet-stream" : mime] = {
            {"schema", {{"type", "string"}}}};
      } else {
        responses[key] = RawResponse(mesg.empty() ? "Raw reply" : mesg, mime);
      }
      continue;
    }
    std::string name = "code_" + std::to_string(code);
    // Several examples may share a code, and a JSON object holds a name once, so the second and
    // third 404 become "code_404_2" and "code_404_3".
    for (int n = 2; examples.contains(name); ++n) {
      name = "code_" + std::to_string(code) + "_" + std::to_string(n);
    }
    json example = {{"value", spec}};
    if (!mesg.empty()) example["summary"] = mesg;
    examples[name] = example;
  }
  // A handler that is not raw gets the envelope even without examples. A raw one gets it only if
  // it also declared JSON replies; with no replies at all it falls through to "default" below, so
  // the result is never empty.
  if (!raw_handler || !examples.empty()) {
    json media = {{"schema", EnvelopeRef()}};
    if (!examples.empty()) media["examples"] = examples;
    responses["200"] = {
        {"description", "The reply envelope: HTTP status 200, the outcome in \"code\""},
        {"content", {{"application/json", media}}}};
  }
  if (responses.empty()) {
    responses["default"] = RawResponse(
        "A raw reply: the HTTP status is the reply's code, its message in X-Zel-Mesg", "");
  }
  return responses;
}

std::string OperationId(const std::string& verb, const std::string& path) {
  std::string id = verb;
  // For "get" and "/oa/user/{id}" this gives "get_oa_user__id_", and the loop below trims the end
  // to "get_oa_user__id". The cast matters because isalnum is undefined for negative char values.
  for (char c : path) {
    id += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  }
  while (id.ends_with("_")) id.pop_back();
  return id;
}

json Operation(const json& spec, const Handler& h, const API& api, const std::string& verb,
               const std::string& path) {
  json op = {{"operationId", OperationId(verb, path)}};
  if (spec.contains("help") && !spec["help"].empty()) {
    const std::string first = spec["help"][0].get<std::string>();
    op["summary"] = first.substr(0, first.find('\n'));
    op["description"] = Joined(spec["help"]);
  }
  if (spec.contains("tags")) {
    json tags = json::array();
    // Tags are flattened to strings: value "user" under key "kind" becomes "kind:user", and values
    // under the empty key stay bare.
    for (auto it = spec["tags"].begin(); it != spec["tags"].end(); ++it) {
      for (const json& text : it.value()) {
        tags.push_back(it.key().empty() ? text.get<std::string>()
                                        : it.key() + ":" + text.get<std::string>());
      }
    }
    op["tags"] = tags;
  }
  json params = json::array();
  // Holds the path parameters under their template spelling, the one PathArgs uses, so the loop
  // further down adds just those the handler did not declare.
  std::set<std::string> in_path;
  for (const json& p : spec.value("params", json::array())) {
    json param = Parameter(p, api.PathArgs());
    if (param["in"] == "path") in_path.insert(param["name"].get<std::string>());
    params.push_back(std::move(param));
  }
  // A path variable the handler does not declare is still part of the path.
  for (const std::string& a : api.PathArgs()) {
    if (in_path.count(a)) continue;
    params.push_back(
        {{"name", a}, {"in", "path"}, {"required", true}, {"schema", {{"type", "string"}}}});
  }
  if (!params.empty()) op["parameters"] = params;
  op["responses"] = Responses(spec.value("output", json::array()), h.IsRaw());
  return op;
}

ActionResult ServeDocument(Args& args, http::ResponseWriter&, http::Request&) {
  std::shared_ptr<const ServiceInfo> info = GetServiceInfo();
  json doc =
      OpenApiDocument(info ? info->Name : "", info ? info->Version : "", args.GetLocalizer().get());
  // The replacing error handler matters: by default dump throws on text that is not valid UTF-8,
  // and one bad help string would then cost the whole document.
  return Reply::Raw(200)
      .WithMimeType("application/json")
      .WithBytes(doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n");
}

}  // namespace

json OpenApiDocument(const std::string& title, const std::string& version, const Localizer* l) {
  json paths = json::object();
  std::set<const API*> seen;  // an API mounted under two paths is described once
  for (const auto& [mounted, api] : Registered()) {
    if (!seen.insert(api.get()).second) continue;
    const std::string path = TemplatePath(api->Endpoint());
    // A path item comes into being with its first accepted verb, so an endpoint with none leaves
    // no empty entry. The method from the description must be a key of Handlers(), since at()
    // throws otherwise.
    for (const json& spec : Spec(*api, l)) {
      const std::string& method = spec["method"].get_ref<const std::string&>();
      auto verb = Verbs().find(method);
      if (verb == Verbs().end()) continue;
      paths[path][verb->second] =
          Operation(spec, api->Handlers().at(method), *api, verb->second, path);
    }
  }
  // Only "code" is required. The empty schema of "data" accepts a value of any type, as its shape
  // depends on the handler.
  json envelope = {
      {"type", "object"},
      {"required", {"code"}},
      {"properties",
       {{"code", {{"type", "integer"}, {"description", "The outcome, with HTTP meaning"}}},
        {"mesg", {{"type", "string"}}},
        {"data", json::object()},
        {"service", {{"type", "string"}}},
        {"version", {{"type", "string"}}},
        {"environ", {{"type", "string"}}},
        {"address", {{"type", "string"}}}}}};
  return {{"openapi", "3.1.0"},
          {"info",
           {{"title", title.empty() ? "tazrin" : title},
            {"version", version.empty() ? "unknown" : version},
            {"description",
             "JSON replies come as an envelope with HTTP status 200 and the outcome in "
             "\"code\"; raw replies (files, images) use the code as HTTP status. Parameters go "
             "in the query or, for POST, in a form body; `t` is the access token."}}},
          {"paths", paths},
          {"components", {{"schemas", {{"Envelope", envelope}}}}}};
}

APIPtr OpenApiDoc(std::string path, std::shared_ptr<const NetRange> range) {
  // Declaring the raw 200 reply gives this endpoint a "200" response in its own document; without
  // it Responses would fall back to "default".
  Handler h("GET");
  h.WithHelp("The OpenAPI 3.1 document of every registered endpoint")
      .WithRawReply()
      .WithReplySpec(
          {Reply::Raw(200).WithMimeType("application/json").WithHelp("OpenAPI document")})
      .WithActions({ServeDocument});
  if (range) h.WithAccessControl(std::move(range), true);
  return New(std::move(path))->EnableGZIP()->WithHandlers(std::move(h));
}

}  // namespace zel
