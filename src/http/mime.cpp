/*
 * Maps a file name to a content type through one constant table with a column for each of two
 * callers. Both public functions use the same lookup and differ in their fallback: the file
 * server's form gives the empty text, the console's gives "application/octet-stream". The views
 * returned refer to string literals, so they stay valid for the whole run.
 */
#include "http/mime.h"

#include <string>

#include "act/strings.h"

namespace http {

namespace {

struct MimeType {
  std::string_view extension;
  std::string_view type;     // as the file server sends it
  std::string_view console;  // as the console sends it; empty: not one of its kinds
};

// Extensions must be in lower case with their dot, because the lookup lowers only the file name's
// side. Order does not matter, as the table is scanned from the start and no extension repeats.
constexpr MimeType kTypes[] = {
    {".css", "text/css; charset=utf-8", "text/css"},
    {".gif", "image/gif", ""},
    {".htm", "text/html; charset=utf-8", ""},
    {".html", "text/html; charset=utf-8", "text/html"},
    {".jpeg", "image/jpeg", "image/jpeg"},
    {".jpg", "image/jpeg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8", "application/javascript"},
    {".json", "application/json", ""},
    {".mjs", "text/javascript; charset=utf-8", ""},
    {".pdf", "application/pdf", ""},
    {".png", "image/png", "image/png"},
    {".svg", "image/svg+xml", ""},
    {".txt", "text/plain; charset=utf-8", ""},
    {".wasm", "application/wasm", ""},
    {".webp", "image/webp", ""},
    {".woff", "font/woff", ""},
    {".woff2", "font/woff2", ""},
    {".xml", "text/xml; charset=utf-8", ""},
    {".zip", "application/zip", ""},
    {".gz", "application/gzip", ""},
    {".tar", "application/x-tar", ""},
    {".ico", "image/vnd.microsoft.icon", ""},
};

const MimeType* Find(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  // The directory part is cut off first so that a dot in it cannot count: "dir.d/file" has no
  // extension. Only the last dot matters after that, so "x.tar.gz" is looked up as ".gz".
  const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const std::size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return nullptr;
  const std::string ext = act::AsciiLower(base.substr(dot));
  for (const MimeType& t : kTypes) {
    if (t.extension == ext) return &t;
  }
  return nullptr;
}

}  // namespace

std::string_view TypeByExtension(std::string_view name) {
  const MimeType* t = Find(name);
  return t ? t->type : std::string_view();
}

std::string_view ConsoleTypeByExtension(std::string_view name) {
  const MimeType* t = Find(name);
  return t && !t->console.empty() ? t->console : "application/octet-stream";
}

}  // namespace http
