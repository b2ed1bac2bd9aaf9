// A call-log collector for the benchmark: it takes each batch and answers with the reply
// envelope at once, counting records without decoding them, so that what is measured is the
// service's own cost. It shares the machine's cores with the service, so it is written to cost
// little: the service's own HTTP server, one I/O thread, nothing copied but what the server
// reads.
//
// POST /api/submit takes a batch. GET /sim/hang?on=1 makes it hold every post (on a worker)
// until the switch is turned off again (on=0) or the sink stops, so the client runs into its
// time-out; GET /sim/submit tells the counts as the simulator's collector does.
//
//   apilog_sink PORT    (0 picks a free port; prints "ready on 127.0.0.1:<port>")
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "act/format.h"
#include "http/request.h"
#include "http/router.h"
#include "http/server.h"

namespace {

class Sink : public http::Handler {
 public:
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    if (r.path == "/api/submit") return Submit(w, r);
    if (r.path == "/sim/submit") {
      return Json(w, act::Sprintf(R"({"code":200,"data":{"batches":%d,"records":%d}})",
                                  batches_.load(), records_.load()));
    }
    if (r.path == "/sim/hang") {
      SetHang(r.raw_query == "on=1");
      return Json(w, R"({"code":200})");
    }
    http::PlainError(w, "404 page not found", 404);
  }

  // Only a held post waits.
  bool MayBlock(const http::Request&) const override { return hang_.load(); }

  // Lets held posts go.
  void Stop() { SetHang(false); }

 private:
  void Submit(http::ResponseWriter& w, const http::Request& r) {
    if (hang_.load()) {
      std::unique_lock lock(mu_);
      released_.wait(lock, [this] { return !hang_.load(); });
      return;
    }
    static constexpr std::string_view kRecord = R"({"traceparent":)";
    std::int64_t n = 0;
    const std::string_view body = r.body;
    for (auto at = body.find(kRecord); at != std::string_view::npos;
         at = body.find(kRecord, at + kRecord.size())) {
      ++n;
    }
    ++batches_;
    records_ += n;
    Json(w, R"({"code":200})");
  }

  static void Json(http::ResponseWriter& w, std::string_view text) {
    w.Header().Set("Content-Type", "application/json");
    (void)w.Write(text);
  }

  void SetHang(bool on) {
    {
      std::lock_guard lock(mu_);
      hang_ = on;
    }
    released_.notify_all();
  }

  std::atomic<std::int64_t> batches_{0};
  std::atomic<std::int64_t> records_{0};
  std::atomic<bool> hang_{false};
  std::mutex mu_;
  std::condition_variable released_;
};

}  // namespace

int main(int argc, char** argv) {
  http::ServerOptions opts{.address = "127.0.0.1", .workers = 64, .io_threads = 1};
  char* end = nullptr;
  const unsigned long port = argc == 2 ? std::strtoul(argv[1], &end, 10) : 65536;
  if (end == nullptr || *end != '\0' || port > 65535) {
    std::fputs("usage: apilog_sink PORT\n", stderr);
    return 2;
  }
  opts.port = static_cast<std::uint16_t>(port);

  // Every thread started from here on inherits the mask, so the signals wait for sigwait.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto sink = std::make_shared<Sink>();
  http::Server server(opts, sink);
  if (act::Error err = server.Start()) {
    std::fprintf(stderr, "apilog_sink: %s\n", err.Text().c_str());
    return 1;
  }
  std::printf("ready on 127.0.0.1:%u\n", unsigned{server.port()});
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop_signals, &sig);
  sink->Stop();
  server.Stop();
  return 0;
}
