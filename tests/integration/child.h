// A program started by a test, with its standard output and error collected as it runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

class Child {
 public:
  // Starts `argv[0]` with the arguments; throws std::runtime_error when it cannot start.
  explicit Child(std::vector<std::string> argv);
  ~Child();  // kills a child still running
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Waits until the collected standard output (or error) contains `text`; returns the
  // output so far, or nullopt after `timeout` or when the child ended without it.
  std::optional<std::string> WaitOut(const std::string& text, std::chrono::milliseconds timeout);
  std::optional<std::string> WaitErr(const std::string& text, std::chrono::milliseconds timeout);

  void Signal(int sig);
  // The exit code (128 + n for a signal n), or nullopt after `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

  std::string Out();
  std::string Err();
  int pid() const { return pid_; }

 private:
  std::optional<std::string> WaitFor(const std::string* stream, const std::string& text,
                                     std::chrono::milliseconds timeout);

  int pid_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;  // guarded by mu_
  int readers_done_ = 0;   // guarded by mu_
  std::optional<int> code_;
  std::thread out_reader_, err_reader_;
};

// Runs a program to its end (at most `timeout`, then it is killed).
struct Run {
  int code = -1;
  std::string out;
  std::string err;
};
Run RunToEnd(std::vector<std::string> argv,
             std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A TCP port free on every address a moment ago, below the kernel's range of source ports
// for outgoing connections, so that no connection made meanwhile takes it.
int FreePort();

}  // namespace testing_support
