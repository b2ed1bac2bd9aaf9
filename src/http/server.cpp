// The one place that knows RESTinio and asio.
//
// RESTinio parses requests on the I/O threads and calls OnRequest for each complete one.
// OnRequest builds the Request and asks the handler whether serving it may block: if so it
// queues the request for the worker pool, else it serves it on the connection's strand
// right after (no thread hand-off, which on a busy host costs more than a small handler;
// not within OnRequest, see OnConnection). The answer goes out through the
// connection's write_response_parts, which posts to (or, on its own thread, runs on) the
// connection's strand; the response bytes (status line, header fields, framing) are
// produced here so that HEAD, 204/304, declared lengths, chunked streaming and cut-off
// answers all come out right.
//
// RESTinio closes a connection on a malformed or oversized request without a word. To
// answer those with 400/413/431 as clients expect, connections use our own Socket type:
// the logger notes the parser error, and the Socket's shutdown(), which RESTinio calls
// right after logging it on the same thread, first writes the refusal and then drains the
// rest of the request for a moment, so the client can read the answer instead of meeting
// a reset. One Socket type serves plain and TLS connections, so the server is compiled
// once.
//
// The parser's callback at the end of each request header is ours too (OnHeaders): it
// refuses what RFC 9112 forbids and the bundled parser lets pass, the same way, and marks
// the connection as receiving a request, which a clean stop waits for.
//
// All rely on RESTinio 0.6 internals (impl::access_req_connection, impl::connection_t's
// executor, the socket supplier, settings and parser settings specialisations, the parser
// context and error message); the server tests exercise
// every one of them, so an upgrade that changes them shows up there.

#include "http/server.h"

#include <http_parser.h>

#include <algorithm>
#include <array>
#include <asio/ssl.hpp>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <restinio/all.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "act/act.h"
#include "http/status.h"

