/*
 * Turns patterns into routes and finds the handler for a request path. Handle parses a pattern
 * into segments, derives its shape and stores the route. ServeHTTP first looks the raw path up in
 * a hash map, then redirects a path that is not clean, and then has Find compare the decoded
 * segments with every route. Registration holds the mutex exclusively and lookups share it. Routes
 * are handed out as shared pointers, so a request can finish with its route after the lock is
 * released, even when that pattern is being replaced.
 */
#include "http/router.h"

#include <algorithm>
#include <mutex>

#include "act/act.h"
#include "http/form.h"

namespace http {

namespace {

// The numeric order is the specificity order: Find compares kinds with "<", so a lower value wins.
enum class Kind { kLiteral = 0, kVar = 1, kRest = 2 };

struct Segment {
  Kind kind;
  std::string text;  // the literal, or the variable's name (empty for a plain subtree)
};

bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

[[noreturn]] void BadPattern(std::string_view pattern, std::string_view why) {
  act::Raise(act::Error("http: invalid pattern " + act::Quote(pattern) + ": " + std::string(why)));
}

// "/a/{id}/b/{rest...}" gives literal a, variable id, literal b and rest "rest"; "/" gives one
// unnamed rest. The result always has at least one segment, which Find relies on for segs.back().
std::vector<Segment> ParsePattern(std::string_view pattern) {
  if (pattern.empty() || pattern[0] != '/') BadPattern(pattern, "must begin with \"/\"");
  std::vector<Segment> out;
  std::string_view rest = pattern.substr(1);
  for (;;) {
    const std::size_t slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    if (seg.empty()) {
      if (!last) BadPattern(pattern, "empty segment");
      out.push_back({Kind::kRest, {}});  // a trailing "/": the subtree
      break;
    }
    if (seg.front() == '{') {
      // This also stops a lone "{", so the segment has at least two characters when the braces are
      // cut off.
      if (seg.back() != '}') BadPattern(pattern, "bad wildcard segment");
      std::string_view name = seg.substr(1, seg.size() - 2);
      Kind kind = Kind::kVar;
      // "{...}" has a name of exactly three characters, is left as a variable and then fails the
      // word-character check.
      if (name.size() > 3 && name.substr(name.size() - 3) == "...") {
        if (!last) BadPattern(pattern, "{...} wildcard not at end");
        name.remove_suffix(3);
        kind = Kind::kRest;
      }
      if (name.empty()) BadPattern(pattern, "empty wildcard name");
      for (char c : name) {
        if (!IsWordChar(c)) BadPattern(pattern, "bad wildcard name");
      }
      for (const Segment& s : out) {
        if (s.kind != Kind::kLiteral && s.text == name)
          BadPattern(pattern, "duplicate wildcard name");
      }
      out.push_back({kind, std::string(name)});
    } else {
      if (seg.find_first_of("{}") != std::string_view::npos) {
        BadPattern(pattern, "bad wildcard segment");
      }
      out.push_back({Kind::kLiteral, std::string(seg)});
    }
    if (last) break;
    rest = rest.substr(slash + 1);
  }
  return out;
}

// Two patterns with equal shapes match the same paths.
std::string Shape(const std::vector<Segment>& segs) {
  std::string out;
  for (const Segment& s : segs) {
    out += '/';
    // Names are dropped, so "/v/{x}" and "/v/{y}" both become "/v/{}". Literals cannot contain
    // braces, so none can pass for a wildcard, and an all-literal pattern is its own shape.
    out += s.kind == Kind::kLiteral ? s.text : s.kind == Kind::kVar ? "{}" : "{...}";
  }
  return out;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : path) {
    // char may be signed; without the cast a byte such as 0xE4 would give a negative index into
    // kHex. As unsigned it is written "%E4".
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("-._~!$&'()*+,;=:@/").find(ch) != std::string_view::npos;
    if (plain) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The percent-decoded segments of a path that starts with "/"; a segment that does not
// decode is kept as it is.
std::vector<std::string> Segments(std::string_view raw_path) {
  std::vector<std::string> segments;
  // Needs a non-empty path; both callers check for the leading "/" first. Splitting comes before
  // decoding: "/a/x%2Fy" gives "a" and "x/y", and "/a/" ends in an empty segment.
  std::string_view rest = raw_path.substr(1);
  for (;;) {
    const std::size_t slash = rest.find('/');
    std::string seg;
    if (PathUnescape(rest.substr(0, slash), &seg)) seg = std::string(rest.substr(0, slash));
    segments.push_back(std::move(seg));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return segments;
}

}  // namespace

struct Router::Route {
  std::string shape;
  std::vector<Segment> segments;
  std::shared_ptr<Handler> handler;
};

struct Router::Match {
  std::shared_ptr<const Route> route;
  std::vector<std::pair<std::string, std::string>> values;
  bool exact = false;  // false when a subtree matched a non-empty rest
};

Router::Router() = default;
Router::~Router() = default;

void Router::Handle(std::string_view pattern, std::shared_ptr<Handler> handler) {
  if (!handler) BadPattern(pattern, "nil handler");
  auto route = std::make_shared<Route>();
  // Parsing may raise, so it comes before the lock and before any change to the tables.
  route->segments = ParsePattern(pattern);
  route->shape = Shape(route->segments);
  route->handler = std::move(handler);
  // FindExact compares undecoded text. A pattern "/a%20b" must stay out, as a request for it
  // decodes to "a b", which that literal does not equal.
  const bool plain =
      std::all_of(route->segments.begin(), route->segments.end(), [](const Segment& s) {
        return s.kind == Kind::kLiteral && s.text != "." && s.text != ".." &&
               s.text.find('%') == std::string::npos;
      });
  std::unique_lock lock(mu_);
  if (plain) exact_[route->shape] = route;
  // One route per shape also means that two routes matching the same path differ in kind at some
  // segment, so Find never meets a tie.
  for (auto& r : routes_) {
    if (r->shape == route->shape) {
      r = std::move(route);
      return;
    }
  }
  routes_.push_back(std::move(route));
}

std::shared_ptr<const Router::Route> Router::FindExact(const std::string& raw_path) const {
  std::shared_lock lock(mu_);
  auto it = exact_.find(raw_path);
  return it == exact_.end() ? nullptr : it->second;
}

void Router::HandleFunc(std::string_view pattern, HandlerFunc fn) {
  Handle(pattern, MakeHandler(std::move(fn)));
}

bool Router::Find(const std::vector<std::string>& path, Match* best) const {
  std::shared_lock lock(mu_);
  bool found = false;
  for (const auto& route : routes_) {
    const auto& segs = route->segments;
    Match m;
    bool ok = true;
    std::size_t i = 0;
    for (; ok && i < segs.size(); ++i) {
      const Segment& s = segs[i];
      if (s.kind == Kind::kRest) {
        // The subtree needs the "/" that starts it: "/a/" takes "/a/" but not "/a".
        if (i >= path.size()) {
          ok = false;
          break;
        }
        std::string rest;
        for (std::size_t j = i; j < path.size(); ++j) {
          if (j > i) rest += '/';
          rest += path[j];
        }
        m.exact = rest.empty();
        if (!s.text.empty()) m.values.emplace_back(s.text, std::move(rest));
        break;
      }
      if (i >= path.size()) {
        ok = false;
      } else if (s.kind == Kind::kLiteral) {
        ok = path[i] == s.text;
      } else {
        ok = !path[i].empty();
        if (ok) m.values.emplace_back(s.text, path[i]);
      }
    }
    if (!ok) continue;
    if (segs.back().kind != Kind::kRest) {
      if (path.size() != segs.size()) continue;
      m.exact = true;
    }
    if (found) {
      // More specific at the first segment where the two differ.
      const auto& other = best->route->segments;
      bool better = false;
      // Where both kinds are literal the texts are equal, since both routes matched this path. For
      // "/api/x", the patterns "/api/" and "/api/x" first differ at k = 1, where the literal wins.
      for (std::size_t k = 0; k < segs.size() && k < other.size(); ++k) {
        if (segs[k].kind != other[k].kind) {
          better = segs[k].kind < other[k].kind;
          break;
        }
      }
      if (!better) continue;
    }
    m.route = route;
    *best = std::move(m);
    found = true;
  }
  return found;
}

bool Router::MayBlock(const Request& r) const {
  if (std::shared_ptr<const Route> route = FindExact(r.raw_path)) {
    return route->handler->MayBlock(r);
  }
  if (r.raw_path.empty() || r.raw_path[0] != '/' || CleanPath(r.path) != r.path) return false;
  Match m;
  // Without an exact match the answer may be the router's own redirect, which is cheap; the
  // subtree's handler is asked anyway, as it may take the request.
  if (!Find(Segments(r.raw_path), &m)) return false;
  return m.route->handler->MayBlock(r);
}

void Router::ServeHTTP(ResponseWriter& w, Request& r) {
  if (r.raw_path.empty() || r.raw_path[0] != '/') {
    w.WriteHeader(400);
    return;
  }
  if (std::shared_ptr<const Route> route = FindExact(r.raw_path)) {
    // An outer router may have left its values here, and a plain pattern has none of its own.
    r.path_values.clear();
    route->handler->ServeHTTP(w, r);
    return;
  }
  const std::string clean = CleanPath(r.path);
  if (r.method != "CONNECT" && clean != r.path) {
    Redirect(w, r, EscapePath(clean) + (r.raw_query.empty() ? "" : "?" + r.raw_query), 301);
    return;
  }

  std::vector<std::string> segments = Segments(r.raw_path);
  Match m;
  const bool found = Find(segments, &m);
  // With "/" and "/api/" registered, "/api" matches only "/" and not exactly, so it is tried again
  // with an empty last segment, which "/api/" takes exactly. Without the exact test on that second
  // match, "/" alone would get every such path redirected.
  if ((!found || !m.exact) && r.path.back() != '/') {
    segments.emplace_back();
    Match with_slash;
    if (Find(segments, &with_slash) && with_slash.exact) {
      Redirect(w, r, EscapePath(r.path + "/") + (r.raw_query.empty() ? "" : "?" + r.raw_query),
               301);
      return;
    }
  }
  if (!found) {
    PlainError(w, "404 page not found", 404);
    return;
  }
  r.path_values = std::move(m.values);
  m.route->handler->ServeHTTP(w, r);
}

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  std::string_view rest = path;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (std::string_view p : parts) {
    out += '/';
    out += p;
  }
  // One test covers both reasons for a final "/", so "//" gives "/" and not "//".
  if (out.empty() || (path.size() > 1 && path.back() == '/')) out += '/';
  return out;
}

}  // namespace http
