// Figures for the HTTP adapter: a keep-alive round trip through the server and worker
// pool, routing, and the form decoders.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "http/form.h"
#include "http/router.h"
#include "http/server.h"

namespace http {
namespace {

// One request and its whole answer over a kept-alive connection.
void BM_RoundTrip(benchmark::State& state) {
  auto router = std::make_shared<Router>();
  router->HandleFunc("/api/x", [](ResponseWriter& w, Request&) {
    // The client loop below searches for this exact body to tell that the answer has come, so the
    // two strings must change together.
    w.Header().Set("Content-Type", "application/json");
    w.Write("{\"code\":200}");
  });
  Server server({.address = "127.0.0.1"}, router);
  if (act::Error err = server.Start()) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The options name no port, so it is read from the server once Start has succeeded.
  addr.sin_port = htons(server.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // With Nagle's algorithm off, a small request leaves at once instead of waiting for an earlier
  // segment to be acknowledged.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    state.SkipWithError("connect failed");
    return;
  }
  const std::string request = "GET /api/x?t=abc HTTP/1.1\r\nHost: bench\r\nX-Token: abc\r\n\r\n";
  std::string got;
  char buf[4096];
  for (auto _ : state) {
    ::send(fd, request.data(), request.size(), 0);
    // The previous answer has to go, or its body would satisfy the search and the round would end
    // without reading.
    got.clear();
    while (got.find("{\"code\":200}") == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        state.SkipWithError("connection lost");
        break;
      }
      // recv may return only part of an answer; joining the pieces lets a body split between two
      // reads still be found.
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}
// Wall time is what counts, since the client's thread spends much of a round waiting in recv.
BENCHMARK(BM_RoundTrip)->UseRealTime();

// Discards the body and keeps only headers and a status, so that BM_RouterServe times routing
// rather than output.
class NullWriter : public ResponseWriter {
 public:
  Headers& Header() override { return header_; }
  // The first nonzero code stays: 200 followed by 404 leaves 200.
  void WriteHeader(int code) override { code_ = code_ ? code_ : code; }
  act::Error Write(std::string_view) override { return {}; }
  act::Error Flush() override { return {}; }
  bool WroteHeader() const override { return code_ != 0; }

 private:
  Headers header_;
  int code_ = 0;
};

// Finding the handler among as many endpoints as the service registers.
void BM_RouterServe(benchmark::State& state) {
  Router router;
  for (int i = 0; i < 60; ++i)
    router.HandleFunc("/api/ep" + std::to_string(i), [](ResponseWriter&, Request&) {});
  router.HandleFunc("/", [](ResponseWriter&, Request&) {});
  router.HandleFunc("/dl/", [](ResponseWriter&, Request&) {});
  Request r;
  // Set once ahead of the loop, and the request and writer are reused, so the timing covers
  // ServeHTTP alone.
  SetTarget(&r, "/api/ep42?t=1");
  NullWriter w;
  for (auto _ : state) router.ServeHTTP(w, r);
}
BENCHMARK(BM_RouterServe);

void BM_ParseUrlEncoded(benchmark::State& state) {
  // The name value holds six percent escapes and a plus sign, so unescaping is timed along with
  // the splitting into pairs.
  const std::string text =
      "t=eyJhbGciOiJIUzI1NiJ9.abc&sn=A1B2C3D4E5&pid=1234&name=%E4%B8%AD%E6%96%87+x&flag=1";
  for (auto _ : state) {
    Values v;
    benchmark::DoNotOptimize(ParseUrlEncoded(text, &v));
  }
}
BENCHMARK(BM_ParseUrlEncoded);

// A report upload: one field and a 1 MiB file.
void BM_ParseMultipart(benchmark::State& state) {
  const std::string body =
      "--b0undary\r\nContent-Disposition: form-data; name=\"jid\"\r\n\r\nJIG-7\r\n"
      "--b0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"r.zip\"\r\n"
      "Content-Type: application/zip\r\n\r\n" +
      std::string(1 << 20, 'z') + "\r\n--b0undary--\r\n";
  for (auto _ : state) {
    MultipartForm form;
    // 10 << 20 is 10 485 760, well above the body's 1 MiB file and few header lines.
    benchmark::DoNotOptimize(
        ParseMultipart("multipart/form-data; boundary=b0undary", body, 10 << 20, &form));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseMultipart);

}  // namespace
}  // namespace http

BENCHMARK_MAIN();
