/*
 * Serves files and folder listings over HTTP, with redirects, conditional requests and single byte
 * ranges. ServeFile and FileServer check the request path, resolve the root if there is one and
 * call Serve, which opens the file, redirects where the trailing slash is wrong and chooses
 * between an index page, a listing and the file itself. The location check looks at the open
 * descriptor, so the file checked is the file sent. Headers must be set before WriteHeader, and
 * HEAD gets a file's or listing's headers without the body.
 */
#include "http/file_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <vector>

#include "act/format.h"
#include "act/strings.h"
#include "http/form.h"
#include "http/router.h"
#include "http/status.h"

namespace http {

namespace {

using Clock = std::chrono::system_clock;

// Takes errno as an argument, because later calls could change it before it is read.
void FailFor(ResponseWriter& w, int err) {
  if (err == ENOENT || err == ENOTDIR) return PlainError(w, "404 page not found", 404);
  if (err == EACCES || err == EPERM) return PlainError(w, "403 Forbidden", 403);
  PlainError(w, "500 Internal Server Error", 500);
}

// A redirect relative to the request path, keeping its query.
void LocalRedirect(ResponseWriter& w, const Request& r, std::string location) {
  if (!r.raw_query.empty()) location += "?" + r.raw_query;
  w.Header().Set("Location", location);
  w.WriteHeader(301);
}

// The last piece of a path, ignoring trailing slashes: "/a/b/" gives "b", "///" gives "/" and an
// empty path gives ".".
std::string_view Base(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Whole seconds only, since HTTP dates carry no fraction; with one, a file would look newer than
// the date the client sends back.
Clock::time_point ModTime(const struct stat& st) {
  return Clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
}

// Accepts one date form, matched to its end; other text gives nullopt and the condition is
// ignored. timegm reads the fields as UTC, where mktime would apply the local zone.
std::optional<Clock::time_point> ParseHttpDate(const std::string& text) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return Clock::from_time_t(timegm(&tm));
}

// True when the client's copy (If-Modified-Since) is still current.
bool NotModified(const Request& r, Clock::time_point mod) {
  if (r.method != "GET" && r.method != "HEAD") return false;
  const std::string* since = r.headers.Find("If-Modified-Since");
  // A modification time at or before the epoch counts as unknown, so it never leads to a 304.
  if (since == nullptr || mod.time_since_epoch().count() <= 0) return false;
  std::optional<Clock::time_point> t = ParseHttpDate(*since);
  return t && mod <= *t;
}

void ListFolder(ResponseWriter& w, const Request& r, const std::string& dir, const Hidden& hidden) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return PlainError(w, "Error reading directory", 500);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (hidden && hidden(dir + "/" + name)) continue;
    struct stat st {};
    // stat follows links, so a link to a folder gets a slash too, while a dangling link is listed
    // without one.
    if (::stat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) name += "/";
    names.push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  std::string body =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const std::string& name : names) {
    // The link target is escaped for the URL and then for the HTML attribute; the visible name
    // needs only the HTML step.
    body += "<a href=\"" + HtmlEscape(PathEscape(name)) + "\">" + HtmlEscape(name) + "</a>\n";
  }
  body += "</pre>\n";
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(200);
  if (r.method != "HEAD") (void)w.Write(body);
}

// One range of a "bytes=" header against a file of `size` bytes: nullopt when the header
// cannot be read or names several ranges (the whole file is served then), {-1,-1} when it
// cannot be satisfied.
struct Range {
  std::int64_t start = 0;
  std::int64_t length = 0;
};
// kWhole answers a request for several ranges with the full file. kUnsatisfiable and kInvalid both
// end in 416, the first with the file size in Content-Range.
enum class RangeResult { kWhole, kOne, kUnsatisfiable, kInvalid };

// Writes out only when it returns kOne. For 1000 bytes, "bytes=0-99" gives start 0 and length 100,
// while "bytes=900-" and "bytes=-100" both give start 900 and length 100.
RangeResult ParseRange(std::string_view spec, std::int64_t size, Range* out) {
  if (!spec.starts_with("bytes=")) return RangeResult::kInvalid;
  spec.remove_prefix(6);
  if (spec.find(',') != std::string_view::npos) return RangeResult::kWhole;
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  spec = trim(spec);
  std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeResult::kInvalid;
  std::string_view a = trim(spec.substr(0, dash)), b = trim(spec.substr(dash + 1));
  auto number = [](std::string_view s, std::int64_t* v) {
    // from_chars stops at the first character it cannot use, so the end is compared to refuse
    // "12x"; it also reads a minus sign, hence the test for negative values.
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
    return !s.empty() && ec == std::errc() && p == s.data() + s.size() && *v >= 0;
  };
  std::int64_t first = 0, last = 0;
  if (a.empty()) {  // the last n bytes
    if (!number(b, &last)) return RangeResult::kInvalid;
    if (last == 0 || size == 0) return RangeResult::kUnsatisfiable;
    // A suffix longer than the file means the whole file; without the limit the start would be
    // negative.
    last = std::min(last, size);
    *out = Range{size - last, last};
    return RangeResult::kOne;
  }
  if (!number(a, &first)) return RangeResult::kInvalid;
  if (first >= size) return RangeResult::kUnsatisfiable;
  if (b.empty()) {
    *out = Range{first, size - first};
    return RangeResult::kOne;
  }
  if (!number(b, &last) || last < first) return RangeResult::kInvalid;
  // The last position is inclusive: "990-2000" of 1000 bytes is cut to 999 and gives 10 bytes.
  last = std::min(last, size - 1);
  *out = Range{first, last - first + 1};
  return RangeResult::kOne;
}

