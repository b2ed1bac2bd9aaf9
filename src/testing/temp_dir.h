// A temporary folder for tests, removed with everything in it, and a test fixture that gives
// every case a fresh one.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace testing_util {

// A new folder made by mkdtemp under $TMPDIR (or /tmp), private to its owner (mode 0700). The
// destructor removes it with everything in it, also what a test made unwritable.
class TempDir {
 public:
  // `prefix` starts the folder's name so that a leftover tells who made it; `parent` replaces
  // $TMPDIR when given. Throws std::runtime_error when the folder cannot be made.
  explicit TempDir(std::string_view prefix = "tazrin_test", std::string_view parent = {}) {
    std::string tmpl(parent);
    if (tmpl.empty()) {
      const char* env = ::getenv("TMPDIR");
      tmpl = env != nullptr && *env != '\0' ? env : "/tmp";
    }
    tmpl += "/" + std::string(prefix) + ".XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      throw std::runtime_error("mkdtemp " + tmpl + ": " + std::strerror(errno));
    }
    path_ = tmpl;
  }
  ~TempDir() {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (fs::remove_all(path_, ec) != static_cast<std::uintmax_t>(-1)) return;
    // A folder without write or search permission keeps its content: open them all up.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(path_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
      }
    }
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` inside the folder.
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

  // The names in the folder (not in its subfolders), sorted.
  std::vector<std::string> List() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path_)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::string path_;
};

// A test whose every case gets a fresh temporary folder `dir_`.
class TempDirTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

}  // namespace testing_util