namespace http {
namespace detail {

using tcp = asio::ip::tcp;
using SslStream = asio::ssl::stream<tcp::socket>;

// The status to answer a request that RESTinio refused to parse, set by Logger::error
// and taken by the next Socket::shutdown on the same thread; 0 when none.
thread_local int t_refusal = 0;
// The status our header check (OnHeaders) refused a request with, taken by Logger::error
// for the parser error that refusal causes; 0 when none.
thread_local int t_header_refusal = 0;

// How long a refused connection is drained before it is closed.
constexpr auto kDrainTime = std::chrono::seconds(2);

std::string RefusalText(int code) {
  const std::string body = std::to_string(code) + " " + std::string(StatusText(code));
  return "HTTP/1.1 " + body +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nDate: " +
         HttpDate(std::chrono::system_clock::now()) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// RESTinio's messages are otherwise dropped: failures of single connections are the
// clients' business, and the service logs what matters at the request level.
class Logger {
 public:
  template <class Builder>
  void trace(Builder&&) const noexcept {}
  template <class Builder>
  void info(Builder&&) const noexcept {}
  template <class Builder>
  void warn(Builder&&) const noexcept {}
  template <class Builder>
  void error(Builder&& builder) const noexcept {
    try {
      Note(builder());
    } catch (...) {
    }
  }

 private:
  // "[connection:7] parser error HPE_CB_headers_complete: ..." (fixed by the RESTinio
  // version this is built with; the server tests check the answers).
  static void Note(std::string_view message) {
    const std::size_t at = message.find("] parser error ");
    if (at == std::string_view::npos) return;
    const std::string_view name = message.substr(at + 15);
    auto is = [&](std::string_view n) {
      return name.substr(0, n.size()) == n && name.substr(n.size(), 1) == ":";
    };
    if (is("HPE_CB_headers_complete")) {
      t_refusal = std::exchange(t_header_refusal, 0);
      if (t_refusal == 0) t_refusal = 413;
    } else if (is("HPE_CB_body")) {
      t_refusal = 413;
    } else if (is("HPE_CB_url") || is("HPE_CB_header_field") || is("HPE_CB_header_value") ||
               is("HPE_HEADER_OVERFLOW")) {
      t_refusal = 431;
    } else {
      t_refusal = 400;
    }
  }
};

// Reads and drops what a refused client still sends, then closes.
class Drain : public std::enable_shared_from_this<Drain> {
 public:
  explicit Drain(tcp::socket socket)
      : socket_(std::move(socket)),
        strand_(asio::make_strand(socket_.get_executor())),
        timer_(strand_) {}

  void Start() {
    asio::dispatch(strand_, [self = shared_from_this()] {
      self->timer_.expires_after(kDrainTime);
      self->timer_.async_wait([self](const asio::error_code&) { self->Close(); });
      self->Read();
    });
  }

 private:
  void Read() {
    socket_.async_read_some(
        asio::buffer(buffer_),
        asio::bind_executor(strand_,
                            [self = shared_from_this()](const asio::error_code& ec, std::size_t) {
                              if (ec) {
                                self->timer_.cancel();
                                self->Close();
                                return;
                              }
                              self->Read();
                            }));
  }
  void Close() {
    asio::error_code ignored;
    socket_.close(ignored);
  }

  tcp::socket socket_;
  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;
  std::array<char, 4096> buffer_;
};

struct SocketCore;

// The sockets of one server, so that Stop can close the connections RESTinio keeps.
class SocketRegistry {
 public:
  void Add(SocketCore* core) {
    std::lock_guard lock(mu_);
    cores_.push_back(core);
  }
  void Remove(SocketCore* core) {
    std::lock_guard lock(mu_);
    cores_.erase(std::find(cores_.begin(), cores_.end(), core));
  }
  // Only while no I/O thread runs.
  void CloseAll();
  // Connections whose request has its header but not yet its whole body.
  std::size_t Receiving();

  std::atomic<std::size_t> connections{0};  // sockets RESTinio made connections of
  // Set when the server stops: a request whose header completes after it is refused.
  std::atomic<bool> stopping{false};

 private:
  std::mutex mu_;
  std::vector<SocketCore*> cores_;  // guarded by mu_
};

// What every socket of one server shares.
struct SocketConfig {
  std::shared_ptr<asio::ssl::context> tls;  // null for plain HTTP
  std::chrono::steady_clock::duration handshake_timeout{};
  std::shared_ptr<SocketRegistry> registry = std::make_shared<SocketRegistry>();
  // The event loops that connections are spread over, one per I/O thread (at least one).
  std::vector<asio::io_context*> loops;
  mutable std::atomic<std::size_t> next_loop{0};

  // The loop for the next socket, in turn.
  asio::io_context& NextLoop() const {
    return *loops[next_loop.fetch_add(1, std::memory_order_relaxed) % loops.size()];
  }
};

// The streams of a Socket, at a fixed address while the Socket moves.
struct SocketCore {
  SocketCore(asio::io_context& io, const SocketConfig& config)
      : plain(io),
        ssl(config.tls ? std::make_unique<SslStream>(io, *config.tls) : nullptr),
        registry(config.registry) {
    registry->Add(this);
  }
  ~SocketCore() {
    registry->Remove(this);
    if (connection) --registry->connections;
  }
  tcp::socket::lowest_layer_type& lowest_layer() {
    return ssl ? ssl->lowest_layer() : plain.lowest_layer();
  }

  tcp::socket plain;               // used for plain HTTP
  std::unique_ptr<SslStream> ssl;  // used for HTTPS
  std::shared_ptr<SocketRegistry> registry;
  bool drain = false;       // a refusal was sent: drain before closing
  bool connection = false;  // counted in registry->connections
  // The header of a request was read and its body is still arriving; cleared when the
  // request is handed over (ServerCore::OnRequest) or the connection closes.
  std::atomic<bool> receiving{false};
};

// The socket whose read completion runs on this thread (RESTinio parses what was read
// within it), else null.
thread_local SocketCore* t_reading = nullptr;

std::size_t SocketRegistry::Receiving() {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(std::count_if(
      cores_.begin(), cores_.end(), [](const SocketCore* core) { return core->receiving.load(); }));
}

void SocketRegistry::CloseAll() {
  std::lock_guard lock(mu_);
  for (SocketCore* core : cores_) {
    asio::error_code ignored;
    core->lowest_layer().close(ignored);
  }
}

// A connection's stream for RESTinio: a plain TCP socket or a TLS stream over one.
class Socket {
 public:
  using executor_type = restinio::default_asio_executor;
  using lowest_layer_type = tcp::socket::lowest_layer_type;

  Socket(asio::io_context& io, std::shared_ptr<const SocketConfig> config)
      : config_(std::move(config)), core_(std::make_unique<SocketCore>(io, *config_)) {}
  Socket(Socket&&) = default;
  Socket& operator=(Socket&&) = default;

  lowest_layer_type& lowest_layer() { return core_->lowest_layer(); }
  const lowest_layer_type& lowest_layer() const { return core_->lowest_layer(); }
  executor_type get_executor() { return lowest_layer().get_executor(); }
  auto remote_endpoint() const { return lowest_layer().remote_endpoint(); }
  bool is_open() const { return lowest_layer().is_open(); }
  template <class... A>
  void cancel(A&&... args) {
    lowest_layer().cancel(std::forward<A>(args)...);
  }

  // The completion runs with t_reading naming this socket, on the handler's own executor
  // (RESTinio's strand).
  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    auto executor = asio::get_associated_executor(handler, get_executor());
    auto done = asio::bind_executor(std::move(executor),
                                    [core = core_.get(), handler = std::forward<Handler>(handler)](
                                        const asio::error_code& ec, std::size_t n) mutable {
                                      SocketCore* const outer = std::exchange(t_reading, core);
                                      handler(ec, n);
                                      t_reading = outer;
                                    });
    if (core_->ssl) {
      core_->ssl->async_read_some(buffers, std::move(done));
    } else {
      core_->plain.async_read_some(buffers, std::move(done));
    }
  }
  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    if (core_->ssl) {
      core_->ssl->async_write_some(buffers, std::forward<Handler>(handler));
    } else {
      core_->plain.async_write_some(buffers, std::forward<Handler>(handler));
    }
  }

  void shutdown(tcp::socket::shutdown_type what, asio::error_code& ec) {
    if (const int code = std::exchange(t_refusal, 0); code != 0 && is_open()) {
      // Best effort and never blocking: the refusal is small and the send buffer empty.
      const std::string text = RefusalText(code);
      asio::error_code ignored;
      lowest_layer().non_blocking(true, ignored);
      if (core_->ssl) {
        asio::write(*core_->ssl, asio::buffer(text), ignored);
      } else {
        asio::write(core_->plain, asio::buffer(text), ignored);
      }
      lowest_layer().shutdown(tcp::socket::shutdown_send, ignored);
      core_->drain = true;
      return;
    }
    lowest_layer().shutdown(what, ec);
  }
  void close() {
    asio::error_code ignored;
    close(ignored);
  }
  void close(asio::error_code& ec) {
    core_->receiving = false;
    if (std::exchange(core_->drain, false)) {
      std::make_shared<Drain>(core_->ssl ? std::move(core_->ssl->next_layer())
                                         : std::move(core_->plain))
          ->Start();
      return;
    }
    lowest_layer().close(ec);
  }

  // Marks this socket as a connection's, for the registry's count.
  void CountAsConnection() {
    if (!std::exchange(core_->connection, true)) ++core_->registry->connections;
  }
  SslStream* ssl() { return core_->ssl.get(); }
  const SocketConfig& config() const { return *config_; }

