/*
 * Runs a program as a child process and gathers its output while it runs. The constructor spawns
 * it with a pipe for each output stream and starts two reader threads, which append to `out_` and
 * `err_` under `mu_` and wake waiters through `cv_`. `WaitFor` sleeps there until a text arrives,
 * while `Wait` polls for the exit and then lets the readers finish. `code_` is set once the
 * process is reaped and has no lock, so one thread should make the `Signal` and `Wait` calls.
 */
#include "child.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <random>
#include <stdexcept>

extern char** environ;

namespace testing_support {

Child::Child(std::vector<std::string> argv) {
  int out[2], err[2];
  // Close-on-exec keeps these descriptors out of other programs started meanwhile; a stray copy of
  // a write end would hold back end-of-file. The copies made by dup2 lack the flag, so the child
  // keeps its 1 and 2.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // The child starts with no signals blocked, whatever the test runner has blocked.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  // The pointers refer into `argv`, which must stay unchanged until the spawn; the list has to end
  // with a null.
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  int rc = posix_spawn(&pid_, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // While the parent held a write end, `read` would never report end-of-file and `readers_done_`
  // would never reach 2.
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  auto reader = [this](int fd, std::string* sink) {
    char buf[4096];
    ssize_t n;
    // An interrupted read is retried; end-of-file or another error ends the loop.
    while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
      if (n <= 0) continue;
      std::lock_guard lock(mu_);
      sink->append(buf, n);
      cv_.notify_all();
    }
    close(fd);
    std::lock_guard lock(mu_);
    ++readers_done_;
    cv_.notify_all();
  };
  out_reader_ = std::thread(reader, out[0], &out_);
  err_reader_ = std::thread(reader, err[0], &err_);
}

Child::~Child() {
  // The kill comes before the joins because the readers block until the pipes close.
  if (!code_) {
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

std::optional<std::string> Child::WaitFor(const std::string* stream, const std::string& text,
                                          std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Both readers being done also ends the wait, so a child that exits early doesn't cost the full
  // timeout; hence the second search below.
  bool found = cv_.wait_for(
      lock, timeout, [&] { return stream->find(text) != std::string::npos || readers_done_ == 2; });
  if (!found || stream->find(text) == std::string::npos) return std::nullopt;
  return *stream;
}

std::optional<std::string> Child::WaitOut(const std::string& text,
                                          std::chrono::milliseconds timeout) {
  return WaitFor(&out_, text, timeout);
}
std::optional<std::string> Child::WaitErr(const std::string& text,
                                          std::chrono::milliseconds timeout) {
  return WaitFor(&err_, text, timeout);
}

void Child::Signal(int sig) {
  // Once reaped, the pid may belong to another process.
  if (!code_) kill(pid_, sig);
}

std::optional<int> Child::Wait(std::chrono::milliseconds timeout) {
  if (code_) return code_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Exit status 3 gives 3; death by SIGKILL (9) gives 137.
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The output is complete once both pipes are closed.
  std::unique_lock lock(mu_);
  // Bounded, since a descendant that inherited the pipes can keep them open after the child's
  // exit.
  cv_.wait_for(lock, std::chrono::seconds(5), [&] { return readers_done_ == 2; });
  return code_;
}

std::string Child::Out() {
  std::lock_guard lock(mu_);
  return out_;
}
std::string Child::Err() {
  std::lock_guard lock(mu_);
  return err_;
}

Run RunToEnd(std::vector<std::string> argv, std::chrono::milliseconds timeout) {
  Child child(std::move(argv));
  Run run;
  std::optional<int> code = child.Wait(timeout);
  // After a timeout the code is -1 and the output is what had arrived; `child`'s destructor then
  // kills the process.
  run.code = code.value_or(-1);
  run.out = child.Out();
  run.err = child.Err();
  return run;
}

namespace {

// Whether a listener could bind `port` on every address, as the service does (IPv6 and
// IPv4 where the host has IPv6, else IPv4).
bool CanListen(int port) {
  const int on = 1;
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool ok = false;
  if (fd >= 0) {
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = htons(static_cast<std::uint16_t>(port));
    ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  } else {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  close(fd);
  return ok;
}

}  // namespace

int FreePort() {
  // Below the range the kernel takes source ports of outgoing connections from: a port
  // picked there could be taken by any connection made before the service listens (its own
  // login to the simulator among them).
  int low = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low;
  const int first = 10000;
  // With `low` at 32768 the span is 22768, giving ports 10000 to 32767.
  const int span = std::max(low - first, 1000);
  static std::mt19937 random(std::random_device{}());
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const int port = first + static_cast<int>(random() % static_cast<unsigned>(span));
    if (CanListen(port)) return port;
  }
  throw std::runtime_error("no free port below the ephemeral range");
}

}  // namespace testing_support
