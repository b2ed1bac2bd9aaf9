// Test-only clients for the server tests: libcurl for ordinary calls, a raw socket for
// what curl will not do (trickling, stalling, hanging up, malformed requests).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "http/headers.h"
#include "http/server.h"

namespace http::testing {

struct Call {
  std::string method = "GET";
  std::string url{};
  std::vector<std::string> headers{};  // "Name: value"
  std::string body{};
  bool insecure = false;  // accept any TLS certificate
  std::chrono::milliseconds timeout = std::chrono::seconds(10);
};

struct Reply {
  long status = 0;
  Headers headers;
  std::string body;
  std::string error;  // curl's message when the exchange failed
};

Reply Fetch(const Call& call);
inline Reply Get(const std::string& url) { return Fetch(Call{.url = url}); }

// A blocking TCP client on 127.0.0.1.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  // False when the peer is gone.
  bool Send(const std::string& data);
  // Reads until the peer closes or `timeout` passes; `*closed` (when given) tells which.
  std::string ReadAll(std::chrono::milliseconds timeout, bool* closed = nullptr);
  // Reads until `marker` was seen (returning everything read), the peer closes or
  // `timeout` passes; `*closed` (when given) is set when the peer closed.
  std::string ReadUntil(const std::string& marker, std::chrono::milliseconds timeout,
                        bool* closed = nullptr);
  // Reads up to `n` bytes, waiting at most `timeout` for the first.
  std::string ReadSome(std::size_t n, std::chrono::milliseconds timeout);
  void Close();

 private:
  int fd_ = -1;
};

// Serves through `fn` and declares that nothing it does blocks, so the server runs it on
// the I/O thread that read the request.
std::shared_ptr<Handler> NonBlocking(HandlerFunc fn);

// A started server on 127.0.0.1 and a free port; stopped when destroyed. Throws when
// the server cannot start.
class TestServer {
 public:
  TestServer(ServerOptions options, std::shared_ptr<Handler> handler);
  TestServer(ServerOptions options, HandlerFunc fn);
  std::string Url(const std::string& path) const;
  std::uint16_t port() const { return server_->port(); }
  Server& server() { return *server_; }

 private:
  std::unique_ptr<Server> server_;
  bool tls_;
};

}  // namespace http::testing
