// Helpers of the log writer's tests: a temporary folder, standard-error capture, a fixed time
// zone and running code as an unprivileged user.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "testing/temp_dir.h"

namespace kesh_test {

// Local time of every test: UTC+8 without daylight saving.
inline void UseTestZone() {
  setenv("TZ", "CST-8", 1);
  tzset();
}

// 2024-03-15 14:30:05.123 in UTC+8.
inline std::chrono::system_clock::time_point TestTime(int extra_seconds = 0) {
  using namespace std::chrono;
  return system_clock::time_point(seconds(1710484205 + extra_seconds) + milliseconds(123));
}

// A fresh folder under /tmp that every user may enter (some tests run code as "nobody"),
// removed with its content at the end.
class TempDir : public testing_util::TempDir {
 public:
  TempDir() : testing_util::TempDir("kesh_test", "/tmp") { chmod(path().c_str(), 0755); }
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Sends standard error to a file while alive; Take() restores it and returns what was written.
class StderrCapture {
 public:
  StderrCapture() {
    char tmpl[] = "/tmp/kesh_stderr_XXXXXX";
    fd_ = mkstemp(tmpl);
    path_ = tmpl;
    saved_ = dup(STDERR_FILENO);
    dup2(fd_, STDERR_FILENO);
  }
  ~StderrCapture() {
    Take();
    close(fd_);
    unlink(path_.c_str());
  }
  std::string Take() {
    if (saved_ >= 0) {
      dup2(saved_, STDERR_FILENO);
      close(saved_);
      saved_ = -1;
    }
    return ReadFile(path_);
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
  std::string path_;
};

// Runs `body` in a child process as the user and group "nobody" (root passes every permission
// check, so permission failures need another user) and returns its exit code, or -1 when it
// did not exit normally. The caller must hold no threads that the body relies on.
inline int RunAsNobody(const std::function<int()>& body) {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(120);
    int code = 121;
    try {
      code = body();
    } catch (...) {
    }
    std::fflush(nullptr);
    _exit(code);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace kesh_test