bool LooksLikeText(std::string_view head) {
  for (unsigned char c : head) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) return false;
  }
  // A multi-byte character cut at the end of the sample still counts as text.
  for (std::size_t cut = 0; cut < 4 && cut <= head.size(); ++cut) {
    // A UTF-8 character has at most four bytes, so a cut one leaves no more than three to drop.
    if (act::ValidUtf8(head.substr(0, head.size() - cut))) return true;
  }
  return false;
}

void ServeContent(ResponseWriter& w, const Request& r, const std::string& name, int fd,
                  const struct stat& st) {
  const std::int64_t size = st.st_size;
  std::string type(TypeByExtension(name));
  if (type.empty()) {
    char head[512];
    // pread takes its own offset, so this sample does not affect the copy loop below.
    ssize_t n = ::pread(fd, head, sizeof head, 0);
    if (n < 0) return PlainError(w, "500 Internal Server Error", 500);
    type = LooksLikeText(std::string_view(head, n)) ? "text/plain; charset=utf-8"
                                                    : "application/octet-stream";
  }
  Clock::time_point mod = ModTime(st);
  // Decided before Range is read, so a client with a current copy gets 304 even when it asks for a
  // part.
  if (NotModified(r, mod)) {
    w.Header().Set("Last-Modified", HttpDate(mod));
    w.WriteHeader(304);
    return;
  }
  Headers& h = w.Header();
  // A type already set on the response wins over the one found here.
  if (!h.Has("Content-Type")) h.Set("Content-Type", type);
  if (mod.time_since_epoch().count() > 0) h.Set("Last-Modified", HttpDate(mod));
  h.Set("Accept-Ranges", "bytes");

  Range range{0, size};
  int status = 200;
  if (const std::string* spec = r.headers.Find("Range")) {
    switch (ParseRange(*spec, size, &range)) {
      case RangeResult::kOne:
        status = 206;
        // The end is inclusive, hence the minus 1: the first 100 of 1000 bytes read "bytes
        // 0-99/1000".
        h.Set("Content-Range", "bytes " + std::to_string(range.start) + "-" +
                                   std::to_string(range.start + range.length - 1) + "/" +
                                   std::to_string(size));
        break;
      case RangeResult::kUnsatisfiable:
        h.Set("Content-Range", "bytes */" + std::to_string(size));
        return PlainError(w, "invalid range: failed to overlap", 416);
      case RangeResult::kInvalid:
        return PlainError(w, "invalid range", 416);
      case RangeResult::kWhole:
        range = Range{0, size};
        break;
    }
  }
  h.Set("Content-Length", std::to_string(range.length));
  w.WriteHeader(status);
  if (r.method == "HEAD") return;
  // Holds at most 256 KiB at a time, however large the file. A length of 0 gives an empty buffer,
  // and the loop does not run.
  std::string buf(std::min<std::int64_t>(range.length, 256 << 10), '\0');
  std::int64_t at = range.start, left = range.length;
  while (left > 0) {
    ssize_t n = ::pread(fd, buf.data(), std::min<std::int64_t>(left, buf.size()), at);
    // A signal interrupted the read before it returned data, so the same offset is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the file shrank or failed: the short body tells the client
    if (w.Write(std::string_view(buf.data(), n))) return;  // the client left
    at += n;
    left -= n;
  }
}

// The resolved path of `root`, "" when it cannot be resolved.
std::string RealPath(const std::string& root) {
  // With a null buffer realpath allocates the result, which must be freed after copying.
  char* real = ::realpath(root.c_str(), nullptr);
  if (real == nullptr) return "";
  std::string path(real);
  ::free(real);
  return path;
}

// Whether the open file `fd` lies inside the folder `real_root` (resolved): symbolic links
// are followed by the opening itself, so what was opened is checked, not the name.
bool OpenedWithin(int fd, const std::string& real_root) {
  // An empty root would count as a prefix of any path, so a root that could not be resolved must
  // admit nothing.
  if (real_root.empty()) return false;
  // The test below would look for a second slash right after "/" and refuse ordinary paths.
  if (real_root == "/") return true;
  char path[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), path, sizeof path);
  // readlink cuts a long path without an error, so a full buffer may hold only part of it and is
  // refused.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof path) return false;
  const std::string_view opened(path, static_cast<std::size_t>(n));
  // The character after the root must be a slash, or "/srv/www" would also admit "/srv/www2/a".
  return opened.starts_with(real_root) &&
         (opened.size() == real_root.size() || opened[real_root.size()] == '/');
}

