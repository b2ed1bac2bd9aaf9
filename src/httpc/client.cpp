#include "httpc/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "act/act.h"
#include "act/format.h"
#include "factory/version.h"
#include "http/form.h"
#include "http/status.h"
#include "zel/reply.h"

namespace httpc {
namespace {

// A body read into memory larger than this is refused: envelopes are small, and a peer that
// keeps sending must not exhaust the service's memory.
constexpr std::size_t kMaxBufferedBody = std::size_t{64} << 20;
// The largest piece handed to a sink at once.
constexpr long kSinkPiece = 256 << 10;
// Bodies up to this size leave in one send (curl's default is 64 KB, which split a call-log
// batch of some 68 KB into two sends and the polls between them).
constexpr long kMaxUploadPiece = 512 << 10;

void InitCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlFree>;

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

// One part of a parsed URL, or the empty text.
std::string Part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* p = nullptr;
  if (curl_url_get(u, part, &p, flags) != CURLUE_OK || p == nullptr) return {};
  std::string out(p);
  curl_free(p);
  return out;
}

act::Error ParseUrl(std::string_view text, Url* out) {
  InitCurl();
  Url u(curl_url());
  if (!u) return act::Error("out of memory");
  std::string s(text);
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return act::Error(act::Sprintf("parse %q: %s", s, curl_url_strerror(rc)));
  }
  *out = std::move(u);
  return {};
}

// The URL without user information and query, fit for error texts: the query may carry a
// session token.
std::string Redacted(std::string_view url) {
  Url u;
  if (ParseUrl(url, &u)) return "<invalid URL>";
  curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_QUERY, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0);
  return Part(u.get(), CURLUPART_URL);
}

const std::string& ExeName() {
  static const std::string name = [] {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    std::string path = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
  }();
  return name;
}

bool IsIpLiteral(std::string host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The name part of a Host value ("name", "name:port", "[v6]:port").
std::string HostName(std::string_view host) {
  if (host.starts_with('[')) {
    std::size_t close = host.find(']');
    return std::string(host.substr(0, close == std::string_view::npos ? host.size() : close + 1));
  }
  std::size_t colon = host.find(':');
  if (colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos) {
    return std::string(host.substr(0, colon));
  }
  return std::string(host);
}

struct Transfer {
  const HttpRequest* request = nullptr;
  CURL* easy = nullptr;
  HttpResponse response;
  act::Error sink_error;  // from on_head or sink: the transfer's outcome
  bool too_large = false;
  bool head_done = false;  // on_head was called
  // The blank line that ends the final response's header block came. libcurl takes a header
  // cut off by the peer for a whole one with a close-delimited body, so a download cut there
  // would look like a complete empty file.
  bool head_complete = false;
  bool idle = false;  // ended by idle_timeout
  // When the server last sent something, or the sink last returned.
  std::chrono::steady_clock::time_point last_data = std::chrono::steady_clock::now();
};

// The status code and text of the response received (the last one, after redirects).
void FillStatus(CURL* c, HttpResponse* r) {
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  r->status = static_cast<int>(status);
  if (std::size_t sp = r->status_text.find(' ');
      sp == std::string::npos || sp + 1 == r->status_text.size()) {
    // HTTP/2 and some servers send no reason phrase.
    r->status_text = act::Sprintf("%d %s", r->status, http::StatusText(r->status));
  }
}

// Runs a callback of the request; a failure must not unwind through libcurl, so it becomes
// the transfer's error.
template <class F>
bool Guarded(Transfer* t, F&& fn) {
  try {
    t->sink_error = fn();
  } catch (...) {
    t->sink_error = act::ToError(std::current_exception());
  }
  return !t->sink_error;
}

// Calls on_head once, before the first body piece.
bool HeadDone(Transfer* t) {
  if (t->head_done) return true;
  t->head_done = true;
  if (!t->request->on_head) return true;
  FillStatus(t->easy, &t->response);
  return Guarded(t, [t] { return t->request->on_head(t->response); });
}

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  t->last_data = std::chrono::steady_clock::now();
  if (!HeadDone(t)) return 0;
  if (t->request->sink) {
    bool ok = Guarded(t, [&] { return t->request->sink(std::string_view(data, len)); });
    // A sink that waits for a slow reader is not a silent server.
    t->last_data = std::chrono::steady_clock::now();
    return ok ? len : 0;
  }
  if (t->response.body.size() + len > kMaxBufferedBody) {
    t->too_large = true;
    return 0;
  }
  t->response.body.append(data, len);
  return len;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->last_data = std::chrono::steady_clock::now();
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    t->head_complete = true;
  } else if (line.starts_with("HTTP/")) {
    // A new response (after an interim answer or a redirect) replaces what came before.
    t->head_complete = false;
    t->response.headers.Clear();
    std::size_t sp = line.find(' ');
    t->response.status_text = sp == std::string_view::npos ? "" : std::string(line.substr(sp + 1));
  } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t->response.headers.Add(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

// Called by libcurl often during a transfer, and about once a second while nothing moves.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (std::chrono::steady_clock::now() - t->last_data < t->request->idle_timeout) return 0;
  t->idle = true;
  return 1;
}

std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return act::Sprintf("%ds", d.count() / 1000);
  return act::Sprintf("%dms", d.count());
}

// The calling thread's easy handle; reset before each use, which keeps its connections, DNS
// entries and TLS sessions for reuse.
CURL* ThreadEasy() {
  InitCurl();
  thread_local std::unique_ptr<CURL, EasyFree> easy;
  if (!easy) {
    easy.reset(curl_easy_init());
  } else {
    curl_easy_reset(easy.get());
  }
  return easy.get();
}

}  // namespace