 private:
  std::shared_ptr<const SocketConfig> config_;
  std::unique_ptr<SocketCore> core_;
};

// RESTinio starts reading a new connection through this (found by argument-dependent
// lookup); TLS connections shake hands first, within the handshake time-out.
template <class Connection, class StartRead, class Failed>
void prepare_connection_and_start_read(Socket& socket, Connection& connection, StartRead start_read,
                                       Failed failed) {
  socket.CountAsConnection();
  if (!socket.ssl()) {
    start_read();
    return;
  }
  auto executor = connection.get_executor();
  auto timer = std::make_shared<asio::steady_timer>(executor);
  timer->expires_after(socket.config().handshake_timeout);
  timer->async_wait(
      [&socket, timer, self = connection.shared_from_this()](const asio::error_code& ec) {
        if (!ec) {
          asio::error_code ignored;
          socket.lowest_layer().close(ignored);  // fails the handshake
        }
      });
  socket.ssl()->async_handshake(
      asio::ssl::stream_base::server,
      asio::bind_executor(executor,
                          [start_read = std::move(start_read), failed = std::move(failed), timer,
                           self = connection.shared_from_this()](const asio::error_code& ec) {
                            timer->cancel();
                            if (!ec) {
                              start_read();
                            } else {
                              failed(ec);
                            }
                          }));
}

inline restinio::impl::tls_socket_t* make_tls_socket_pointer_for_state_listener(Socket&) noexcept {
  return nullptr;
}

bool IsTokenChar(char c) {
  return c > 0x20 && c < 0x7f &&
         std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

bool IsFieldName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), IsTokenChar);
}

// What RFC 9112 requires of a request header, which the bundled parser lets pass: only
// HTTP/1.0 and HTTP/1.1 (else 505), field names without white space ("Transfer-Encoding :
// chunked" would be honoured as chunked, a smuggling hole behind a proxy), one Host, which
// HTTP/1.1 must send (else 400). The status to refuse with, or 0.
int CheckHeader(const http_parser& parser, const restinio::impl::http_parser_ctx_t& ctx) {
  if (parser.http_major != 1 || parser.http_minor > 1) return 505;
  int hosts = 0;
  bool names_valid = true;
  auto see = [&](std::string_view name) {
    names_valid = names_valid && IsFieldName(name);
    if (EqualFold(name, "Host")) ++hosts;
  };
  ctx.m_header.for_each_field([&](const restinio::http_header_field_t& f) { see(f.name()); });
  if (!ctx.m_last_was_value) see(ctx.m_current_field_name);  // a last field without a value
  if (!names_valid || hosts > 1 || (hosts == 0 && parser.http_minor == 1)) return 400;
  return 0;
}

// The parser's callback once a request header is complete, before its body is read. A
// request whose header arrives after the server began to stop is refused (503); one that
// arrived before is received to its end and served (the stop waits for it).
int OnHeaders(http_parser* parser) {
  SocketCore* const core = t_reading;
  if (core != nullptr) {
    // Marked before `stopping` is read, as Stop sets `stopping` before it counts these: one
    // of the two sees the other.
    core->receiving = true;
    if (core->registry->stopping) {
      core->receiving = false;
      t_header_refusal = 503;
      return -1;
    }
  }
  if (const int code = CheckHeader(
          *parser, *static_cast<const restinio::impl::http_parser_ctx_t*>(parser->data));
      code != 0) {
    if (core != nullptr) core->receiving = false;
    t_header_refusal = code;
    return -1;
  }
  return restinio::impl::restinio_headers_complete_cb(parser);
}

// RESTinio's method mapping; its own type so that the parser settings below are ours.
struct Methods : restinio::default_http_methods_t {};

}  // namespace detail
}  // namespace http

namespace restinio {

// Carries the socket configuration from the settings to the acceptor.
template <class Settings>
class socket_type_dependent_settings_t<Settings, http::detail::Socket> {
 protected:
  ~socket_type_dependent_settings_t() = default;

 public:
  socket_type_dependent_settings_t() = default;
  socket_type_dependent_settings_t(socket_type_dependent_settings_t&&) = default;

  Settings& socket_config(std::shared_ptr<const http::detail::SocketConfig> config) & {
    config_ = std::move(config);
    return static_cast<Settings&>(*this);
  }
  std::shared_ptr<const http::detail::SocketConfig> socket_config() const { return config_; }

 private:
  std::shared_ptr<const http::detail::SocketConfig> config_;
};

namespace impl {

// RESTinio's parser callbacks, with our check of each request header.
template <>
inline http_parser_settings create_parser_settings<http::detail::Methods>() noexcept {
  http_parser_settings settings = create_parser_settings<default_http_methods_t>();
  settings.on_headers_complete = &http::detail::OnHeaders;
  return settings;
}

// The sockets waiting in accept.
template <>
class socket_supplier_t<http::detail::Socket> {
 protected:
  // The sockets go on the server's I/O loops, not on `io` (the acceptor's).
  template <class Settings>
  socket_supplier_t(Settings& settings, asio::io_context& /*io*/)
      : config_(settings.socket_config()) {
    sockets_.reserve(settings.concurrent_accepts_count());
    while (sockets_.size() < settings.concurrent_accepts_count())
      sockets_.emplace_back(config_->NextLoop(), config_);
  }
  virtual ~socket_supplier_t() = default;

  http::detail::Socket& socket(std::size_t index) { return sockets_.at(index); }
  http::detail::Socket move_socket(std::size_t index) {
    http::detail::Socket fresh(config_->NextLoop(), config_);
    std::swap(fresh, sockets_.at(index));
    return fresh;
  }
  std::size_t concurrent_accept_sockets_count() const { return sockets_.size(); }

 private:
  std::shared_ptr<const http::detail::SocketConfig> config_;
  std::vector<http::detail::Socket> sockets_;
};

}  // namespace impl
}  // namespace restinio

