/*
 * Relays bytes between loopback clients and one upstream port, damaging the traffic as Set last
 * asked. An acceptor thread gives each connection a thread of its own running Relay. Relay takes a
 * copy of the shared setting under mu_ for each request piece and keeps it for the answer, so a
 * change never splits the two. The loops wake at short intervals to look at stop_, which lets the
 * destructor join them.
 */
#include "fault_proxy.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace faults {

bool Long() {
  // Only the exact value 1 selects the long run; unset, empty or "true" leaves the bounded one.
  const char* v = std::getenv("TAZRIN_FAULTS_LONG");
  return v != nullptr && std::string_view(v) == "1";
}

const char* ModeName(FaultProxy::Mode mode) {
  switch (mode) {
    case FaultProxy::Mode::kPass:
      return "pass";
    case FaultProxy::Mode::kLatency:
      return "latency";
    case FaultProxy::Mode::kReset:
      return "reset";
    case FaultProxy::Mode::kTruncate:
      return "truncation";
    case FaultProxy::Mode::kBlackHole:
      return "black hole";
  }
  return "?";
}

namespace {

// Polls wake up this often to see whether the proxy stops.
constexpr int kTickMs = 100;

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  return addr;
}

bool SendAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; SIGPIPE would end the
    // whole test process.
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Closes with a TCP reset instead of a FIN.
void Reset(int fd) {
  // Lingering for zero seconds makes close drop unsent data and send RST.
  linger l{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

}  // namespace

FaultProxy::FaultProxy(int upstream_port) : upstream_port_(upstream_port) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the kernel pick a free port, which getsockname then reads back into addr.
  sockaddr_in addr = Loopback(0);
  socklen_t len = sizeof addr;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // The text is taken before close, which may overwrite errno.
    const std::string why = std::strerror(errno);
    if (listener_ >= 0) ::close(listener_);
    throw std::runtime_error("fault proxy cannot listen: " + why);
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { Accept(); });
}

FaultProxy::~FaultProxy() {
  stop_ = true;
  // The acceptor ends first, so no connection thread can be added after the list is taken.
  acceptor_.join();
  ::close(listener_);
  std::list<std::thread> conns;
  {
    std::lock_guard lock(mu_);
    // The threads are joined outside the lock: a relay may still need mu_ in Current, and joining
    // while holding it would deadlock.
    conns.swap(conns_);
  }
  for (std::thread& t : conns) t.join();
}

void FaultProxy::Set(Mode mode, std::chrono::milliseconds latency, std::size_t cut) {
  std::lock_guard lock(mu_);
  setting_ = {mode, latency, cut};
}

FaultProxy::Setting FaultProxy::Current() {
  std::lock_guard lock(mu_);
  return setting_;
}

void FaultProxy::Accept() {
  while (!stop_) {
    pollfd p{.fd = listener_, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, kTickMs) <= 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard lock(mu_);
    conns_.emplace_back([this, client] { Relay(client); });
  }
}

// One client connection: a request piece is handled by the setting current when it arrives;
// the answer to it by the same setting.
void FaultProxy::Relay(int client) {
  int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in addr = Loopback(upstream_port_);
  if (upstream < 0 ||
      ::connect(upstream, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (upstream >= 0) ::close(upstream);
    Reset(client);
    return;
  }
  Setting now;
  std::size_t answered = 0;  // bytes of answers passed since the setting was taken
  char buf[16384];
  while (!stop_) {
    pollfd p[2] = {{.fd = client, .events = POLLIN, .revents = 0},
                   {.fd = upstream, .events = POLLIN, .revents = 0}};
    if (::poll(p, 2, kTickMs) <= 0) continue;
    // Any event counts, hang-ups and errors too, so that recv reports them and the loop ends.
    if (p[0].revents != 0) {
      const ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;  // the client went away
      now = Current();
      answered = 0;
      if (now.mode == Mode::kReset) {
        Reset(client);
        // Marks the descriptor as closed; a second close below could hit a number already reused
        // by another thread.
        client = -1;
        break;
      }
      if (now.mode == Mode::kBlackHole) continue;  // taken, never passed on
      if (now.mode == Mode::kLatency) {
        // Sleeps in short steps so that a long latency does not hold up the destructor. Answers on
        // this connection wait too, as one thread serves both directions.
        for (auto end = std::chrono::steady_clock::now() + now.latency;
             !stop_ && std::chrono::steady_clock::now() < end;) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
      if (!SendAll(upstream, buf, static_cast<std::size_t>(n))) break;
    }
    if (p[1].revents != 0) {
      const ssize_t n = ::recv(upstream, buf, sizeof buf, 0);
      if (n <= 0) break;  // the upstream closed: so does the client's side
      if (now.mode == Mode::kBlackHole) continue;
      std::size_t pass = static_cast<std::size_t>(n);
      // Passes only what is left of the cut. With cut 300 and two answer pieces of 200 bytes, the
      // first passes whole, the second gives min(200, 300 - 200) = 100, and the connection then
      // closes.
      if (now.mode == Mode::kTruncate) pass = std::min(pass, now.cut - std::min(now.cut, answered));
      if (pass > 0 && !SendAll(client, buf, pass)) break;
      answered += pass;
      if (now.mode == Mode::kTruncate && answered >= now.cut) break;
    }
  }
  ::close(upstream);
  if (client >= 0) ::close(client);
}

}  // namespace faults
