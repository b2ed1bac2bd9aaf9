/*
 * Reads zip archives through libarchive, either extracting them to disk or handing chosen entries
 * to a callback in memory. UnZip opens the archive, makes the target folder and passes each header
 * to one Extraction, which checks the name, the folders on the way and the limits before it
 * writes. ForEachZipEntry shares only the opening step and touches no files. libarchive reads
 * forward, so an entry's data must be read after its header and before the next one. The first
 * error ends either walk, and what was already extracted stays on disk.
 */
#include "line/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "act/act.h"
#include "act/refusal.h"
#include "act/strings.h"

namespace line {
namespace {

using act::Refusal;

// Lets Reader free the libarchive handle on any return path, errors included.
struct ReadFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using Reader = std::unique_ptr<archive, ReadFree>;

// libarchive returns null when it has recorded no message, and a std::string must not be built
// from null.
std::string Message(archive* a) {
  const char* m = archive_error_string(a);
  return m != nullptr ? m : "unknown archive error";
}

// A zip reader open on `fd`; the descriptor stays the caller's.
act::Error OpenZip(int fd, const std::string& name, Reader* out) {
  // Only the zip format is enabled, so a tar file, for instance, is refused as not being a zip.
  Reader a(archive_read_new());
  archive_read_support_format_zip(a.get());
  if (archive_read_open_fd(a.get(), fd, 64 << 10) != ARCHIVE_OK) {
    // The message belongs to the handle, so it is copied into the error before `a` is freed on
    // return.
    return act::Refuse(Refusal::Kind::kInvalid, "'%s'不是有效的zip文件（%s）", name,
                       Message(a.get()));
  }
  *out = std::move(a);
  return {};
}

// Calls `fn` with each "/"-separated piece of `text`, empty ones included.
template <class Fn>
void EachPiece(std::string_view text, Fn fn) {
  // "a//b" yields "a", "" and "b"; an empty text yields one empty piece. The last piece has no
  // slash after it, and the loop ends there.
  for (std::size_t start = 0;;) {
    const std::size_t cut = text.find('/', start);
    fn(text.substr(start, cut == std::string_view::npos ? cut : cut - start));
    if (cut == std::string_view::npos) return;
    start = cut + 1;
  }
}

// `path` and its missing parents made with `mode` (less the umask).
act::Error MakeDirs(const std::string& path, mode_t mode) {
  // The search starts at 1 so that the slash of an absolute path doesn't give an empty prefix.
  // "/a/b" makes "/a" and then "/a/b", the round in which no further slash is found.
  for (std::size_t cut = path.find('/', 1);; cut = path.find('/', cut + 1)) {
    const std::string prefix = path.substr(0, cut);
    // EEXIST counts as success, because parents usually exist already and another process may make
    // one in the meantime.
    if (mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) {
      return act::ErrnoError("mkdir " + prefix, errno);
    }
    if (cut == std::string::npos) return {};
  }
}

// The components of a relative entry name, "." and empty ones dropped; false when the name
// is absolute or climbs with "..".
bool Components(std::string_view name, std::vector<std::string>* out) {
  // "a/./b//c" gives a, b and c. "a/../b" is refused although it would end up inside, as a ".." is
  // not resolved here. On false, `out` may be partly filled and must not be used.
  if (name.starts_with('/')) return false;
  bool climbs = false;
  EachPiece(name, [&](std::string_view part) {
    if (part == "..") climbs = true;
    if (!part.empty() && part != ".") out->emplace_back(part);
  });
  return !climbs;
}

// Whether the link target, read from the folder `depth` levels below the extraction folder,
// stays inside it.
bool LinkStaysInside(std::string_view target, int depth) {
  // Follows the target piece by piece and keeps the depth below the extraction folder. For a link
  // "d/ln" the depth is 1: "../b" goes to 0 and back to 1, which is fine, while "../../b" reaches
  // -1 and is refused. Dropping below 0 even once is final, so a target that climbs out and
  // returns is refused too.
  if (target.empty() || target.starts_with('/')) return false;
  bool out = false;
  EachPiece(target, [&](std::string_view part) {
    if (part == "..") {
      if (--depth < 0) out = true;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
  });
  return !out;
}

// The state of extracting one archive. Its counters run across entries, so it must be created anew
// for each archive and used for the whole of it.
class Extraction {
 public:
  Extraction(std::string dir, std::string archive_name, const UnzipLimits& limits)
      : dir_(std::move(dir)), name_(std::move(archive_name)), limits_(limits) {}

  // Handles the entry whose header was just read from `a`. Names and folders are checked before
  // anything is created for the entry, and a file's data is read last, from the same position in
  // the archive.
  act::Error Entry(archive* a, archive_entry* e) {
    // Counts folders, links and skipped entries as well. With a limit of 3 the fourth header is
    // refused.
    if (++entries_ > limits_.entries) {
      return act::Refuse(Refusal::Kind::kInvalid, "'%s'的条目超过%d个", name_, limits_.entries);
    }
    const char* raw = archive_entry_pathname(e);
    // A missing name becomes "", which has no components, so the entry is passed over below.
    const std::string entry = raw != nullptr ? raw : "";
    std::vector<std::string> parts;
    if (!Components(entry, &parts)) return Outside(entry);
    if (parts.empty()) return {};  // the extraction folder itself
    // Keeps only the read, write and execute bits; setuid, setgid and sticky bits from the archive
    // are dropped.
    const mode_t perm = archive_entry_perm(e) & 0777;
    const mode_t type = archive_entry_filetype(e);

    // Every folder on the way must be a real folder inside: never a link an earlier entry
    // planted. Missing ones are made only for a folder entry.
    std::string path = dir_;
    // Stops before the last component, which is handled by type below. For "sub/x/a.txt" it checks
    // "sub" and "sub/x".
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      path += "/" + parts[i];
      if (act::Error err = Folder(entry, path, type == AE_IFDIR, perm)) return err;
    }
    path += "/" + parts.back();
    struct stat st {};
    // lstat looks at the link itself, so even a link to nothing counts as existing and is left in
    // place.
    const bool exists = lstat(path.c_str(), &st) == 0;
    if (!exists && errno != ENOENT) return act::ErrnoError("stat " + path, errno);

    if (type == AE_IFDIR) return Folder(entry, path, true, perm);
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(e);
      // The depth is that of the folder holding the link, hence one less than the number of
      // components. A null target is passed as "", which is refused, so symlink below gets a real
      // string.
      if (!LinkStaysInside(target != nullptr ? target : "", static_cast<int>(parts.size()) - 1)) {
        return Outside(entry);
      }
      if (exists) return {};
      if (symlink(target, path.c_str()) != 0) return act::ErrnoError("symlink " + path, errno);
      return {};
    }
    if (exists) return {};  // nothing is overwritten
    // Whatever is neither a folder nor a link is written as a regular file, so no device or pipe
    // is created.
    return WriteFile(a, path, perm);
  }

