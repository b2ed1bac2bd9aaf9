// One request as the server hands it to a handler.
#pragma once

#include <any>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "act/error.h"
#include "http/form.h"
#include "http/headers.h"

namespace http {

struct Cookie {
  std::string name;  // exactly as sent
  std::string value;
};

// The cookies of all "Cookie" header values, in order. Pairs with an invalid name or
// value are left out; surrounding double quotes of a value are removed.
std::vector<Cookie> ParseCookies(const Headers& headers);

struct Request {
  std::string method;     // "GET", "POST", ... as sent
  std::string target;     // the request target as sent: "/a%20b?x=1"
  std::string raw_path;   // the path part of the target, still escaped: "/a%20b"
  std::string path;       // `raw_path` percent-decoded ("+" stays): "/a b"
  std::string raw_query;  // the text after "?", without the "?": "x=1"
  Values query;           // `raw_query` decoded; pairs with bad escapes are left out
  std::string host;       // the Host header (or the authority of an absolute target)
  Headers headers;        // as received, in order
  std::vector<Cookie> cookies;
  std::string body;
  std::string remote_addr;  // "host:port" of the peer, IPv6 hosts in brackets
  bool tls = false;

  // Values of the "{name}" and "{name...}" segments of the route that matched, set by
  // the Router before it calls the route's handler.
  std::vector<std::pair<std::string, std::string>> path_values;

  // A slot for the framework serving the request (its trace context, say). The server
  // never touches it.
  std::any context;

  // The value the route matched for `name`, or the empty text.
  std::string PathValue(std::string_view name) const;
  // The first cookie named exactly `name`, or nullptr.
  const Cookie* FindCookie(std::string_view name) const;
};

// Fills target, raw_path, path, raw_query, query (and host, for an absolute target) of
// `*r` from `target`. An error when the path has a bad escape or the target is neither
// "*", an absolute path, nor an absolute "http(s)://" address.
act::Error SetTarget(Request* r, std::string target);

}  // namespace http