namespace http {
namespace {

using detail::tcp;

struct Traits : restinio::traits_t<restinio::asio_timer_manager_t, detail::Logger,
                                   restinio::default_request_handler_t, restinio::default_strand_t,
                                   detail::Socket> {
  static constexpr bool use_connection_count_limiter = true;
  using http_methods_mapper_t = detail::Methods;
};
using RestServer = restinio::http_server_t<Traits>;

// A response held back until the handler returns may grow to this before it is sent
// as a stream after all.
constexpr std::size_t kBufferLimit = 1 << 20;
// A streaming Write sends once this much is gathered.
constexpr std::size_t kChunkTarget = 32 << 10;
// A Write waits while more than this of the response is unsent.
constexpr std::size_t kMaxUnsent = 1 << 20;

using detail::IsTokenChar;

bool BodyAllowedForStatus(int code) { return !(code < 200 || code == 204 || code == 304); }

std::optional<std::uint64_t> ParseLength(const std::string* text) {
  if (text == nullptr || text->empty() || text->size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

std::string FormatAddress(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  const std::string port = std::to_string(ep.port());
  return a.is_v6() ? "[" + a.to_string() + "]:" + port : a.to_string() + ":" + port;
}

std::string OneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

// Runs tasks on a fixed set of threads; the queue has a limit.
class WorkerPool {
 public:
  void Start(std::size_t threads, std::size_t limit) {
    limit_ = limit;
    for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) {
      threads_.emplace_back([this] { Run(); });
    }
  }
  bool TryPost(std::function<void()> task) {
    {
      std::lock_guard lock(mu_);
      if (stopped_ || queue_.size() >= limit_) return false;
      queue_.push_back(std::move(task));
    }
    cv_.notify_one();
    return true;
  }
  std::size_t Queued() {
    std::lock_guard lock(mu_);
    return queue_.size();
  }
  // Drops the tasks still queued and joins the threads once their tasks are done.
  void Stop() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      dropped.swap(queue_);
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  void Run() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
        if (queue_.empty()) return;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      try {
        task();
      } catch (...) {
        // Tasks answer their own failures; nothing may end a worker thread.
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  bool stopped_ = false;                     // guarded by mu_
  std::size_t limit_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace

// The server proper; Server::Impl is only its name behind the public header.
class ServerCore {
 public:
  ServerCore(ServerOptions options, std::shared_ptr<Handler> handler)
      : options_(std::move(options)), handler_(std::move(handler)) {}
  ~ServerCore() { Stop(); }

  act::Error Start();
  void Stop();
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return state_ == State::kStopped; });
  }
  std::uint16_t port() const { return port_.load(); }
  std::size_t Queued() { return pool_.Queued(); }

  // Called when the last part of a response was written or dropped.
  void RequestDone() {
    std::lock_guard lock(mu_);
    --active_;
    cv_.notify_all();
  }

  const ServerOptions& options() const { return options_; }
  bool stopping() const { return stopping_.load(); }
  bool closed() const { return closed_.load(); }

 private:
  enum class State { kNew, kRunning, kStopping, kStopped };

  act::Error Open(const std::string& address, bool dual_stack);
  restinio::request_handling_status_t OnRequest(restinio::request_handle_t req) noexcept;
  // Runs `task` on the strand of the request's connection, after the current callback.
  void OnConnection(const restinio::request_handle_t& req, std::function<void()> task);
  enum class Built { kOk, kBadTarget, kFailed };
  // Builds the Request but for its body: kBadTarget when its target is malformed, kFailed
  // (with the answer cut) when it could not be built.
  Built BuildRequest(const restinio::request_handle_t& req, Request* r);
  void Serve(const restinio::request_handle_t& req, Request& r, bool on_io_thread);

  const ServerOptions options_;
  const std::shared_ptr<Handler> handler_;
  bool tls_ = false;
  std::shared_ptr<const detail::SocketConfig> socket_config_;

  // One event loop per I/O thread, each run by its thread alone: threads sharing one loop
  // hand every event to each other through its lock and wake-ups, which on two shared cores
  // cost a third of a small request's CPU. The first loop also runs the acceptor and the
  // connections' timers.
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  // Keep the I/O threads running while no socket operation is pending (every connection
  // in a handler and the acceptor paused at the connection limit, say).
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> loops_work_;
  std::unique_ptr<RestServer> server_;
  std::vector<std::thread> io_threads_;
  WorkerPool pool_;
  std::atomic<std::uint16_t> port_{0};
  std::atomic<bool> stopping_{false};  // new requests are refused
  std::atomic<bool> closed_{false};    // the I/O side is gone; writes fail

  std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::kNew;  // guarded by mu_
  std::size_t active_ = 0;     // requests queued, running or being written; guarded by mu_
  std::mutex stop_mu_;         // one Stop at a time
};

namespace {

// Progress of the writes of one response, shared with RESTinio's completion callbacks.
struct Flow {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t unsent = 0;  // guarded by mu
  act::Error error;        // guarded by mu; set once the connection failed
  // Emptied buffers of written parts. A long stream reuses them: a fresh buffer per part
  // would make the allocator hand memory back and fault it in again, costing more than the
  // copying.
  std::vector<std::string> spare;  // guarded by mu
};

constexpr std::size_t kSpareBuffers = 4;
constexpr std::size_t kMaxSpareCapacity = 4 << 20;

// Keeps the emptied buffer for the next parts of the response, when it is worth keeping.
void KeepSpare(Flow& flow, std::string buf) noexcept {
  if (buf.capacity() < kChunkTarget || buf.capacity() > kMaxSpareCapacity) return;
  buf.clear();
  try {
    std::lock_guard lock(flow.mu);
    if (flow.spare.size() < kSpareBuffers) flow.spare.push_back(std::move(buf));
  } catch (...) {
    // Not kept; it is freed.
  }
}

// The server's ResponseWriter for one request.
class Exchange final : public ResponseWriter {
 public:
  // `on_io_thread`: the handler runs on the connection's own I/O thread, where waiting for
  // the connection's writes would wait for itself.
  Exchange(ServerCore* server, const restinio::request_handle_t& req, bool on_io_thread)
      : server_(server),
        on_io_thread_(on_io_thread),
        connection_(restinio::impl::access_req_connection(*req)),
        request_id_(req->request_id()),
        head_(req->header().method() == restinio::http_method_head()),
        keep_alive_(req->header().should_keep_alive() && !server->stopping()) {}

