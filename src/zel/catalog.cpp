/*
 * Builds JSON descriptions of the registered endpoints and serves them through an endpoint of its
 * own. Spec describes one endpoint's visible handlers, and Specs selects endpoints from the
 * registry, gathers their descriptions and sorts them. ServeCatalog, the action that ListAPIs
 * installs, calls Specs on each request and then either filters the result by tags or reduces it
 * to the tags alone. Fields such as "tags", "help" and "params" are left out when empty, so code
 * that reads a description has to test for them first.
 */
#include "zel/catalog.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "zel/checker.h"
#include "zel/i18n.h"

namespace zel {
namespace {

using nlohmann::json;

// `required` is passed in because it depends on the endpoint's path as well as on the parameter.
// "default", "rules" and "help" appear only when there is something to show.
json ParamJson(const ParamBase& p, const Localizer* l, bool required) {
  json out = json::object();
  if (auto d = p.Default()) out["default"] = *d;
  out["name"] = p.Name();
  out["type"] = std::string(p.Type());
  json rules = json::array();
  for (const auto& r : p.Rules(l)) rules.push_back(r);
  if (!rules.empty()) out["rules"] = rules;
  auto help = p.Help(l);
  if (!help.empty()) out["help"] = help;
  out["required"] = required;
  return out;
}

// The sample description the catalogue gives of itself.
json Example() {
  // Nested braces follow the JSON library's rule: a list made only of pairs that begin with a
  // string becomes an object, any other list an array. The additional braces around the "params"
  // and "output" entries make each a one-element array.
  return json::array({json{
      {"endpoint", "/api/endpoint"},
      {"method", "GET"},
      {"help", {"Describe API usage"}},
      {"params",
       {{{"name", "city"},
         {"type", "string"},
         {"required", true},
         {"default", ""},
         {"rules", {"describe param rules"}},
         {"help", {"describe param"}}}}},
      {"output",
       {{{"mime", "application/json"},
         {"raw", false},
         {"spec",
          {{"code", 200},
           {"data", {"data returned", "can be any format", "supported by JSON"}},
           {"mesg", "describe output data"}}}}}},
      {"tags", {{"category1", {"tag1", "tag2"}}}},
  }});
}

ActionResult ServeCatalog(Args& args, http::ResponseWriter&, http::Request&) {
  const Localizer* l = args.GetLocalizer().get();
  // Handled before the other arguments are read, so endpoint, method and tags have no effect here.
  if (Get<bool>(args, "tagsonly")) {
    // Merges the tags of all descriptions by type. The set drops duplicates and sorts: "user" from
    // one handler and "user", "admin" from another give "admin", "user".
    std::map<std::string, std::set<std::string>> tags;
    for (const json& s : Specs("", "", l)) {
      if (!s.contains("tags")) continue;
      for (auto it = s["tags"].begin(); it != s["tags"].end(); ++it) {
        for (const auto& t : it.value()) tags[it.key()].insert(t.get<std::string>());
      }
    }
    // The reply is a list holding one object, or an empty list when no handler has tags.
    json data = json::array();
    if (!tags.empty()) data.push_back(json{{"tags", tags}});
    return Reply(200).WithData(data);
  }
  struct Filter {
    std::string type, text;
  };
  std::vector<Filter> filters;
  auto [pieces, err] = GetCSV<std::string>(args, "tags");
  for (const auto& piece : pieces) {
    // Only the first colon separates type from text: "kind:a:b" gives type "kind" and text "a:b".
    // A piece without a colon is looked up under the empty type.
    std::size_t colon = piece.find(':');
    if (colon == std::string::npos) {
      filters.push_back({"", std::string(TrimSpace(piece))});
    } else {
      // The type is normalised by Key, while the text is only trimmed, so " Kind: Admin" looks for
      // exactly "Admin" under "kind".
      filters.push_back({Key(piece.substr(0, colon)), std::string(TrimSpace(piece.substr(colon + 1)))});
    }
  }
  std::vector<json> specs = Specs(Get<std::string>(args, "endpoint"), Get<std::string>(args, "method"), l);
  if (!filters.empty()) {
    // The predicate returns true to remove. A description stays as soon as one filter matches, so
    // several filters widen the result instead of narrowing it.
    std::erase_if(specs, [&](const json& s) {
      for (const Filter& f : filters) {
        // `contains` has to come first: s is const, and operator[] on a const JSON object requires
        // the key to exist.
        const json* texts = s.contains("tags") && s["tags"].contains(f.type) ? &s["tags"][f.type] : nullptr;
        // A filter without text, such as "kind:", selects the descriptions that have no tags of
        // that type.
        if (f.text.empty()) {
          if (texts == nullptr || texts->empty()) return false;
        } else if (texts && std::find(texts->begin(), texts->end(), f.text) != texts->end()) {
          return false;
        }
      }
      return true;
    });
  }
  if (specs.empty()) return Reply(404).WithHelp("No matching endpoint");
  return Reply(200).WithData(json(specs));
}

}  // namespace

std::vector<json> Spec(const API& api, const Localizer* l) {
  std::vector<json> out;
  const std::string& ep = api.Endpoint();
  for (const auto& [verb, h] : api.Handlers()) {
    if (h.Hidden()) continue;
    json s = json::object();
    if (!h.Tags().empty()) s["tags"] = h.Tags();
    s["endpoint"] = ep;
    s["method"] = verb;
    auto help = h.Help(l);
    if (!help.empty()) s["help"] = help;
    // Parameters sorted by their lower-cased names; a path variable is always required.
    std::vector<const ParamBase*> params;
    for (const auto& [name, p] : h.Params()) params.push_back(p.get());
    // Handlers may declare parameters in any spelling; comparing lower-cased names places "ID"
    // before "limit".
    std::sort(params.begin(), params.end(), [](const ParamBase* a, const ParamBase* b) {
      return LowerText(a->Name()) < LowerText(b->Name());
    });
    json pj = json::array();
    for (const ParamBase* p : params) {
      // Compared in lower case, so the path variable {id} marks a parameter declared as "ID" as
      // required even if the handler did not.
      bool in_path = std::any_of(api.PathArgs().begin(), api.PathArgs().end(),
                                 [&](const std::string& a) { return LowerText(a) == LowerText(p->Name()); });
      pj.push_back(ParamJson(*p, l, p->Required() || in_path));
    }
    if (!pj.empty()) s["params"] = pj;
    std::vector<Reply> replies = h.ReplySpec();
    // Stable, so replies that share a status code keep the order in which the handler declared
    // them.
    std::stable_sort(replies.begin(), replies.end(),
                     [](const Reply& a, const Reply& b) { return a.Code() < b.Code(); });
    json outputs = json::array();
    for (const Reply& r : replies) {
      outputs.push_back(json{{"spec", r.MarshalJSON()}, {"mime", r.MimeType()}, {"raw", r.IsRaw()}});
    }
    if (!outputs.empty()) s["output"] = outputs;
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<json> Specs(const std::string& endpoint, const std::string& method, const Localizer* l) {
  // This local map holds the API pointers until the function returns, so the raw pointers
  // collected in `seen` stay valid.
  std::map<std::string, APIPtr> reg = Registered();
  std::vector<json> out;
  auto add = [&](const API& api) {
    for (json& s : Spec(api, l)) out.push_back(std::move(s));
  };
  // An exact match wins over the prefix search: asking for "/x" when "/x" and "/x/y" are
  // registered describes "/x" alone. An empty endpoint is a prefix of every path and so selects
  // them all.
  if (auto it = reg.find(endpoint); it != reg.end()) {
    add(*it->second);
  } else {
    // An API mounted under two paths ("/x/?") is described once.
    std::set<const API*> seen;
    for (const auto& [path, api] : reg) {
      // The prefix is tested first, so an API enters `seen` only through a path that matches. A
      // second matching path fails the insert and adds nothing.
      if (path.starts_with(endpoint) && seen.insert(api.get()).second) add(*api);
    }
  }
  if (!method.empty()) {
    // Compares the exact text, so "get" does not select "GET".
    std::erase_if(out, [&](const json& s) { return s["method"] != method; });
  }
  // Spec gives no fixed order, so this sort is what makes the result repeatable. get_ref compares
  // without copying and throws if the field is not a string; Spec sets both fields from texts.
  std::sort(out.begin(), out.end(), [](const json& a, const json& b) {
    const auto& ea = a["endpoint"].get_ref<const std::string&>();
    const auto& eb = b["endpoint"].get_ref<const std::string&>();
    if (ea != eb) return ea < eb;
    return a["method"].get_ref<const std::string&>() < b["method"].get_ref<const std::string&>();
  });
  return out;
}

APIPtr ListAPIs(std::string path, std::shared_ptr<const NetRange> range) {
  Handler h("GET");
  h.WithParams(
       NewParam<std::string>("endpoint")
           .WithHelp("API Path")
           .WithCheckers(TextHasPrefix("/").WithHelp("Must start with `/`")),
       NewParam<std::string>("method")
           .WithHelp("HTTP Method")
           .WithCheckers(TextIsOneOf("GET", "POST", "DELETE").WithHelp("GET/POST/DELETE (case-insensitive)")),
       NewParam<std::string>("tags").WithHelp("Filter tags (CSV)"),
       NewParam<bool>("tagsonly").WithHelp("Get all tags only (ignore other params)"))
      .WithHelp("List of available APIs")
      .WithReplySpec({Reply(200).WithHelp("List of APIs").WithData(Example())})
      .WithActions({ServeCatalog});
  // Without a range no access control is installed.
  if (range) h.WithAccessControl(std::move(range), true);
  return New(std::move(path))->EnableGZIP()->WithHandlers(std::move(h));
}

}  // namespace zel
