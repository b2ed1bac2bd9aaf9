// The HTTP(S) server: RESTinio on a few I/O threads, handlers that may block on a worker pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "act/error.h"
#include "http/response.h"

namespace http {

struct ServerOptions {
  // Address to listen on; empty for every interface (IPv6 and IPv4 where the host has
  // IPv6, else IPv4 only).
  std::string address{};
  // 0 picks a free port; Server::port() tells which.
  std::uint16_t port = 0;
  // HTTPS when both are set: PEM certificate chain and PEM private key.
  std::string tls_cert_file{};
  std::string tls_key_file{};

  // Threads that run handlers, and how many complete requests may wait for one. A request
  // arriving while the queue is full is answered 503 "Service Unavailable" at once.
  std::size_t workers = 64;
  std::size_t queue_limit = 1024;
  // Threads that run the sockets; 0 for one per core, at least 2. Each runs an event loop of
  // its own, new connections are spread over them in turn, and a connection stays on one.
  // They run only handlers whose MayBlock is false.
  std::size_t io_threads = 0;

  // Time to receive a whole request (header and body) once its first byte may arrive.
  std::chrono::milliseconds read_timeout = std::chrono::seconds(60);
  // Time for one write to the client to make progress; also the longest a Write waits
  // for a slow client to take buffered data.
  std::chrono::milliseconds write_timeout = std::chrono::seconds(300);
  // Time a handler may go without writing anything before the connection is closed.
  std::chrono::milliseconds handler_timeout = std::chrono::minutes(10);
  // How long Stop() lets requests in progress finish.
  std::chrono::milliseconds shutdown_timeout = std::chrono::seconds(30);

  // Request limits. Beyond them the client gets 431 (header) or 413 (body) and the
  // connection is closed. max_header_bytes bounds the request line and the header block.
  std::size_t max_header_bytes = 64 << 10;
  std::size_t max_header_fields = 256;
  std::uint64_t max_body_bytes = std::uint64_t{128} << 20;
  // Open connections; further clients wait in the listen queue.
  std::size_t max_connections = 4096;
};

// Serves `handler` on one port. Each complete request whose handler MayBlock is handed to
// the worker pool, where ServeHTTP runs and may block; the others are served on an I/O
// thread, in turn with the connection's reads and writes. Requests a client sends back to
// back on one connection are answered one after another, in order. A request header that
// HTTP/1.1 forbids (white space in a field name, no Host in HTTP/1.1, two Hosts) is refused
// 400, another version than HTTP/1.0 or HTTP/1.1 505, and the connection closed. Idle keep-alive
// connections cost no worker. An exception from the handler is answered with a plain 500 when
// nothing was sent yet (else the connection is cut, so a partial answer never looks complete), and
// its text is written as one line to standard error; the server goes on serving.
class Server {
 public:
  Server(ServerOptions options, std::shared_ptr<Handler> handler);
  ~Server();  // Stop()s
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listener and starts the threads; an error when the address cannot be used
  // or the TLS files cannot be loaded.
  act::Error Start();
  // The port listened on, once started.
  std::uint16_t port() const;
  // Complete requests waiting for a worker.
  std::size_t QueueLength() const;
  // Stops accepting and refuses (503) requests whose header arrives after; requests whose
  // header came before are received to their end, body included, and finish within
  // shutdown_timeout. Then closes every connection and returns when the worker threads have
  // ended. Writes of handlers still running after the wait fail. Safe to call more than once
  // and from any thread but a handler's.
  void Stop();
  // Blocks until Stop() has finished.
  void Wait();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// Whether the calling thread runs a Server's sockets. Handlers whose MayBlock is false run
// there, and so does whatever they call: nothing there may wait.
bool OnIoThread();

}  // namespace http