  ~Exchange() override { Finish(); }

  Headers& Header() override { return header_; }

  void WriteHeader(int code) override {
    if (code < 100 || code > 999)
      act::Raise(act::Error("invalid WriteHeader code " + std::to_string(code)));
    // A failure reported after the body began (a handler's failure path answering midway
    // through a stream) cannot reach the client: cut the answer rather than complete it.
    if (status_ != 0 && code >= 400 && (written_ > 0 || streaming_)) {
      aborted_ = true;
      return;
    }
    // Informational statuses are not sent; the final one is still to come.
    if (status_ != 0 || code < 200) return;
    status_ = code;
    declared_ = ParseLength(header_.Find("Content-Length"));
  }

  act::Error Write(std::string_view bytes) override {
    if (status_ == 0) WriteHeader(200);
    if (aborted_) return Cut();
    if (CheckFlow()) return error_;
    if (bytes.empty()) return {};
    if (!BodyAllowedForStatus(status_)) {
      return act::Error("http: request method or response status code does not allow body");
    }
    if (declared_ && written_ + bytes.size() > *declared_) {
      return act::Error("http: wrote more than the declared Content-Length");
    }
    written_ += bytes.size();
    if (head_) return {};
    if (!streaming_) {
      body_.append(bytes);
      return body_.size() > kBufferLimit ? StartStreaming() : act::Error();
    }
    body_.append(bytes);
    return body_.size() >= kChunkTarget ? SendBody(false) : act::Error();
  }

  act::Error Flush() override {
    if (status_ == 0) WriteHeader(200);
    if (aborted_) return Cut();
    if (CheckFlow()) return error_;
    return streaming_ ? SendBody(false) : StartStreaming();
  }

  bool WroteHeader() const override { return status_ != 0; }

  // Whether any byte of the response went to the connection.
  bool Sent() const { return streaming_; }

  // Forgets an answer that was not sent yet.
  void Discard() {
    header_.Clear();
    status_ = 0;
    declared_.reset();
    written_ = 0;
    body_.clear();
  }

  // Ends the response without completing it: the connection is closed after what was
  // sent, so the client sees a failure instead of a short answer.
  void Abort() { aborted_ = true; }

  // Sends the rest of the response; runs once.
  void Finish() noexcept {
    if (finished_) return;
    finished_ = true;
    try {
      if (aborted_ || error_) {
        keep_alive_ = false;
        Send({}, true);
        return;
      }
      if (status_ == 0) WriteHeader(200);
      if (!streaming_) {
        std::string data = Head(Framing::kFinal);
        if (!head_ && BodyAllowedForStatus(status_)) data += body_;
        Send(std::move(data), true);
        return;
      }
      std::string data = Frame(std::exchange(body_, {}));
      if (chunked_) data += "0\r\n\r\n";
      if (declared_ && written_ < *declared_ && !head_) keep_alive_ = false;  // short: cut
      Send(std::move(data), true);
    } catch (...) {
      // Only allocation can fail here; the response is lost but the server's count of
      // requests in progress must stay right.
      if (!final_sent_) server_->RequestDone();
    }
  }

 private:
  enum class Framing { kFinal, kStream };

  // The status line and header fields. For kFinal the whole body is in body_.
  std::string Head(Framing framing) {
    const bool body_allowed = BodyAllowedForStatus(status_);
    std::optional<std::uint64_t> length;
    if (!body_allowed) {
      // none
    } else if (head_) {
      if (declared_) {
        length = declared_;
      } else if (written_ > 0) {
        length = written_;
      }
    } else if (framing == Framing::kFinal) {
      length = declared_ ? *declared_ : body_.size();
      if (declared_ && *declared_ != body_.size()) keep_alive_ = false;
    } else if (declared_) {
      length = declared_;
    } else if (keep_alive_) {
      chunked_ = true;
    } else {
      // The end of the body is the end of the connection.
    }
    if (const std::string* c = header_.Find("Connection"); c != nullptr && EqualFold(*c, "close")) {
      keep_alive_ = false;
    }

    std::string_view reason = StatusText(status_);
    std::string head =
        "HTTP/1.1 " + std::to_string(status_) + " " +
        (reason.empty() ? "status code " + std::to_string(status_) : std::string(reason)) + "\r\n";
    bool has_date = false;
    for (const auto& [name, value] : header_) {
      if (name.empty() || !std::all_of(name.begin(), name.end(), IsTokenChar)) continue;
      if (EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding") ||
          EqualFold(name, "Connection")) {
        continue;
      }
      has_date = has_date || EqualFold(name, "Date");
      head += name;
      head += ": ";
      for (char c : value) head += (c == '\r' || c == '\n' || c == '\0') ? ' ' : c;
      head += "\r\n";
    }
    if (!has_date) head += "Date: " + HttpDate(std::chrono::system_clock::now()) + "\r\n";
    if (length) head += "Content-Length: " + std::to_string(*length) + "\r\n";
    if (chunked_) head += "Transfer-Encoding: chunked\r\n";
    if (!keep_alive_) head += "Connection: close\r\n";
    head += "\r\n";
    return head;
  }

