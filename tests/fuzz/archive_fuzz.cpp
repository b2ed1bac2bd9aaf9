// Report archives from jigs and the ERP, and the names of their entries. The first byte
// picks the form of the rest: even, the bytes of a zip archive; odd, a list of entries, one
// a line, "<kind><name>\t<content>" (kind "f" file, "d" folder, "l" link whose content is
// its target), made into a zip here, so that names are fuzzed as names. The archive is
// extracted into a folder three levels down a scratch tree, which must then hold nothing
// but that folder and the archive, and no link in the folder may point out of it; then the
// entries are read as a device's report archive.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "line/archive.h"
#include "line/reports.h"
#include "line/zip_testing.h"

namespace {

namespace fs = std::filesystem;

// A scratch tree, removed at exit.
struct ScratchTree {
  fs::path root;

  ScratchTree() {
    char dir[] = "/tmp/archive_fuzz.XXXXXX";
    FUZZ_CHECK(::mkdtemp(dir) != nullptr);
    root = dir;
    fs::create_directories(root / "a/b/c");
    // UnZip reports each file it writes on standard output.
    FUZZ_CHECK(std::freopen("/dev/null", "w", stdout) != nullptr);
  }
  ~ScratchTree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

const fs::path& Scratch() {
  static ScratchTree tree;
  return tree.root;
}

std::string Zip(std::string_view list) {
  std::vector<line::testing::ZipEntry> entries;
  while (!list.empty()) {
    const std::size_t eol = list.find('\n');
    std::string_view entry = list.substr(0, eol);
    list = eol == std::string_view::npos ? std::string_view() : list.substr(eol + 1);
    if (entry.empty()) continue;
    const char kind = entry[0];
    entry.remove_prefix(1);
    const std::size_t tab = entry.find('\t');
    line::testing::ZipEntry z;
    z.name = std::string(entry.substr(0, tab));
    if (tab != std::string_view::npos) z.data = std::string(entry.substr(tab + 1));
    z.type = kind == 'd' ? AE_IFDIR : kind == 'l' ? AE_IFLNK : AE_IFREG;
    entries.push_back(std::move(z));
  }
  return line::testing::MakeZip(entries);
}

void CheckContained(const fs::path& root, const fs::path& out) {
  const fs::path archive = root / "a/b/c/in.zip";
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const fs::path p = it->path();
    if (p == out) {
      it.disable_recursion_pending();
      continue;
    }
    FUZZ_CHECK(p == root / "a" || p == root / "a/b" || p == root / "a/b/c" || p == archive);
  }
  if (!fs::exists(out)) return;
  const fs::path base = fs::canonical(out);
  for (auto it = fs::recursive_directory_iterator(out, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (!it->is_symlink()) continue;
    const fs::path target = fs::weakly_canonical(it->path(), ec);
    if (ec) continue;  // a loop of links points nowhere
    const auto rel = target.lexically_relative(base);
    FUZZ_CHECK(!rel.empty() && *rel.begin() != "..");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string zip = data[0] % 2 == 0 ? std::string(rest) : Zip(rest);

  const fs::path& root = Scratch();
  const fs::path archive = root / "a/b/c/in.zip";
  const fs::path out = root / "a/b/c/out";
  std::ofstream(archive, std::ios::binary | std::ios::trunc) << zip;
  (void)line::UnZip(out, archive, {.bytes = 1 << 20, .entries = 64});
  CheckContained(root, out);
  std::error_code ec;
  fs::remove_all(out, ec);
  FUZZ_CHECK(!ec);

  const int fd = ::memfd_create("archive_fuzz", 0);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(::write(fd, zip.data(), zip.size()) == static_cast<ssize_t>(zip.size()));
  FUZZ_CHECK(::lseek(fd, 0, SEEK_SET) == 0);
  (void)line::ForEachZipEntry(
      fd, [](std::string_view) { return false; },
      [](const std::string&, const std::string&) { return act::Error(); });
  FUZZ_CHECK(::lseek(fd, 0, SEEK_SET) == 0);
  line::reports::Progress progress;
  (void)line::reports::ReadProgress(fd, &progress);
  ::close(fd);

  // Entry names as names: the report name reader on the raw text of each line.
  std::string_view names = rest;
  while (!names.empty()) {
    const std::size_t eol = names.find('\n');
    line::reports::Report r;
    (void)line::reports::ReadReportName(names.substr(0, eol), &r);
    names = eol == std::string_view::npos ? std::string_view() : names.substr(eol + 1);
  }
  return 0;
}
