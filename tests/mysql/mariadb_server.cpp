#include "mysql/mariadb_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace testing_mysql {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Searches PATH and the usual system folders; servers live in sbin, which PATH may lack.
std::string FindProgram(const std::vector<std::string>& names) {
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::stringstream ss(path);
    for (std::string d; std::getline(ss, d, ':');) {
      if (!d.empty()) dirs.push_back(d);
    }
  }
  for (const char* d : {"/usr/sbin", "/usr/bin", "/usr/local/sbin", "/usr/local/bin", "/sbin"}) {
    dirs.emplace_back(d);
  }
  for (const std::string& name : names) {
    for (const std::string& d : dirs) {
      std::string p = d + "/" + name;
      if (access(p.c_str(), X_OK) == 0) return p;
    }
  }
  return "";
}

// Starts `args` with standard output and error going to `log`. The child is killed when
// the test process dies, so no server outlives a crashed test.
pid_t Spawn(const std::vector<std::string>& args, const std::string& log) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(127);
  int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd >= 0) {
    dup2(fd, 1);
    dup2(fd, 2);
    close(fd);
  }
  int null = open("/dev/null", O_RDONLY);
  if (null >= 0) {
    dup2(null, 0);
    close(null);
  }
  execv(argv[0], argv.data());
  _exit(127);
}

std::string Tail(const std::string& file, std::size_t max = 2000) {
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.size() > max ? text.substr(text.size() - max) : text;
}

bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

}  // namespace

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = 0;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

std::unique_ptr<MariaDBServer> MariaDBServer::Start(std::string* error) {
  const std::string install = FindProgram({"mariadb-install-db", "mysql_install_db"});
  const std::string server = FindProgram({"mariadbd", "mysqld"});
  if (install.empty() || server.empty()) {
    *error =
        "MariaDB server programs (mariadbd, mariadb-install-db) not found: install the "
        "mariadb-server package (scripts/install-deps.sh does)";
    return nullptr;
  }

  std::unique_ptr<MariaDBServer> s;
  try {
    s.reset(new MariaDBServer());
  } catch (const std::exception& e) {
    *error = e.what();
    return nullptr;
  }
  const std::string data = s->dir_ / "data";
  const bool root = geteuid() == 0;
  // Small InnoDB files and buffers: a test server holds a few rows. The character set is
  // the one Debian's packaged configuration sets, which --no-defaults leaves out.
  const std::vector<std::string> small = {
      "--innodb-log-file-size=4M", "--innodb-buffer-pool-size=16M",
      "--character-set-server=utf8mb4", "--collation-server=utf8mb4_general_ci"};

  // Temporary files stay in the server's own folder: bootstraps running side by side in
  // one shared temporary directory have been seen to trip over each other.
  std::vector<std::string> init = {install,
                                   "--no-defaults",
                                   "--auth-root-authentication-method=normal",
                                   "--datadir=" + data,
                                   "--tmpdir=" + s->dir_.path(),
                                   "--skip-test-db"};
  init.insert(init.end(), small.begin(), small.end());
  if (root) init.push_back("--user=root");
  const std::string init_log = s->dir_ / "install.log";
  // A second try covers a bootstrap that fails for reasons of the moment (a loaded host).
  bool installed = false;
  for (int attempt = 0; attempt < 2 && !installed; ++attempt) {
    std::error_code ec;
    fs::remove_all(data, ec);
    fs::remove(init_log, ec);
    pid_t pid = Spawn(init, init_log);
    int status = 0;
    installed =
        pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  if (!installed) {
    *error = "mariadb-install-db failed:\n" + Tail(init_log);
    return nullptr;
  }

  // The free port may be taken before the server binds it; a few tries cover that.
  const std::string log = s->dir_ / "error.log";
  for (int attempt = 0; attempt < 3; ++attempt) {
    s->port_ = FreePort();
    std::vector<std::string> args = {server,
                                     "--no-defaults",
                                     "--datadir=" + data,
                                     "--socket=" + s->dir_ / "sock",
                                     "--pid-file=" + s->dir_ / "pid",
                                     "--log-error=" + log,
                                     "--tmpdir=" + s->dir_.path(),
                                     "--port=" + std::to_string(s->port_),
                                     "--bind-address=127.0.0.1",
                                     "--skip-name-resolve",
                                     "--skip-log-bin",
                                     "--performance-schema=OFF"};
    args.insert(args.end(), small.begin(), small.end());
    if (root) args.push_back("--user=root");
    fs::remove(log);
    int status = 0;
    s->pid_ = Spawn(args, s->dir_ / "server.out");
    if (s->pid_ < 0) break;

    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitpid(s->pid_, &status, WNOHANG) == s->pid_) {
        s->pid_ = -1;
        break;
      }
      if (Accepts(s->port_) &&
          Tail(log, 1 << 20).find("ready for connections") != std::string::npos) {
        return s;
      }
      std::this_thread::sleep_for(20ms);
    }
    if (s->pid_ > 0) break;  // alive but never ready: retrying will not help
  }
  *error = "mariadbd did not start:\n" + Tail(log) + Tail(s->dir_ / "server.out");
  return nullptr;
}

MariaDBServer::~MariaDBServer() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // The folder goes with dir_, once the server is gone.
}

}  // namespace testing_mysql