  std::string Frame(std::string data) {
    if (!chunked_ || data.empty()) return data;
    char size[20];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    std::string framed = TakeSpare();
    framed.append(size).append(data).append("\r\n");
    KeepSpare(*flow_, std::move(data));
    return framed;
  }

  // An empty buffer for the next part: a spare one when there is one.
  std::string TakeSpare() {
    std::lock_guard lock(flow_->mu);
    if (flow_->spare.empty()) return {};
    std::string buf = std::move(flow_->spare.back());
    flow_->spare.pop_back();
    return buf;
  }

  act::Error StartStreaming() {
    streaming_ = true;
    flow_ = std::make_shared<Flow>();
    std::string data = Head(Framing::kStream);
    data += Frame(std::exchange(body_, {}));
    return Send(std::move(data), false);
  }

  act::Error SendBody(bool final) {
    if (body_.empty()) return {};
    return Send(Frame(std::exchange(body_, TakeSpare())), final);
  }

  static act::Error Cut() { return act::Error("http: response cut after a failure status"); }

  // Takes up an error the connection reported since the last call.
  act::Error CheckFlow() {
    if (!error_ && flow_) {
      std::lock_guard lock(flow_->mu);
      error_ = flow_->error;
    }
    return error_;
  }

  // Hands `data` to the connection, first waiting while too much is unsent. The final
  // part is always handed over (empty and closing the connection once it failed), so
  // RESTinio finishes the request and the server's count of requests in progress drops.
  act::Error Send(std::string data, bool final) {
    if (server_->closed()) {
      error_ = act::Error("http: server closed");
      if (final && !final_sent_) server_->RequestDone();
      final_sent_ = final_sent_ || final;
      return error_;
    }
    if (!flow_) return SendWhole(std::move(data));
    if (!data.empty()) {
      std::unique_lock lock(flow_->mu);
      const auto deadline = std::chrono::steady_clock::now() + server_->options().write_timeout;
      while (!on_io_thread_ && !flow_->error && flow_->unsent > kMaxUnsent) {
        if (server_->closed()) {
          flow_->error = act::Error("http: server closed");
        } else if (std::chrono::steady_clock::now() >= deadline) {
          flow_->error = act::Error("http: write timed out");
        } else {
          flow_->cv.wait_for(lock, std::chrono::milliseconds(100));
        }
      }
      if (flow_->error) {
        error_ = flow_->error;
        if (!final) return error_;
        keep_alive_ = false;
        data.clear();
      }
      flow_->unsent += data.size();
    }

    const std::size_t n = data.size();
    restinio::writable_items_container_t items;
    if (n > 0) {
      // Once written (or dropped), the buffer serves the response's next parts.
      items.emplace_back(std::shared_ptr<std::string>(new std::string(std::move(data)),
                                                      [flow = flow_](std::string* buf) {
                                                        KeepSpare(*flow, std::move(*buf));
                                                        delete buf;
                                                      }));
    }
    restinio::write_group_t group(std::move(items));
    group.after_write_notificator(
        [flow = flow_, n, final, server = server_](const asio::error_code& ec) {
          {
            std::lock_guard lock(flow->mu);
            flow->unsent -= std::min(flow->unsent, n);
            if (ec && !flow->error)
              flow->error = act::Error("http: write to client failed: " + ec.message());
          }
          flow->cv.notify_all();
          if (final) server->RequestDone();
        });
    const restinio::response_output_flags_t flags{
        final ? restinio::response_parts_attr_t::final_parts
              : restinio::response_parts_attr_t::not_final_parts,
        keep_alive_ ? restinio::response_connection_attr_t::connection_keepalive
                    : restinio::response_connection_attr_t::connection_close};
    final_sent_ = final_sent_ || final;
    connection_->write_response_parts(request_id_, flags, std::move(group));
    return {};
  }

  // The whole answer in one part (most answers): nothing unsent to wait for, no buffer to
  // keep for a next part.
  act::Error SendWhole(std::string data) {
    restinio::writable_items_container_t items;
    if (!data.empty()) items.emplace_back(std::move(data));
    restinio::write_group_t group(std::move(items));
    group.after_write_notificator(
        [server = server_](const asio::error_code&) { server->RequestDone(); });
    final_sent_ = true;
    connection_->write_response_parts(
        request_id_,
        restinio::response_output_flags_t{
            restinio::response_parts_attr_t::final_parts,
            keep_alive_ ? restinio::response_connection_attr_t::connection_keepalive
                        : restinio::response_connection_attr_t::connection_close},
        std::move(group));
    return {};
  }

  ServerCore* const server_;
  const bool on_io_thread_;
  restinio::impl::connection_handle_t connection_;
  const restinio::request_id_t request_id_;
  const bool head_;
  bool keep_alive_;
  std::shared_ptr<Flow> flow_;  // once the answer goes out in parts

