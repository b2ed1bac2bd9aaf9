// Running a shell command from a test (an independent tool checking what the code made) and
// collecting what it printed.
#pragma once

#include <stdio.h>
#include <sys/wait.h>

#include <cstddef>
#include <string>

namespace testing_util {

// What a command printed on standard output and how it ended.
struct ShellRun {
  std::string out;
  int code = -1;  // the exit code; -1 when the command could not start or was killed
};

// Runs `command` with /bin/sh; its standard error goes where the test's goes.
inline ShellRun Shell(const std::string& command) {
  ShellRun r;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  for (std::size_t n; (n = ::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  const int status = ::pclose(p);
  if (status != -1 && WIFEXITED(status)) r.code = WEXITSTATUS(status);
  return r;
}

// What `command` printed, without its trailing newlines.
inline std::string ShellOut(const std::string& command) {
  std::string out = Shell(command).out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace testing_util
