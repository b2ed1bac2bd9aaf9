// Zip archives built in memory for the tests: files, folders and links, in the order given.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <string>
#include <vector>

namespace line::testing {

struct ZipEntry {
  std::string name;
  std::string data;  // a file's content, or a link's target
  unsigned type = AE_IFREG;
  unsigned perm = 0644;
};

// libarchive hands its output to the write callback, which appends it to `out`, so the archive
// grows in one string without a temporary file.
inline std::string MakeZip(const std::vector<ZipEntry>& entries) {
  std::string out;
  std::unique_ptr<archive, int (*)(archive*)> a(archive_write_new(), archive_write_free);
  archive_write_set_format_zip(a.get());
  // Rounding the last block up to a multiple of 1 byte adds no padding, so `out` ends where the
  // archive ends.
  archive_write_set_bytes_in_last_block(a.get(), 1);
  archive_write_open(
      a.get(), &out, nullptr,
      [](archive*, void* s, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(s)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const ZipEntry& z : entries) {
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> e(archive_entry_new(),
                                                               archive_entry_free);
    archive_entry_set_pathname(e.get(), z.name.c_str());
    archive_entry_set_filetype(e.get(), z.type);
    archive_entry_set_perm(e.get(), z.perm);
    // A fixed time keeps the clock out of the archive.
    archive_entry_set_mtime(e.get(), 1700000000, 0);
    if (z.type == AE_IFLNK) {
      archive_entry_set_symlink(e.get(), z.data.c_str());
      archive_entry_set_size(e.get(), 0);
    } else {
      // The size must be set before the header is written; folders and links have no body, so
      // theirs is 0.
      archive_entry_set_size(e.get(),
                             z.type == AE_IFREG ? static_cast<la_int64_t>(z.data.size()) : 0);
    }
    archive_write_header(a.get(), e.get());
    if (z.type == AE_IFREG) archive_write_data(a.get(), z.data.data(), z.data.size());
  }
  // Closing writes the central directory through the callback. The deleter runs only after the
  // return value is formed, too late to rely on.
  archive_write_close(a.get());
  return out;
}

}  // namespace line::testing
