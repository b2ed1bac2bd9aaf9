// Writers that add records through the API from many threads and remember which writes were
// acknowledged, and the listings that show what the service holds.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace faults {

// What the service holds (or acknowledged): master key names, CPU idents, user logins.
struct Records {
  std::set<std::string> keys, cpus, users;
  std::size_t size() const { return keys.size() + cpus.size() + users.size(); }
};

// `threads` writers against the service on `port` with an administrator's `token`; each
// adds a master key, a CPU stock record and a user in turn, with names that hold `run` so
// that runs never collide. Stopped (and joined) by Stop or the destructor.
class Writers {
 public:
  Writers(int port, std::string token, std::string run, int threads);
  ~Writers() { Stop(); }
  Writers(const Writers&) = delete;
  Writers& operator=(const Writers&) = delete;

  // Waits until `n` writes were acknowledged, or `timeout` passed; whether they were.
  bool WaitAcked(std::size_t n, std::chrono::milliseconds timeout);
  void Stop();
  Records acked();
  std::size_t attempts() const { return attempts_; }
  // Replies other than code 200, by their text ("code 507 ...", "HTTP 0 ..."), one of each.
  std::set<std::string> refusals();

 private:
  void Write(int thread);

  const int port_;
  const std::string token_, run_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> attempts_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  Records acked_;                  // guarded by mu_
  std::set<std::string> refused_;  // guarded by mu_
  std::vector<std::thread> threads_;
};

// Everything the service lists (administrator's `token`); throws std::runtime_error when a
// listing fails.
Records Listed(int port, const std::string& token);

}  // namespace faults