 private:
  act::Error Outside(const std::string& entry) const {
    return act::Refuse(Refusal::Kind::kInvalid, "'%s'的条目'%s'指向解压目录之外", name_, entry);
  }

  // Accepts a real folder at `path`, or makes one if `make` is set. A link is refused even when it
  // leads to a folder inside, since later names would be resolved through it.
  act::Error Folder(const std::string& entry, const std::string& path, bool make, mode_t perm) {
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) return Outside(entry);
      // The lstat succeeded and set no errno, so the code is given explicitly.
      if (!S_ISDIR(st.st_mode)) return act::ErrnoError("mkdir " + path, ENOTDIR);
      return {};
    }
    if (errno != ENOENT) return act::ErrnoError("stat " + path, errno);
    if (!make) return act::ErrnoError("open " + path, ENOENT);
    if (mkdir(path.c_str(), perm) != 0) return act::ErrnoError("mkdir " + path, errno);
    return {};
  }

  act::Error WriteFile(archive* a, const std::string& path, mode_t perm) {
    // O_EXCL and O_NOFOLLOW: the file is new, wherever a link might point.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm);
    if (fd < 0) return act::ErrnoError("open " + path, errno);
    std::int64_t written = 0;
    act::Error err = Copy(a, fd, path, &written);
    // Closed even after a failed copy, whose error is kept as the first cause. A failing close
    // counts too, because some file systems report a write error only then.
    if (close(fd) != 0 && !err) err = act::ErrnoError("close " + path, errno);
    if (err) return err;
    std::printf("成功解压 %s ，共写入了 %lld 个字符的数据\n", path.c_str(),
                static_cast<long long>(written));
    return {};
  }

  // Copies the current entry's data in blocks of up to 64 KiB and adds their sizes to both the
  // file's count and the archive's total.
  act::Error Copy(archive* a, int fd, const std::string& path, std::int64_t* written) {
    char buf[64 << 10];
    for (;;) {
      const la_ssize_t n = archive_read_data(a, buf, sizeof buf);
      if (n < 0) {
        return act::Refuse(Refusal::Kind::kInvalid, "'%s'不是有效的zip文件（%s）", name_,
                           Message(a));
      }
      if (n == 0) return {};
      // Counts unpacked bytes as they arrive, not the size stated in the archive, and before
      // writing them. With a limit of 1000, a first block of 5000 bytes is refused and none of it
      // is written.
      total_ += n;
      if (total_ > limits_.bytes) {
        return act::Refuse(Refusal::Kind::kInvalid, "'%s'解压后超过%d字节", name_, limits_.bytes);
      }
      // write may take only part of the block, so the loop goes on from `off`; after an
      // interrupting signal it repeats the same part.
      for (la_ssize_t off = 0; off < n;) {
        const ssize_t w = write(fd, buf + off, static_cast<std::size_t>(n - off));
        if (w < 0) {
          if (errno == EINTR) continue;
          return act::ErrnoError("write " + path, errno);
        }
        off += w;
      }
      *written += n;
    }
  }

  const std::string dir_;
  const std::string name_;
  const UnzipLimits limits_;
  // Neither counter is reset between entries, so many small files reach the limits just as one
  // large file does.
  std::int64_t entries_ = 0;
  std::int64_t total_ = 0;
};

