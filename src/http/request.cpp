/*
 * Turns the raw pieces of a request into the fields handlers read. SetTarget splits the request
 * target into host, path and query and decodes them; ParseCookies collects the valid pairs of the
 * "Cookie" headers. The two lookups scan short lists, compare names exactly and return the first
 * match.
 */
#include "http/request.h"

namespace http {

namespace {

// Bytes from 0x80 up are refused whether char is signed or not: they are either negative or above
// 0x7f.
bool IsTokenChar(char c) {
  return c > 0x20 && c < 0x7f &&
         std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

bool IsCookieValueByte(char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

}  // namespace

std::vector<Cookie> ParseCookies(const Headers& headers) {
  std::vector<Cookie> out;
  for (const auto& [name, line] : headers) {
    if (!EqualFold(name, "Cookie")) continue;
    std::string_view rest = line;
    while (!rest.empty()) {
      const std::size_t semi = rest.find(';');
      std::string_view part = TrimBlanks(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      if (part.empty()) continue;
      const std::size_t eq = part.find('=');
      std::string_view n = TrimBlanks(part.substr(0, eq));
      // Only the name is trimmed around "=", so "c = 3" gives the value " 3".
      std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      if (n.empty()) continue;
      bool ok = true;
      for (char c : n) ok = ok && IsTokenChar(c);
      // The size check keeps a lone quote from being taken as both ends of a pair; it stays and is
      // then refused as an invalid byte.
      if (v.size() > 1 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      for (char c : v) ok = ok && IsCookieValueByte(c);
      if (ok) out.push_back(Cookie{std::string(n), std::string(v)});
    }
  }
  return out;
}

std::string Request::PathValue(std::string_view name) const {
  for (const auto& [n, v] : path_values) {
    if (n == name) return v;
  }
  return {};
}

const Cookie* Request::FindCookie(std::string_view name) const {
  for (const Cookie& c : cookies) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// `rest` and `path` are views into `target`, so it may be moved into the request only at the very
// end. A bad escape returns after `raw_path`, `raw_query` and possibly `host` were written, but
// before `query` and `target` change.
act::Error SetTarget(Request* r, std::string target) {
  std::string_view rest = target;
  // A fragment is never meant for the server.
  rest = rest.substr(0, rest.find('#'));
  if (StartsWithFold(rest, "http://") || StartsWithFold(rest, "https://")) {
    rest.remove_prefix(rest.find("//") + 2);
    const std::size_t end = rest.find_first_of("/?");
    r->host = std::string(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view("/") : rest.substr(end);
  }
  const std::size_t q = rest.find('?');
  std::string_view path = rest.substr(0, q);
  if (path.empty() && q != std::string_view::npos) path = "/";
  if (path != "*" && (path.empty() || path[0] != '/')) {
    return act::Error("invalid request target " + std::string(target.substr(0, 64)));
  }
  r->raw_path = std::string(path);
  r->raw_query = q == std::string_view::npos ? std::string() : std::string(rest.substr(q + 1));
  // Decoding comes after the split, so an escaped "%3F" becomes a "?" in the path and does not
  // start a query.
  if (act::Error err = PathUnescape(r->raw_path, &r->path)) return err;
  // ParseUrlEncoded adds to the map, so pairs of an earlier target would remain without this.
  r->query.clear();
  ParseUrlEncoded(r->raw_query, &r->query);  // bad pairs are left out, as documented
  r->target = std::move(target);
  return {};
}

}  // namespace http
