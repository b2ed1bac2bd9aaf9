// A path router: exact paths, "/"-terminated subtrees and "{name}" segments.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http/response.h"

namespace http {

// Routes a request by its path to the handler of the most specific matching pattern.
//
// Patterns: "/a/b" matches only that path; "/a/" matches "/a/" and every path below it;
// "{name}" matches one non-empty path segment and "{name...}" (last only) the rest of the
// path, possibly empty. Segments are compared after percent-decoding, so "%2F" inside a
// segment does not split it. Between two matching patterns the one that is more specific
// at the first segment where they differ wins (a literal before "{name}" before a
// subtree), so "/api/x" beats "/api/" beats "/". Registering a pattern of the same shape
// again replaces the earlier one.
//
// Requests whose path is not clean ("//", "/./", "/../") are redirected (301) to the
// clean path, and "/a" is redirected to "/a/" when only the subtree "/a/" would take it.
// Without a match the answer is 404 "404 page not found". The router does not look at
// the method.
//
// Registering and serving may overlap; registration is meant for start-up.
class Router : public Handler {
 public:
  Router();
  ~Router() override;

  // Raises an act::Error "http: invalid pattern ..." for a malformed pattern.
  void Handle(std::string_view pattern, std::shared_ptr<Handler> handler);
  void HandleFunc(std::string_view pattern, HandlerFunc fn);

  void ServeHTTP(ResponseWriter& w, Request& r) override;
  // Asks the handler the path routes to; false for the router's own answers.
  bool MayBlock(const Request& r) const override;

 private:
  struct Route;
  struct Match;
  bool Find(const std::vector<std::string>& segments, Match* best) const;
  // The route of a pattern of plain literals ("/api/version") that is exactly `raw_path`.
  std::shared_ptr<const Route> FindExact(const std::string& raw_path) const;

  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<const Route>> routes_;  // guarded by mu_
  // The routes of patterns made only of plain literals (no "%", ".", ".." or wildcards), by
  // pattern. A request path equal to one is clean, needs no decoding, and no other pattern
  // can be more specific: it is served without walking every route. Guarded by mu_.
  std::unordered_map<std::string, std::shared_ptr<const Route>> exact_;
};

// The canonical form of an absolute path: one "/" between elements, no "." elements,
// ".." resolved (never above the root); a trailing "/" is kept.
std::string CleanPath(std::string_view path);

}  // namespace http