// "/tmp/up/in.zip" gives "in.zip", the name that the messages show instead of the full path.
std::string BaseName(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

act::Error UnZip(const std::string& dir, const std::string& archive_path,
                 const UnzipLimits& limits) {
  const std::string name = BaseName(archive_path);
  // Declared before the reader and therefore destroyed after it, so the descriptor is still open
  // while the reader is freed.
  act::Fd fd(open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return act::Refuse(Refusal::Kind::kNotFound, "文件'%s'不存在", name);
    return act::ErrnoError("open " + archive_path, errno);
  }
  Reader a;
  if (act::Error err = OpenZip(fd.get(), name, &a)) return err;
  // Comes after the archive was opened, so a missing archive leaves no new folder behind.
  if (!dir.empty()) {
    if (act::Error err = MakeDirs(dir, 0755)) return err;
  }
  // An empty `dir` becomes ".", because joining "" with "/" and a name would give a path at the
  // file system's root.
  Extraction x(dir.empty() ? "." : dir, name, limits);
  for (;;) {
    archive_entry* e = nullptr;
    const int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) return {};
    // With ARCHIVE_WARN the entry is still usable, so extraction goes on.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      return act::Refuse(Refusal::Kind::kInvalid, "'%s'不是有效的zip文件（%s）", name,
                         Message(a.get()));
    }
    if (act::Error err = x.Entry(a.get(), e)) return err;
  }
}

act::Error ForEachZipEntry(
    int fd, const std::function<bool(std::string_view name)>& wanted,
    const std::function<act::Error(const std::string& name, const std::string& data)>& fn) {
  Reader a;
  // Rebuilt from its text alone, so the caller gets a plain error here and not the refusal that
  // OpenZip returns.
  if (act::Error err = OpenZip(fd, "archive", &a)) return act::Error(err.Text());
  for (;;) {
    archive_entry* e = nullptr;
    const int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) return {};
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return act::Error(Message(a.get()));
    const char* raw = archive_entry_pathname(e);
    const std::string name = raw != nullptr ? raw : "";
    if (!wanted(name)) continue;  // the next header skips its data
    std::string data;
    char buf[64 << 10];
    la_ssize_t n;
    while ((n = archive_read_data(a.get(), buf, sizeof buf)) > 0) {
      data.append(buf, static_cast<std::size_t>(n));
    }
    // The loop ends on 0 at the end of the entry and on a negative value for a failure. Checking
    // here keeps `fn` from getting content that was cut short.
    if (n < 0) return act::Error(Message(a.get()));
    if (act::Error err = fn(name, data)) return err;
  }
}

}  // namespace line
