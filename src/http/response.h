// The response side of a request, and the handler interface.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "act/error.h"
#include "http/headers.h"
#include "http/request.h"

namespace http {

// Where a handler writes its answer. Implementations may wrap another writer (a recorder,
// a compressor); the server's own writer behaves as follows:
//  - A body written without Flush() is held and sent with a Content-Length when the
//    handler returns (or when it grows past 1 MiB, see Flush()).
//  - Flush() sends what is held and from then on streams: every further Write is sent
//    soon, with chunked transfer coding unless the handler set a Content-Length. A Write
//    or Flush waits while more than 1 MiB of the response is still unsent to a slow
//    client, at most for the server's write time-out.
//  - After the client has gone, Write and Flush return an error; they never crash.
//  - A status of 400 or more set once the body has begun (bytes written or flushed) is a
//    failure the client can no longer be told: the response is cut instead, so that it
//    never looks complete — the connection closes after what was sent, without a final
//    chunk and short of a declared Content-Length. Write and Flush fail from then on.
//  - HEAD responses and statuses 1xx, 204 and 304 never carry a body.
//  - A `Date` header is added unless the handler set one.
// One request's writer is used by one thread at a time.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The response header fields; changes after the status was written have no effect.
  virtual Headers& Header() = 0;
  // Sets the status. The first call wins; later calls are ignored (but for a failure status
  // once the body has begun, which cuts the response, see above), and so are informational
  // codes (1xx). Raises on a code outside 100..999.
  virtual void WriteHeader(int code) = 0;
  // Writes body bytes, writing status 200 first when no status was written.
  virtual act::Error Write(std::string_view bytes) = 0;
  // Sends what was written so far (writing status 200 first when no status was written).
  virtual act::Error Flush() = 0;
  // Whether a status was written.
  virtual bool WroteHeader() const = 0;
};

// Serves requests. ServeHTTP may block; exceptions it throws are answered by the server.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void ServeHTTP(ResponseWriter& w, Request& r) = 0;
  // False when serving `r` needs nothing but memory and the CPU: no disk, network, hashing
  // or lock held for long, and an answer of at most a few hundred KiB. The server then runs
  // ServeHTTP on the thread that read the request instead of handing it to a worker, which
  // saves two thread wake-ups per request. When in doubt, true.
  virtual bool MayBlock(const Request& r) const {
    (void)r;
    return true;
  }
};

using HandlerFunc = std::function<void(ResponseWriter& w, Request& r)>;

// A Handler that calls `fn`.
std::shared_ptr<Handler> MakeHandler(HandlerFunc fn);

// The error of operations a writer does not support ("feature not supported").
act::Error ErrNotSupported();

// The standard plain error response: status `code`, Content-Type
// "text/plain; charset=utf-8", X-Content-Type-Options "nosniff", and `text` plus a line
// feed as the body. A Content-Length set before is dropped.
void PlainError(ResponseWriter& w, std::string_view text, int code);

// `s` with the five characters that are special in HTML written as entities.
std::string HtmlEscape(std::string_view s);

// Redirects to `location` with `code` (a 3xx): sets Location and, for GET and HEAD, a
// small HTML body linking to it.
void Redirect(ResponseWriter& w, const Request& r, std::string_view location, int code);

}  // namespace http
