// tazrin: factory-floor authorization management service.
//
//   tazrin -conf FILE                  serve with the configuration FILE
//   tazrin -version                    print the version text
//   tazrin backup verify ARCHIVE       check a backup archive against its database copy
//   tazrin restore -conf FILE ARCHIVE  put a backup's database in place, the service stopped
//
// SIGTERM or SIGINT stops it cleanly (requests in progress finish); a second one ends it at
// once.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include "act/act.h"
#include "act/stderr.h"
#include "factory/version.h"
#include "keystore/backup.h"
#include "tazrin/conf.h"
#include "tazrin/service.h"

namespace {

void Usage(const char* program) {
  act::Stderr(
      "Usage of %s:\n"
      "  -conf string\n"
      "    \tconfiguration file\n"
      "  -version\n"
      "    \tshow version info\n",
      program);
}

struct Flags {
  std::string conf;
  bool version = false;
};

// Options as the usual flag parser reads them, from argv[first] on: "-name value",
// "-name=value", one or two dashes, "--" or the first non-option ends them; `*rest` gets the
// index of the first argument after the options. Returns the exit code when the program must
// end here (2 for a bad option, 0 for help), else -1.
int ParseFlags(int argc, char** argv, int first, Flags* flags, int* rest) {
  int i = first;
  for (; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") {
      ++i;
      break;
    }
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::string value;
    bool has_value = false;
    if (std::size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      act::Stderr("bad flag syntax: %s", arg);
      Usage(argv[0]);
      return 2;
    }
    if (name == "help" || name == "h") {
      Usage(argv[0]);
      return 0;
    }
    if (name == "version") {
      if (!has_value || value == "true" || value == "1" || value == "t" || value == "T" ||
          value == "TRUE" || value == "True") {
        flags->version = true;
      } else if (value == "false" || value == "0" || value == "f" || value == "F" ||
                 value == "FALSE" || value == "False") {
        flags->version = false;
      } else {
        act::Stderr("invalid boolean value \"%s\" for -version: parse error", value.c_str());
        Usage(argv[0]);
        return 2;
      }
    } else if (name == "conf") {
      if (!has_value) {
        if (i + 1 >= argc) {
          act::Stderr("flag needs an argument: -conf");
          Usage(argv[0]);
          return 2;
        }
        value = argv[++i];
      }
      flags->conf = value;
    } else {
      act::Stderr("flag provided but not defined: -%s", name);
      Usage(argv[0]);
      return 2;
    }
  }
  *rest = i;
  return -1;
}

void PrintCounts(const keystore::ArchiveCounts& counts) {
  std::printf("master keys: %llu\nCPUs: %llu\nbindings: %llu\nusers: %llu\n",
              static_cast<unsigned long long>(counts.master_keys),
              static_cast<unsigned long long>(counts.cpus),
              static_cast<unsigned long long>(counts.bindings),
              static_cast<unsigned long long>(counts.users));
}

// tazrin backup verify ARCHIVE: exit 0 when the archive's lists agree with its database
// copy, 1 naming the first disagreement.
int BackupCommand(int argc, char** argv) {
  if (argc != 4 || std::string_view(argv[2]) != "verify") {
    act::Stderr("usage: %s backup verify ARCHIVE", std::string(argv[0]));
    return 2;
  }
  keystore::ArchiveCounts counts;
  if (act::Error err = keystore::VerifyArchive(argv[3], &counts)) {
    act::Stderr("backup verify: %s: %s", std::string(argv[3]), keystore::ErrorChain(err));
    return 1;
  }
  std::printf("%s: the lists agree with the database copy\n", argv[3]);
  PrintCounts(counts);
  return 0;
}

// tazrin restore -conf FILE ARCHIVE: the configured database replaced by the archive's copy.
// Reads the configuration only: no log, no ERP, no listener.
int RestoreCommand(int argc, char** argv) {
  Flags flags;
  int rest = argc;
  if (int rc = ParseFlags(argc, argv, 2, &flags, &rest); rc >= 0) return rc;
  if (flags.conf.empty() || rest != argc - 1) {
    act::Stderr("usage: %s restore -conf FILE ARCHIVE", std::string(argv[0]));
    return 2;
  }
  const std::string archive = argv[rest];
  tazrin::config c = tazrin::Defaults();
  std::string text;
  act::Error err = tazrin::ReadFile(flags.conf, &text);
  if (!err) err = tazrin::DecodeConfig(text, &c);
  if (err) {
    act::Stderr("restore: configuration %s: %s", flags.conf, keystore::ErrorChain(err));
    return 1;
  }
  tazrin::Settle(flags.conf, &c);
  keystore::RestoreResult result;
  err = keystore::RestoreArchive(archive, c.database, c.secret_file,
                                 std::chrono::system_clock::now(), &result);
  if (err) {
    act::Stderr("restore refused: %s", keystore::ErrorChain(err));
    return 1;
  }
  std::printf("restored %s from %s\n", c.database.c_str(), archive.c_str());
  if (!result.kept.empty())
    std::printf("the replaced database is kept as %s\n", result.kept.c_str());
  PrintCounts(result.counts);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  factory::SysVer(TAZRIN_BUILD, TAZRIN_REVISION, TAZRIN_BRANCH);
  if (argc > 1 && std::string_view(argv[1]) == "backup") return BackupCommand(argc, argv);
  if (argc > 1 && std::string_view(argv[1]) == "restore") return RestoreCommand(argc, argv);
  Flags flags;
  int rest = argc;
  if (int rc = ParseFlags(argc, argv, 1, &flags, &rest); rc >= 0) return rc;
  if (flags.version) {
    std::printf("%s\n", factory::SysVer().c_str());
    return 0;
  }

  // Stop signals are taken by sigwait below; every thread started from here inherits the
  // mask, so none of them is interrupted.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  try {
    tazrin::LoadService(flags.conf);
  } catch (...) {
    return tazrin::ReportStartFailure(std::current_exception(), flags.conf);
  }
  tazrin::Service service;
  if (act::Error err = service.Start(argv[0])) {
    act::Stderr("%s", err.Text());
    return 1;
  }

  int sig = 0;
  sigwait(&stop_signals, &sig);
  tazrin::Rt().log("tazrin stopping...", "signal", sig == SIGINT ? "SIGINT" : "SIGTERM");
  act::Stderr("tazrin: stopping (a second signal ends it at once)");
  // A second signal while requests drain ends the process without waiting.
  std::thread([stop_signals] {
    int again = 0;
    sigwait(&stop_signals, &again);
    act::Stderr("tazrin: stopped at once");
    _exit(1);
  }).detach();
  service.Stop();
  act::Stderr("tazrin: stopped");
  return 0;
}
