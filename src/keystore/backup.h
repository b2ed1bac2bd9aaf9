// Hourly backups of the service database: a tar archive holding a hot copy of the file
// ("boltdb") and the master key and CPU records as JSON, all from one state, checked by
// reading it back. Archives of unchanged content are byte-identical, and of several identical
// archives only the newest is kept.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include "act/error.h"

namespace kesh {
class Logger;
}
namespace store {
class DB;
}

namespace keystore {

inline constexpr std::size_t kCpuRecordsPerFile = 10000;

// The backup folder: "backup" beside the configuration file `config_source`.
std::string BackupFolder(const std::string& config_source);

// One cycle at local time `now`: writes "<base of the database file>.<YYYYMMDD_HHMMSS>.tar"
// (mode 0600) into `folder` (made with mode 0700 when missing), removes older "*.tar" files
// whose content equals a newer one's, then checks the new archive with VerifyArchive. The
// archive appears under its name only when it is complete. `*archive` gets its path.
act::Error Backup(store::DB& db, const std::string& folder,
                  std::chrono::system_clock::time_point now, std::string* archive);

// What the database copy of an archive holds.
struct ArchiveCounts {
  std::uint64_t master_keys = 0;
  std::uint64_t cpus = 0;
  std::uint64_t bindings = 0;
  std::uint64_t users = 0;
};

// Reads an archive back: the "boltdb" entry must open as a database, "master_keys.json" must
// be present exactly when the copy has a "keys" bucket and list its records in order, and the
// "cpu_keys_NNNN.json" files, numbered from 1 with 10000 records each but the last, must list
// the copy's "stock" records in order; every listed record must equal the stored one. The
// error names the first disagreement. `counts`, when given, gets what the copy holds.
act::Error VerifyArchive(const std::string& path, ArchiveCounts* counts = nullptr);

// What a restore did.
struct RestoreResult {
  ArchiveCounts counts;
  std::string kept;  // where the replaced database file now is; "" when there was none
};

// Puts the "boltdb" entry of `archive` in place of the database file `database`, with the
// service stopped. Refuses, changing nothing, when the archive does not verify, when the
// installation secret at `secret_file` is missing or does not open every master key of the
// archive, or when another process holds the database's lock (1 s wait). The replaced file is
// kept beside as "<database>.<YYYYMMDD_HHMMSS>" of `now` (local time).
act::Error RestoreArchive(const std::string& archive, const std::string& database,
                          const std::string& secret_file, std::chrono::system_clock::time_point now,
                          RestoreResult* out);

// The text of `err` followed by those of the errors it wraps, joined by ": ".
std::string ErrorChain(const act::Error& err);

// How the background task's cycles went: the duration of the last one (none before the
// first) and the cycles that failed since start.
struct BackupCycles {
  std::optional<double> last_seconds;
  std::uint64_t failed = 0;
};
BackupCycles LastBackupCycles();

// The background task: a cycle into `folder` 60 s after start, then one an hour, until
// `stop`. Written archives are logged to `log`; a failed cycle is logged with its stack lines
// and does not end the task.
void RunBackups(std::stop_token stop, store::DB& db, const std::string& folder,
                const kesh::Logger& log);

}  // namespace keystore
