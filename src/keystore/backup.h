// Hourly backups of the service database: a tar archive holding a hot copy of the file
// ("boltdb") and the master key and CPU records as JSON, all from one state, checked by
// reading it back. Archives of unchanged content are byte-identical, and of several identical
// archives only the newest is kept.
#pragma once

#include <chrono>
#include <cstddef>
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

// Reads an archive back: the "boltdb" entry must open as a database, "master_keys.json" must
// be present exactly when the copy has a "keys" bucket and list as many records, and the
// "cpu_keys_NNNN.json" files, numbered from 1 with 10000 records each but the last, must hold
// as many records as the copy's "stock" bucket.
act::Error VerifyArchive(const std::string& path);

// The background task: a cycle into `folder` 60 s after start, then one an hour, until
// `stop`. Written archives are logged to `log`; a failed cycle is logged with its stack lines
// and does not end the task.
void RunBackups(std::stop_token stop, store::DB& db, const std::string& folder,
                const kesh::Logger& log);

}  // namespace keystore
