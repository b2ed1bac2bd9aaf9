/*
 * Turns test reports into a device's progress and loads single uploaded playbooks. For progress,
 * the ERP's zip is spooled into a temporary file, its entries are filtered by name and then by the
 * playbook's state, and the finished ones are merged into a map by station, which the flow check
 * compares with the stations required. An upload takes its own path: names are checked before the
 * disk is touched, then the archive is unpacked into a fresh folder and one playbook is read from
 * it. Calls share no state in memory; results go into the caller's objects and failures come back
 * as errors.
 */
#include "line/reports.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "act/act.h"
#include "act/refusal.h"
#include "act/strings.h"
#include "erp/erp.h"
#include "fab/playbook.h"
#include "mfg/playbook.h"

namespace line::reports {
namespace {

namespace fs = std::filesystem;
using act::Refusal;

// True for an empty text, so callers must fix the length themselves; ReadReportName passes slices
// of 8 and 6 characters.
bool Digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Checks nothing: the text must be digits already. The slices here have at most four, so the int
// cannot overflow.
int Number(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

// "YYYYMMDD_HHMMSS" as seconds since 0001-01-01 UTC; 0 when not a valid date and time.
std::int64_t ReadTime(std::string_view t) {
  using namespace std::chrono;
  // ok() below knows the calendar: 20240229 passes, while 20230229 and month 13 do not.
  const year_month_day date{year{Number(t.substr(0, 4))},
                            month{static_cast<unsigned>(Number(t.substr(4, 2)))},
                            day{static_cast<unsigned>(Number(t.substr(6, 2)))}};
  const int h = Number(t.substr(9, 2)), m = Number(t.substr(11, 2)), s = Number(t.substr(13, 2));
  if (!date.ok() || h > 23 || m > 59 || s > 59) return 0;
  static constexpr sys_days kZero{year{1} / January / 1};
  // For 2024-01-05 09:30:00 this is 738889 days * 86400 + 34200 = 63840043800, beyond 32 bits,
  // hence the 64-bit factor.
  return (sys_days{date} - kZero).count() * std::int64_t{86400} + h * 3600 + m * 60 + s;
}

}  // namespace

bool ReadReportName(std::string_view name, Report* out) {
  // "20240105_093000" "." group ".yaml"
  constexpr std::size_t kStamp = 15;
  constexpr std::string_view kExt = ".yaml";
  // The least length is 15 + 1 + 1 + 5 = 22, which leaves the group at least one character and
  // keeps stamp[8] and name[15] in range. "20240105_093000..yaml" has 21 and is refused.
  if (name.size() < kStamp + 1 + 1 + kExt.size() || !name.ends_with(kExt)) return false;
  const std::string_view stamp = name.substr(0, kStamp);
  if (!Digits(stamp.substr(0, 8)) || stamp[8] != '_' || !Digits(stamp.substr(9)) ||
      name[kStamp] != '.') {
    return false;
  }
  const std::string_view group = name.substr(kStamp + 1, name.size() - kStamp - 1 - kExt.size());
  for (char c : group) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c == '+')) return false;
  }
  static constexpr std::string_view kByDigit[] = {"B0", "B1", "B2", "Z0", "Z1"};
  // Reached after the last check, so a refused name leaves `*out` untouched. A stamp of digits
  // that is no real date is still accepted, with time 0.
  out->time = ReadTime(stamp);
  out->station = group.size() == 1 && group[0] >= '1' && group[0] <= '5'
                     ? std::string(kByDigit[group[0] - '1'])
                     : std::string(group);
  return true;
}

act::Error ParseReport(const std::string& name, const std::string& data,
                       std::optional<Report>* out) {
  out->reset();
  Report report;
  if (!ReadReportName(name, &report)) return {};
  std::string stat;
  // Load gives an error or none, so the negation means it was read. The current format's error is
  // dropped, and the text is tried again from the start as the earlier format.
  if (mfg::Playbook current; !current.Load(data)) {
    stat = current.stat;
  } else {
    fab::Playbook earlier;
    if (act::Error err = earlier.Load(data)) return err;
    stat = earlier.stat;
  }
  if (stat == "done") *out = std::move(report);
  return {};
}

void Keep(Progress* progress, Report report) {
  auto it = progress->find(report.station);
  if (it == progress->end()) {
    // The key is copied before `report` is moved from, so it does not matter when the move empties
    // the station.
    std::string station = report.station;
    progress->emplace(std::move(station), std::move(report));
  } else if (it->second.time <= report.time) {
    // With equal times the entry met later in the archive wins.
    it->second = std::move(report);
  }
}