  Headers header_;
  int status_ = 0;                         // 0 until WriteHeader
  std::optional<std::uint64_t> declared_;  // the handler's Content-Length
  std::uint64_t written_ = 0;              // body bytes accepted by Write
  std::string body_;                       // held (or not yet streamed) body bytes
  bool streaming_ = false;                 // the status line went out
  bool chunked_ = false;
  bool aborted_ = false;
  bool finished_ = false;
  bool final_sent_ = false;
  act::Error error_;  // sticky once the client is gone
};

// Answers from the I/O thread without involving a worker; the connection is closed after.
void Refuse(const restinio::request_handle_t& req, int code) {
  const std::string text = std::string(StatusText(code)) + "\n";
  std::string data =
      "HTTP/1.1 " + std::to_string(code) + " " + std::string(StatusText(code)) +
      "\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
      "Date: " +
      HttpDate(std::chrono::system_clock::now()) +
      "\r\nContent-Length: " + std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
  restinio::writable_items_container_t items;
  items.emplace_back(std::move(data));
  restinio::impl::access_req_connection(*req)->write_response_parts(
      req->request_id(),
      restinio::response_output_flags_t{restinio::response_parts_attr_t::final_parts,
                                        restinio::response_connection_attr_t::connection_close},
      restinio::write_group_t(std::move(items)));
}

std::atomic<std::size_t> g_parser_header_limit{0};

constexpr std::size_t kConcurrentAccepts = 16;

}  // namespace

act::Error ServerCore::Open(const std::string& address, bool dual_stack) {
  asio::error_code ec;
  const asio::ip::address ip = asio::ip::make_address(address, ec);
  if (ec) return act::Error("http: listen: bad address " + act::Quote(address));

  restinio::server_settings_t<Traits> settings;
  settings.port(options_.port)
      .protocol(ip.is_v6() ? tcp::v6() : tcp::v4())
      .address(ip)
      .socket_config(socket_config_)
      .buffer_size(16 << 10)
      .read_next_http_message_timelimit(options_.read_timeout)
      .write_http_response_timelimit(options_.write_timeout)
      .handle_request_timeout(options_.handler_timeout)
      .max_pipelined_requests(1)
      .max_parallel_connections(std::max<std::size_t>(options_.max_connections, 1))
      // Several accepts wait at once, so that a burst of new connections (jigs reconnecting
      // together) is taken in a few turns of the event loop instead of one per turn behind
      // every busy connection's reads.
      .concurrent_accepts_count(kConcurrentAccepts)
      .incoming_http_msg_limits(restinio::incoming_http_msg_limits_t{}
                                    .max_url_size(options_.max_header_bytes)
                                    .max_field_name_size(options_.max_header_bytes)
                                    .max_field_value_size(options_.max_header_bytes)
                                    .max_field_count(options_.max_header_fields)
                                    .max_body_size(options_.max_body_bytes))
      .acceptor_options_setter([dual_stack](restinio::acceptor_options_t& o) {
        o.set_option(tcp::acceptor::reuse_address(true));
        if (dual_stack) o.set_option(asio::ip::v6_only(false));
      })
      .acceptor_post_bind_hook([this](tcp::acceptor& a) { port_ = a.local_endpoint().port(); })
      .request_handler(
          [this](restinio::request_handle_t req) { return OnRequest(std::move(req)); });

  try {
    server_ = std::make_unique<RestServer>(restinio::external_io_context(*loops_.front()),
                                           std::move(settings));
    server_->open_sync();
  } catch (const std::exception& e) {
    server_.reset();
    return act::Error("http: listen tcp " + (ip.is_v6() ? "[" + address + "]" : address) + ":" +
                      std::to_string(options_.port) + ": " + e.what());
  }
  return {};
}

namespace {
// Set on the threads that run the sockets.
thread_local bool t_io_thread = false;
}  // namespace

bool OnIoThread() { return t_io_thread; }

act::Error ServerCore::Start() {
  {
    std::lock_guard lock(mu_);
    if (state_ != State::kNew) return act::Error("http: server already started");
  }
  act::TrapIntegerDivision();  // a handler dividing by zero is answered 500, not fatal
  auto config = std::make_shared<detail::SocketConfig>();
  config->handshake_timeout = options_.read_timeout;
  if (!options_.tls_cert_file.empty() || !options_.tls_key_file.empty()) {
    if (options_.tls_cert_file.empty() || options_.tls_key_file.empty()) {
      return act::Error("http: TLS needs both a certificate and a key file");
    }
    try {
      auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
      ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                       asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use);
      ctx->use_certificate_chain_file(options_.tls_cert_file);
      ctx->use_private_key_file(options_.tls_key_file, asio::ssl::context::pem);
      config->tls = std::move(ctx);
    } catch (const std::exception& e) {
      return act::Error("http: TLS certificate " + act::Quote(options_.tls_cert_file) +
                        " and key " + act::Quote(options_.tls_key_file) + ": " + e.what());
    }
    tls_ = true;
  }
  std::size_t n = options_.io_threads;
  if (n == 0) n = std::max<std::size_t>(std::thread::hardware_concurrency(), 2);
  for (std::size_t i = 0; i < n; ++i) {
    loops_.push_back(std::make_unique<asio::io_context>(1));
    config->loops.push_back(loops_.back().get());
  }
  socket_config_ = std::move(config);

  // The parser's own bound on the header block is process-wide: keep the largest asked for;
  // each server's field limits still apply.
  std::size_t limit = g_parser_header_limit.load();
  while (limit < options_.max_header_bytes &&
         !g_parser_header_limit.compare_exchange_weak(limit, options_.max_header_bytes)) {
  }
  http_parser_set_max_header_size(
      static_cast<std::uint32_t>(std::min<std::size_t>(g_parser_header_limit.load(), UINT32_MAX)));

  act::Error err;
  if (options_.address.empty()) {
    err = Open("::", true);
    if (err) err = Open("0.0.0.0", false);
  } else {
    err = Open(options_.address, false);
  }
  if (err) {
    loops_.clear();
    return err;
  }