std::string EncodeForm(const Form& form) {
  std::string out;
  for (const auto& [name, values] : form) {
    for (const std::string& v : values) {
      if (!out.empty()) out.push_back('&');
      out += http::QueryEscape(name);
      out.push_back('=');
      out += http::QueryEscape(v);
    }
  }
  return out;
}

act::Error MakeRequest(std::string_view method, std::string_view url, const Form& form,
                       HttpRequest* out) {
  Url u;
  if (act::Error err = ParseUrl(url, &u)) return err;
  HttpRequest req;
  req.method = std::string(method);
  if (method == "POST") {
    req.url = std::string(url);
    req.body = EncodeForm(form);
  } else if (method == "GET" || method == "DELETE") {
    std::string query = EncodeForm(form);
    curl_url_set(u.get(), CURLUPART_QUERY, query.empty() ? nullptr : query.c_str(), 0);
    req.url = Part(u.get(), CURLUPART_URL);
  } else {
    return act::Error(act::Sprintf("method '%s' not supported", method));
  }
  req.headers.Set("User-Agent", ExeName() + " " + factory::SysVer());
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  *out = std::move(req);
  return {};
}

act::Error ExecHttpRequest(const HttpRequest& request, const ResponseCallback& callback) {
  auto deadline = request.deadline.value_or(std::chrono::steady_clock::now() + kDefaultDeadline);
  const bool unbounded = deadline == kNoDeadline;
  auto left = unbounded ? std::chrono::milliseconds(0)
                        : std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now());
  if (!unbounded && left.count() <= 0) {
    return act::Error(
        act::Sprintf("%s %s: deadline exceeded", request.method, Redacted(request.url)));
  }

  Url u;
  if (act::Error err = ParseUrl(request.url, &u)) return err;
  std::string url = request.url;
  Slist connect_to;
  // An https URL naming the server by address, with the name in the Host value: the TLS
  // server name and the certificate check use that name, while the connection goes to the
  // address given.
  if (!request.host.empty() && Part(u.get(), CURLUPART_SCHEME) == "https") {
    std::string ip = Part(u.get(), CURLUPART_HOST);
    std::string name = HostName(request.host);
    if (IsIpLiteral(ip) && !name.empty() && !IsIpLiteral(name)) {
      std::string port = Part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
      curl_url_set(u.get(), CURLUPART_HOST, name.c_str(), 0);
      url = Part(u.get(), CURLUPART_URL);
      connect_to.reset(
          curl_slist_append(nullptr, (name + ":" + port + ":" + ip + ":" + port).c_str()));
    }
  }

  Slist headers;
  auto add = [&headers](const std::string& line) {
    curl_slist* l = curl_slist_append(headers.get(), line.c_str());
    if (l != nullptr) {
      (void)headers.release();
      headers.reset(l);
    }
  };
  for (const auto& [name, value] : request.headers) {
    if (http::EqualFold(name, "Host")) continue;
    // "Name;" is libcurl's way to send a header with an empty value.
    add(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!request.host.empty()) add("Host: " + request.host);
  add("Expect:");  // no 100-continue round trip before a large body

  CURL* c = ThreadEasy();
  if (c == nullptr) return act::Error("curl_easy_init failed");
  Transfer t;
  t.request = &request;
  t.easy = c;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));  // 0: none
  if (request.connect_timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request.connect_timeout.count()));
  }
  // A streamed body (a firmware image, say) comes in large pieces: fewer calls of the sink,
  // each passing on more at once.
  if (request.sink) curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kSinkPiece);
  if (request.idle_timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  }
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (connect_to) curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_to.get());
  if (!request.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file.c_str());
  if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    if (request.method != "POST")
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.method == "POST" || !request.body.empty()) {
      if (request.body.size() > (64 << 10)) {
        curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE,
                         std::min(static_cast<long>(request.body.size()), kMaxUploadPiece));
      }
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    }
  }

  CURLcode rc = curl_easy_perform(c);
  // Nothing of this request may stay attached to the handle kept for the thread.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_CONNECT_TO, nullptr);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  if (rc != CURLE_OK) {
    if (t.sink_error) return t.sink_error;
    std::string why = t.too_large
                          ? act::Sprintf("response body larger than %d bytes", kMaxBufferedBody)
                      : t.idle ? "nothing received for " + DurationText(request.idle_timeout)
                      : errbuf[0] != '\0' ? std::string(errbuf)
                                          : std::string(curl_easy_strerror(rc));
    return act::Error(act::Sprintf("%s %s: %s", request.method, Redacted(request.url), why));
  }
  if (!t.head_complete) {
    return act::Error(act::Sprintf("%s %s: the response header was cut off", request.method,
                                   Redacted(request.url)));
  }
  if (!HeadDone(&t)) return t.sink_error;
  FillStatus(c, &t.response);
  if (!callback) return {};
  return callback(request, t.response);
}

act::Error ExecZelRequest(const HttpRequest& request, const DataReader& result) {
  act::Error err;
  try {
    err = ExecHttpRequest(request, [&](const HttpRequest&, const HttpResponse& resp) {
      if (resp.status != 200) return act::Error(resp.status_text);
      zel::Reply reply;
      if (act::Error e = reply.UnmarshalJSON(resp.body)) return e;
      if (reply.Code() != 200) return reply.AsError();
      if (result) {
        try {
          result(reply.Data());
        } catch (const nlohmann::json::exception& e) {
          return act::Error(e.what());
        }
      }
      return act::Error();
    });
  } catch (...) {
    err = act::ToError(std::current_exception());
  }
  if (!err || zel::ReplyOf(err) != nullptr) return err;
  zel::Reply failed(500);
  failed.WithHelpf("%s", err.Text()).WithData(act::Trace());
  return failed.AsError();
}

}  // namespace httpc
