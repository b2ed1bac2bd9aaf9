/*
 * Drives an HTTP server from the client side in tests, and starts that server. Fetch runs one
 * blocking libcurl transfer whose callbacks fill a Reply while it runs. RawClient works on a bare
 * loopback socket, where a descriptor of -1 means closed and turns sends and reads into no-ops.
 * TestServer starts its server in the constructor, so Url and the port can be used once
 * construction succeeds.
 */
#include "http/test_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stdexcept>

namespace http::testing {

namespace {

// libcurl may deliver a body in several pieces, so each is appended; returning a count other than
// the one received would abort the transfer.
std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* out) {
  auto* headers = static_cast<Headers*>(out);
  std::string line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    headers->Clear();  // a new response (after a 100 Continue, say)
  } else if (auto colon = line.find(':'); colon != std::string::npos) {
    // Splitting at the first colon keeps later ones in the value: "Host: a:80" gives "Host" and
    // "a:80".
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    headers->Add(line.substr(0, colon), value);
  }
  return size * n;
}

}  // namespace

Reply Fetch(const Call& call) {
  Reply reply;
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  curl_slist* list = nullptr;
  for (const auto& h : call.headers) list = curl_slist_append(list, h.c_str());
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Stops libcurl from collapsing dot segments, so "/a/../b" reaches the server as written.
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(call.timeout.count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &reply.headers);
  if (call.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (call.method != "GET" || !call.body.empty()) {
    // Setting POSTFIELDS below turns the request into a POST; this keeps the caller's verb, even
    // for a GET with a body.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  }
  if (!call.body.empty()) {
    // libcurl keeps only the pointer, so `call.body` must stay unchanged until the transfer ends.
    // The explicit size lets the body hold zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, call.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
  }
  if (call.insecure) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) reply.error = curl_easy_strerror(rc);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  // The handle refers to the list during the transfer, so it is freed only afterwards.
  curl_slist_free_all(list);
  return reply;
}

RawClient::RawClient(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connect doesn't throw; it leaves `fd_` at -1, which connected() reports as false.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Close();
}

RawClient::~RawClient() { Close(); }

void RawClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second Close, such as the destructor's, harmless: the number may already belong to
  // another descriptor.
  fd_ = -1;
}

bool RawClient::Send(const std::string& data) {
  std::size_t done = 0;
  while (fd_ >= 0 && done < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the process. A short send continues at `done`: if 4 of 10 bytes went out, the next call
    // offers the other 6.
    const ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return fd_ >= 0;
}

std::string RawClient::ReadSome(std::size_t n, std::chrono::milliseconds timeout) {
  if (fd_ < 0) return {};
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return {};
  std::string out(n, '\0');
  // One recv only, so fewer than `n` bytes may come back; a timeout, a closed peer and an error
  // all give the empty text.
  const ssize_t got = ::recv(fd_, out.data(), n, 0);
  out.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return out;
}

std::string RawClient::ReadUntil(const std::string& marker, std::chrono::milliseconds timeout,
                                 bool* closed) {
  // The deadline is fixed once, so a trickling peer can't extend it: with 1000 ms, data after 300
  // ms leaves 700 for the next wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string out;
  if (closed != nullptr) *closed = false;
  // Searching all of `out` finds a marker split across two reads; bytes after it may be returned
  // too.
  while (fd_ >= 0 && (marker.empty() || out.find(marker) == std::string::npos)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[16384];
    const ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
    if (got <= 0) {
      if (closed != nullptr) *closed = true;
      break;
    }
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

std::shared_ptr<Handler> NonBlocking(HandlerFunc fn) {
  class Unblocking final : public Handler {
   public:
    explicit Unblocking(HandlerFunc fn) : fn_(std::move(fn)) {}
    void ServeHTTP(ResponseWriter& w, Request& r) override { fn_(w, r); }
    bool MayBlock(const Request&) const override { return false; }

   private:
    HandlerFunc fn_;
  };
  return std::make_shared<Unblocking>(std::move(fn));
}

// `tls_` is set before the body moves `options` away.
TestServer::TestServer(ServerOptions options, std::shared_ptr<Handler> handler)
    : tls_(!options.tls_cert_file.empty()) {
  if (options.address.empty()) options.address = "127.0.0.1";
  server_ = std::make_unique<Server>(std::move(options), std::move(handler));
  if (act::Error err = server_->Start()) throw std::runtime_error(err.Text());
}

TestServer::TestServer(ServerOptions options, HandlerFunc fn)
    : TestServer(std::move(options), MakeHandler(std::move(fn))) {}

std::string TestServer::Url(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(server_->port()) +
         path;
}

std::string RawClient::ReadAll(std::chrono::milliseconds timeout, bool* closed) {
  // An empty marker never ends the loop, leaving only close, error or timeout.
  return ReadUntil("", timeout, closed);
}

}  // namespace http::testing