// `*out` is not cleared: the reports are merged into what it already holds.
act::Error ReadProgress(int fd, Progress* out) {
  return ForEachZipEntry(
      fd, [](std::string_view name) { return name.ends_with(".yaml"); },
      [out](const std::string& name, const std::string& data) -> act::Error {
        std::optional<Report> report;
        if (act::Error err = ParseReport(name, data, &report)) return err;
        if (report) Keep(out, std::move(*report));
        return {};
      });
}

act::Error GetProgress(const std::string& serial, Progress* out) {
  const char* tmpdir = std::getenv("TMPDIR");
  std::string path = (tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp");
  path += "/tazrinXXXXXX";
  // mkstemp writes the chosen name over the six X's in place, so the path must be writable and end
  // in them.
  act::Fd fd(mkstemp(path.data()));
  if (!fd.valid()) return act::ErrnoError("create temporary file in " + path, errno);
  // Unlinked at once: the open descriptor keeps the data, and no path of this request can
  // leave the file behind.
  unlink(path.c_str());
  if (act::Error err = erp::GetResource("rpt/" + serial + ".zip", [&fd](std::string_view piece) {
        for (std::size_t off = 0; off < piece.size();) {
          // write may take less than it is given: if 4096 of 10000 bytes go out, the next round
          // starts at offset 4096. An interrupted call is repeated from the same offset.
          const ssize_t n = write(fd.get(), piece.data() + off, piece.size() - off);
          if (n < 0) {
            if (errno == EINTR) continue;
            return act::ErrnoError("write temporary file", errno);
          }
          off += static_cast<std::size_t>(n);
        }
        return act::Error();
      })) {
    return err;
  }
  // Writing left the offset at the end of the data, and the archive is read through this same
  // descriptor.
  if (lseek(fd.get(), 0, SEEK_SET) != 0) return act::ErrnoError("seek temporary file", errno);
  return ReadProgress(fd.get(), out);
}

std::optional<std::vector<std::string>> MissingStations(std::string_view stations,
                                                        const Progress& progress) {
  std::optional<std::vector<std::string>> result;
  for (std::size_t start = 0; start <= stations.size();) {
    std::size_t cut = stations.find("||", start);
    if (cut == std::string_view::npos) cut = stations.size();
    const std::string_view alternative = act::TrimSpace(stations.substr(start, cut - start));
    start = cut + 2;
    if (alternative.empty()) continue;
    // Starts the list afresh, dropping what the previous alternative lacked. With B0 alone done,
    // "B0,B1||B2" first gives {B1}, then {B2}. Blank alternatives are skipped before this and so
    // keep the last result.
    result.emplace();
    for (std::size_t from = 0;;) {
      std::size_t comma = alternative.find(',', from);
      const std::string_view name = alternative.substr(
          from, comma == std::string_view::npos ? std::string_view::npos : comma - from);
      auto it = progress.find(std::string(name));
      if (it == progress.end() || it->second.time == 0) result->emplace_back(name);
      if (comma == std::string_view::npos) break;
      from = comma + 1;
    }
    // A complete alternative ends the search; otherwise a later one would overwrite the empty
    // list.
    if (result->empty()) break;
  }
  if (result) std::sort(result->begin(), result->end());
  return result;
}

bool IsPlainName(std::string_view name) {
  // The explicit length 2 makes the NUL part of the searched set; read as a plain C string, the
  // literal would end after "/".
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

act::Error LoadPlayBook(const ReportFolders& folders, const std::string& archive,
                        const std::string& pbname, mfg::Playbook* out) {
  for (const std::string* name : {&archive, &pbname}) {
    if (!IsPlainName(*name)) {
      return act::Refuse(Refusal::Kind::kInvalid, "文件名'%s'不能包含目录或“..”", *name);
    }
  }
  std::error_code ec;
  fs::create_directories(folders.reports, ec);
  if (ec) return act::Error("mkdir " + folders.reports + ": " + ec.message());
  // A folder of each upload's own: two uploads of one archive name never meet.
  std::string dir = folders.reports + "/" +
                    (archive.ends_with(".zip") ? archive.substr(0, archive.size() - 4) : archive) +
                    ".XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) return act::ErrnoError("mkdir " + dir, errno);
  // Declared once the folder exists, so the later returns all remove it. It refers to `dir`, which
  // is declared earlier and therefore outlives it; `in` is declared later and is closed before the
  // removal.
  struct Remove {
    const std::string& dir;
    ~Remove() {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  } remove{dir};

  if (act::Error err = UnZip(dir, folders.uploads + "/" + archive, folders.limits)) return err;
  const std::string path = dir + "/" + pbname + ".yaml";
  std::ifstream in(path, std::ios::binary);
  if (!in) return act::ErrnoError("open " + path, errno);
  return out->Load(in);
}

}  // namespace line::reports