  pool_.Start(options_.workers, std::max<std::size_t>(options_.queue_limit, 1));
  for (auto& loop : loops_) {
    loops_work_.push_back(asio::make_work_guard(*loop));
    io_threads_.emplace_back([loop = loop.get()] {
      t_io_thread = true;
      for (;;) {
        try {
          loop->run();
          return;
        } catch (...) {
          // RESTinio's own callbacks catch; anything else must not end the I/O thread.
        }
      }
    });
  }
  std::lock_guard lock(mu_);
  state_ = State::kRunning;
  return {};
}

void ServerCore::Stop() {
  std::lock_guard stop_lock(stop_mu_);
  {
    std::lock_guard lock(mu_);
    if (state_ != State::kRunning) {
      if (state_ == State::kNew) state_ = State::kStopped;
      cv_.notify_all();
      return;
    }
    state_ = State::kStopping;
  }
  socket_config_->registry->stopping = true;
  stopping_ = true;

  // Stop accepting; the acceptor is closed on its own executor.
  std::promise<void> closed;
  server_->close_async([&closed] { closed.set_value(); },
                       [&closed](std::exception_ptr) { closed.set_value(); });
  closed.get_future().wait_for(std::chrono::seconds(5));

  // Requests whose header came before the stop are received to their end and answered.
  // Their bodies arriving are not signalled: poll for those.
  {
    const auto deadline = std::chrono::steady_clock::now() + options_.shutdown_timeout;
    std::unique_lock lock(mu_);
    while (!(active_ == 0 && socket_config_->registry->Receiving() == 0) &&
           std::chrono::steady_clock::now() < deadline) {
      cv_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() +
                                                  std::chrono::milliseconds(20)));
    }
  }

  closed_ = true;
  loops_work_.clear();
  for (auto& loop : loops_) loop->stop();
  for (auto& t : io_threads_) t.join();
  io_threads_.clear();
  pool_.Stop();  // nothing posts to the loops any more

  // Connections must end before the acceptor they report to: close their sockets and let
  // the aborted operations run out (on this thread now), then destroy the server, then
  // the loops.
  socket_config_->registry->CloseAll();
  for (auto& loop : loops_) loop->restart();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (socket_config_->registry->connections > 0 && std::chrono::steady_clock::now() < deadline) {
    std::size_t ran = 0;
    for (auto& loop : loops_) ran += loop->poll();
    if (ran == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  server_.reset();
  loops_.clear();

  std::lock_guard lock(mu_);
  state_ = State::kStopped;
  cv_.notify_all();
}

restinio::request_handling_status_t ServerCore::OnRequest(restinio::request_handle_t req) noexcept {
  try {
    // Past the stop's wait only: a request whose header came earlier is served.
    if (closed_) {
      Refuse(req, 503);
      return restinio::request_accepted();
    }
    {
      std::lock_guard lock(mu_);
      ++active_;
    }
    // Counted as active now, so no longer as being received.
    if (detail::t_reading != nullptr) detail::t_reading->receiving = false;
    auto r = std::make_shared<Request>();
    switch (BuildRequest(req, r.get())) {
      case Built::kFailed:
        return restinio::request_accepted();
      case Built::kBadTarget:
        OnConnection(req, [this, req] {
          Exchange w(this, req, true);
          PlainError(w, "400 Bad Request", 400);
        });
        return restinio::request_accepted();
      case Built::kOk:
        break;
    }
    bool may_block = true;
    try {
      may_block = handler_->MayBlock(*r);
    } catch (...) {
      // Served on the pool, where the handler meets the same failure and it is answered.
    }
    if (!may_block) {
      OnConnection(req, [this, req, r] { Serve(req, *r, true); });
    } else if (!pool_.TryPost([this, req, r] { Serve(req, *r, false); })) {
      RequestDone();
      Refuse(req, 503);
    }
    return restinio::request_accepted();
  } catch (...) {
    return restinio::request_rejected();
  }
}

void ServerCore::OnConnection(const restinio::request_handle_t& req, std::function<void()> task) {
  // RESTinio reads a pipelined request on when the answer before it was written, but only if
  // that answer was not complete before the request handler returned: an answer given at
  // once, within it, would leave the requests after it unread. Posted to the connection's
  // strand, the task runs once the handler returned.
  auto& connection = static_cast<restinio::impl::connection_t<Traits>&>(
      *restinio::impl::access_req_connection(*req));
  asio::post(connection.get_executor(), std::move(task));
}

ServerCore::Built ServerCore::BuildRequest(const restinio::request_handle_t& req, Request* r) {
  try {
    const auto& h = req->header();
    r->method = h.method().c_str();
    h.for_each_field(
        [r](const restinio::http_header_field_t& f) { r->headers.Add(f.name(), f.value()); });
    r->host = r->headers.Get("Host");
    r->cookies = ParseCookies(r->headers);
    r->remote_addr = FormatAddress(req->remote_endpoint());
    r->tls = tls_;
    return SetTarget(r, h.request_target()) ? Built::kBadTarget : Built::kOk;
  } catch (...) {
    Exchange w(this, req, true);
    w.Abort();
  }
  return Built::kFailed;
}

void ServerCore::Serve(const restinio::request_handle_t& req, Request& r, bool on_io_thread) {
  Exchange w(this, req, on_io_thread);
  try {
    // Copied here rather than in BuildRequest: a large upload is copied by its worker, not by
    // the I/O thread.
    r.body = req->body();
    handler_->ServeHTTP(w, r);
  } catch (...) {
    try {
      act::StdErr()->Write("http: panic serving " + r.remote_addr + ": " +
                           OneLine(act::ToError(std::current_exception()).Text()) + "\n");
      if (w.Sent()) {
        w.Abort();
      } else {
        w.Discard();
        PlainError(w, StatusText(500), 500);
      }
    } catch (...) {
      w.Abort();
    }
  }
  w.Finish();
}

class Server::Impl : public ServerCore {
 public:
  using ServerCore::ServerCore;
};

Server::Server(ServerOptions options, std::shared_ptr<Handler> handler)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler))) {}
Server::~Server() = default;
act::Error Server::Start() { return impl_->Start(); }
std::uint16_t Server::port() const { return impl_->port(); }
std::size_t Server::QueueLength() const { return impl_->Queued(); }
void Server::Stop() { impl_->Stop(); }
void Server::Wait() { impl_->Wait(); }

}  // namespace http
