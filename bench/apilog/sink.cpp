// A call-log collector for the benchmark: it takes each batch and answers with the reply
// envelope at once, counting records without decoding them, so that what is measured is the
// service's own cost. It shares the machine's two cores with the service and wrk, which a
// production collector does not, so it is written to cost as little as it can: a blocking
// thread per connection that reads a whole 64 KB batch in a call or two, into its buffer. (On the
// service's own HTTP server it read 4 KB at a time and cost about 1 µs of CPU a record.) It speaks
// only what the service's poster and curl send: HTTP/1.1 requests with a Content-Length.
//
// POST /api/submit takes a batch. GET /sim/hang?on=1 makes it hold every post until the
// client gives up (on=0 ends that); GET /sim/submit tells the counts as the simulator's
// collector does.
//
//   apilog_sink PORT    (0 picks a free port; prints "ready on 127.0.0.1:<port>")
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

std::atomic<long> batches{0}, records{0};
std::atomic<bool> hang{false};

// Sends all of `text`; false when the peer is gone.
bool SendAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool Reply(int fd, std::string_view body) {
  std::string text = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: ";
  text += std::to_string(body.size());
  text += "\r\n\r\n";
  text += body;
  return SendAll(fd, text);
}

// Holds a post while the switch is on and the client still waits.
void Hold(int fd) {
  while (hang.load()) {
    pollfd p{.fd = fd, .events = POLLIN | POLLRDHUP, .revents = 0};
    if (poll(&p, 1, 100) > 0) return;  // the client gave up (or sent more, which ends it too)
  }
}

// The value of header `name` in `head` (the request line and the header fields).
std::string_view Header(std::string_view head, std::string_view name) {
  for (std::size_t at = head.find("\r\n"); at != std::string_view::npos;
       at = head.find("\r\n", at + 2)) {
    const std::string_view line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
    if (line.size() > name.size() && line[name.size()] == ':' &&
        strncasecmp(line.data(), name.data(), name.size()) == 0) {
      std::string_view v = line.substr(name.size() + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      return v;
    }
  }
  return {};
}

// Serves one connection until the peer closes it.
void Serve(int fd) {
  std::vector<char> buf(1 << 20);  // read into directly: a batch is never copied
  std::size_t have = 0;
  // Reads more; false when the peer is gone.
  auto more = [&] {
    if (have == buf.size()) buf.resize(2 * buf.size());
    const ssize_t n = recv(fd, buf.data() + have, buf.size() - have, 0);
    if (n <= 0) return false;
    have += static_cast<std::size_t>(n);
    return true;
  };
  for (;;) {
    std::size_t end;
    while ((end = std::string_view(buf.data(), have).find("\r\n\r\n")) == std::string::npos) {
      if (!more()) return close(fd), void();
    }
    std::size_t length = 0;
    {
      const std::string_view cl = Header(std::string_view(buf.data(), end), "Content-Length");
      std::from_chars(cl.data(), cl.data() + cl.size(), length);
    }
    const std::size_t total = end + 4 + length;
    while (have < total) {
      if (!more()) return close(fd), void();
    }
    const std::string_view head(buf.data(), end);
    const std::string_view target = head.substr(head.find(' ') + 1);
    const std::string_view path = target.substr(0, target.find_first_of(" ?"));
    bool ok = true;
    if (path == "/api/submit") {
      if (hang.load()) return Hold(fd), close(fd), void();
      static constexpr std::string_view kRecord = R"({"traceparent":)";
      const std::string_view body(buf.data() + end + 4, length);
      long n = 0;
      for (auto at = body.find(kRecord); at != std::string_view::npos;
           at = body.find(kRecord, at + kRecord.size())) {
        ++n;
      }
      ++batches;
      records += n;
      ok = Reply(fd, R"({"code":200})");
    } else if (path == "/sim/submit") {
      ok = Reply(fd, R"({"code":200,"data":{"batches":)" + std::to_string(batches.load()) +
                         R"(,"records":)" + std::to_string(records.load()) + "}}");
    } else if (path == "/sim/hang") {
      hang = target.starts_with("/sim/hang?on=1");
      ok = Reply(fd, R"({"code":200})");
    } else {
      ok = SendAll(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    }
    if (!ok) return close(fd), void();
    // A pipelined request that followed moves to the front.
    std::copy(buf.begin() + static_cast<std::ptrdiff_t>(total),
              buf.begin() + static_cast<std::ptrdiff_t>(have), buf.begin());
    have -= total;
  }
}

}  // namespace

int main(int argc, char** argv) {
  char* end = nullptr;
  const unsigned long port = argc == 2 ? std::strtoul(argv[1], &end, 10) : 65536;
  if (end == nullptr || *end != '\0' || port > 65535) {
    std::fputs("usage: apilog_sink PORT\n", stderr);
    return 2;
  }
  const int ls = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(ls, 64) != 0 ||
      getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("apilog_sink");
    return 1;
  }
  std::printf("ready on 127.0.0.1:%u\n", unsigned{ntohs(addr.sin_port)});
  std::fflush(stdout);
  // Until it is killed; the benchmark's few connections each get a thread.
  for (;;) {
    const int fd = accept(ls, nullptr, nullptr);
    if (fd >= 0) std::thread(Serve, fd).detach();
  }
}
