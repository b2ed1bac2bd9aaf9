// A TCP proxy on loopback that sits between the service and an upstream (the ERP simulator)
// and misbehaves on demand, and the helpers the fault tests share.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace faults {

// Whether the long version of the fault suite runs (TAZRIN_FAULTS_LONG=1); the default is
// the bounded version that CI runs.
bool Long();

class FaultProxy {
 public:
  enum class Mode {
    kPass,      // bytes pass both ways
    kLatency,   // each piece of a request waits `latency` before it is passed on
    kReset,     // a request is answered with a TCP reset
    kTruncate,  // the answer is cut after `cut` bytes and the connection closed
    kBlackHole  // requests are taken and never answered
  };

  // Listens on 127.0.0.1 and a free port; passes to 127.0.0.1:`upstream_port`. Throws when
  // it cannot listen.
  explicit FaultProxy(int upstream_port);
  ~FaultProxy();  // closes every connection
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  int port() const { return port_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Takes effect at the next request piece on every connection, kept-alive ones included.
  void Set(Mode mode, std::chrono::milliseconds latency = std::chrono::milliseconds(0),
           std::size_t cut = 0);

 private:
  struct Setting {
    Mode mode = Mode::kPass;
    std::chrono::milliseconds latency{0};
    std::size_t cut = 0;
  };
  Setting Current();
  void Accept();
  void Relay(int client);

  const int upstream_port_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  Setting setting_;               // guarded by mu_
  std::list<std::thread> conns_;  // guarded by mu_
  std::thread acceptor_;
};

const char* ModeName(FaultProxy::Mode mode);

}  // namespace faults
