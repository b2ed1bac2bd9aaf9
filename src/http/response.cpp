/*
 * Builds the stock plain-text error and redirect answers on top of ResponseWriter, and adapts a
 * callable to the Handler interface. Both answers set header fields first, then the status, then
 * the body, since fields changed after the status have no effect.
 */
#include "http/response.h"

#include <string>

#include "http/status.h"

namespace http {

std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

act::Error ErrNotSupported() {
  static const act::Error err("feature not supported");
  return err;
}

void PlainError(ResponseWriter& w, std::string_view text, int code) {
  Headers& h = w.Header();
  // A length set for another body would not fit this one, and the server's writer reads the field
  // when the status is set, so it goes first.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  std::string body(text);
  body += '\n';
  w.Write(body);  // a client that has gone is no concern here
}

void Redirect(ResponseWriter& w, const Request& r, std::string_view location, int code) {
  Headers& h = w.Header();
  h.Set("Location", std::string(location));
  const bool html = r.method == "GET" || r.method == "HEAD";
  if (html) h.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(code);
  if (html) {
    // HEAD takes this path too: the server's writer counts the bytes for Content-Length without
    // sending them.
    w.Write("<a href=\"" + HtmlEscape(location) + "\">" + std::string(StatusText(code)) +
            "</a>.\n\n");
  }
}

namespace {

class FuncHandler : public Handler {
 public:
  explicit FuncHandler(HandlerFunc fn) : fn_(std::move(fn)) {}
  void ServeHTTP(ResponseWriter& w, Request& r) override { fn_(w, r); }

 private:
  HandlerFunc fn_;
};

}  // namespace

std::shared_ptr<Handler> MakeHandler(HandlerFunc fn) { return std::make_shared<FuncHandler>(std::move(fn)); }

}  // namespace http
