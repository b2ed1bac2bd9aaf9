// Test reports: reading an uploaded report's played playbook, and a device's progress through
// the stations from the archive of its reports that the ERP keeps. Callable without HTTP.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "act/error.h"
#include "line/archive.h"

namespace mfg {
class Playbook;
}

namespace line::reports {

// The latest finished report of a station.
struct Report {
  // Seconds since 0001-01-01 00:00:00 UTC of the date in the entry's name; 0 (the zero time)
  // when that is not a valid date and time.
  std::int64_t time = 0;
  std::string station;
};

// A device's progress: the latest finished report of each station, by station code.
using Progress = std::map<std::string, Report>;

// Reads a report entry name, "YYYYMMDD_HHMMSS.<group>.yaml" (group of 0-9, A-Z and "+"): the
// time and the station, a single-digit group mapped ("1" B0, "2" B1, "3" B2, "4" Z0, "5" Z1).
// False when the name is not a report's.
bool ReadReportName(std::string_view name, Report* out);

// The record of one archive entry: none when the name is not a report's or its playbook is
// not "done". The entry is read in the current playbook format, else the earlier one; when
// neither reads, the earlier format's error.
act::Error ParseReport(const std::string& name, const std::string& data,
                       std::optional<Report>* out);

// Adds a finished report: it replaces the station's record unless that one is later.
void Keep(Progress* progress, Report report);

// The progress read from the zip archive open on `fd`, entries in archive order.
act::Error ReadProgress(int fd, Progress* out);

// Fetches the device's report archive "rpt/<serial>.zip" from the ERP into a temporary file
// under TMPDIR (or /tmp), which is gone whatever happens, and reads its progress.
act::Error GetProgress(const std::string& serial, Progress* out);

// The stations a device still lacks for `stations`, alternatives separated by "||", each a
// ","-separated list: empty when an alternative is complete, else the missing stations of
// the last non-blank alternative, sorted; none when no alternative names anything. Names are
// taken as written; a station counts only with a report of a valid time.
std::optional<std::vector<std::string>> MissingStations(std::string_view stations,
                                                        const Progress& progress);

// Where uploaded reports are found and extracted.
struct ReportFolders {
  std::string reports;  // extraction folders are made under it
  std::string uploads;  // the upload store folder holding the archive
  UnzipLimits limits;
};

// Whether `name` may name a file in a folder: not empty, no "/", not "." or "..".
bool IsPlainName(std::string_view name);

// Extracts the uploaded `archive` into a folder of its own under `reports` and loads its
// top-level "<pbname>.yaml" (current format, no jig variables) into `*out`; the folder is
// removed whatever happens. Refused: names that are not plain (400), an archive that is
// missing (404) or unsafe (400). A load error carries the loader's message.
act::Error LoadPlayBook(const ReportFolders& folders, const std::string& archive,
                        const std::string& pbname, mfg::Playbook* out);

}  // namespace line::reports