// `url_path` is the request path the answer is for; `name` the file on disk. With
// `real_root` (resolved), only what lies inside that folder is served.
void Serve(ResponseWriter& w, const Request& r, const std::string& url_path, std::string name,
           bool redirect, const std::string* real_root, const Hidden& hidden = {}) {
  // The index page is served under its folder's address: "/docs/index.html" redirects to "/docs/".
  if (url_path.ends_with("/index.html")) return LocalRedirect(w, r, "./");
  act::Fd f(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f.valid()) return FailFor(w, errno);
  if (real_root != nullptr && !OpenedWithin(f.get(), *real_root)) {
    return PlainError(w, "404 page not found", 404);
  }
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return FailFor(w, errno);
  // Browsers resolve relative links from the last slash, so a folder needs one and a file must
  // have none: "/docs" goes to "docs/" and "/a.txt/" to "../a.txt".
  if (redirect) {
    if (S_ISDIR(st.st_mode) && !url_path.ends_with("/")) {
      return LocalRedirect(w, r, std::string(Base(url_path)) + "/");
    }
    if (!S_ISDIR(st.st_mode) && url_path.ends_with("/")) {
      return LocalRedirect(w, r, "../" + std::string(Base(url_path)));
    }
  }
  if (S_ISDIR(st.st_mode)) {
    // Still needed when redirect is false, because the block above was then skipped.
    if (url_path.empty() || !url_path.ends_with("/")) {
      return LocalRedirect(w, r, std::string(Base(url_path)) + "/");
    }
    std::string index = name;
    while (index.size() > 1 && index.back() == '/') index.pop_back();
    index += "/index.html";
    act::Fd ff(::open(index.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat ist {};
    // If the index cannot be opened or is itself a folder, the listing is served instead.
    if (ff.valid() && ::fstat(ff.get(), &ist) == 0 && !S_ISDIR(ist.st_mode)) {
      // The index is a second file and may be a link leading elsewhere, so it needs its own
      // location check.
      if (real_root != nullptr && !OpenedWithin(ff.get(), *real_root)) {
        return PlainError(w, "404 page not found", 404);
      }
      return ServeContent(w, r, index, ff.get(), ist);
    }
    if (NotModified(r, ModTime(st))) return w.WriteHeader(304);
    w.Header().Set("Last-Modified", HttpDate(ModTime(st)));
    return ListFolder(w, r, name, hidden);
  }
  ServeContent(w, r, name, f.get(), st);
}

// Compares whole segments, so "/a/../b" is caught while "a..b" and "..." pass.
bool ContainsDotDot(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

void ServeFile(ResponseWriter& w, const Request& r, const std::string& name,
               const std::string& root) {
  // A NUL would end the file name early: "a.bin%00.html" would serve a.bin as HTML.
  if (ContainsDotDot(r.path) || r.path.find('\0') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return PlainError(w, "invalid URL path", 400);
  }
  // Without a root, Serve gets a null pointer and skips the location check, so name is taken as
  // the caller gives it.
  if (root.empty()) return Serve(w, r, r.path, name, false, nullptr);
  const std::string real_root = RealPath(root);
  Serve(w, r, r.path, name, false, &real_root);
}

std::shared_ptr<Handler> FileServer(std::string root, Hidden hidden) {
  return MakeHandler(
      [root = std::move(root), hidden = std::move(hidden)](ResponseWriter& w, Request& r) {
        if (r.path.find('\0') != std::string::npos) {
          return PlainError(w, "invalid URL path", 400);
        }
        std::string path = r.path.starts_with("/") ? r.path : "/" + r.path;
        std::string clean = CleanPath(path);
        // Only the name on disk loses its slash, since opening "a.txt/" would fail; path keeps it
        // so that Serve can redirect.
        if (clean.size() > 1 && clean.ends_with("/")) clean.pop_back();
        if (hidden && hidden(root + clean)) return PlainError(w, "404 page not found", 404);
        // Resolved for each request, so a root link that is pointed elsewhere takes effect without
        // a restart.
        const std::string real_root = RealPath(root);
        Serve(w, r, path, root + clean, true, &real_root, hidden);
      });
}

// Passes on a copy, so the caller's request keeps its full path. Without "/static",
// "/static/a.css" becomes "/a.css"; without "/static/" it becomes "a.css", to which FileServer
// adds the slash again.
std::shared_ptr<Handler> StripPrefix(std::string prefix, std::shared_ptr<Handler> next) {
  return MakeHandler([prefix = std::move(prefix), next = std::move(next)](ResponseWriter& w,
                                                                          Request& r) {
    if (!r.path.starts_with(prefix)) return PlainError(w, "404 page not found", 404);
    Request inner = r;
    inner.path = r.path.substr(prefix.size());
    // If raw_path does not begin with the prefix as written, the shortened path takes its place.
    inner.raw_path = r.raw_path.starts_with(prefix) ? r.raw_path.substr(prefix.size()) : inner.path;
    next->ServeHTTP(w, inner);
  });
}

}  // namespace http
