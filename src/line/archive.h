// Zip archives of test reports: extracting an uploaded report into a folder of its own, and
// reading the entries of a device's report archive. Archives come from jigs and the ERP, so
// nothing in one may reach outside its folder or grow without bound.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "act/error.h"

namespace line {

// Bounds of one extraction: total bytes written and entries read.
struct UnzipLimits {
  std::int64_t bytes = std::int64_t{1} << 30;
  std::int64_t entries = 10000;
};

// Extracts the zip archive at `archive_path` into `dir` (made with its missing parents,
// rwxr-xr-x less the umask, unless empty), entry by entry in archive order: a directory
// entry is made with its parents and its permissions; a file that already exists is left
// as it is; any other file is written with its permissions and reported on standard output
// as "成功解压 <path> ，共写入了 <n> 个字符的数据". A file whose folder neither exists nor came
// as an earlier entry fails to open.
//
// Refused (act::Refusal, kInvalid): an archive that does not read as zip; an entry that would
// land outside `dir` (an absolute name, a ".." component, a symbolic link pointing out, a
// path through a link); more entries or bytes than `limits`. Other errors are I/O failures.
// On any error part of the archive may already be written: the caller removes `dir`.
act::Error UnZip(const std::string& dir, const std::string& archive_path,
                 const UnzipLimits& limits);

// Calls `fn` with the name and the whole content of each entry of the zip archive open on
// `fd`, in archive order; an error of `fn` stops the walk and is returned. `wanted` picks
// the entries whose content is read (others are passed over unread). A file that is not a
// zip archive is an error.
act::Error ForEachZipEntry(
    int fd, const std::function<bool(std::string_view name)>& wanted,
    const std::function<act::Error(const std::string& name, const std::string& data)>& fn);

}  // namespace line
