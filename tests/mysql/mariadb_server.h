// A throwaway MariaDB server for tests: its own data folder under the temporary directory,
// TCP on 127.0.0.1 at a free port, user root without a password.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "testing/temp_dir.h"

namespace testing_mysql {

class MariaDBServer {
 public:
  // Initialises a data folder, starts the server and waits until it takes connections.
  // Returns nullptr with the reason in `*error` when that fails (including when the
  // server programs are not installed).
  static std::unique_ptr<MariaDBServer> Start(std::string* error);

  // Kills the server and removes its folder.
  ~MariaDBServer();
  MariaDBServer(const MariaDBServer&) = delete;
  MariaDBServer& operator=(const MariaDBServer&) = delete;

  int port() const { return port_; }
  const std::string& dir() const { return dir_.path(); }

 private:
  MariaDBServer() = default;

  pid_t pid_ = -1;
  int port_ = 0;
  // A short path: the Unix socket's path has a length limit.
  testing_util::TempDir dir_{"mariadb-test", "/tmp"};
};

// A TCP port on 127.0.0.1 that nothing listened on a moment ago.
int FreePort();

}  // namespace testing_mysql
