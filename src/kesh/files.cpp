/*
 * Turns paths into absolute form and creates folders, with MakeDirs climbing through Parent until
 * it meets an existing folder and creating the missing ones on the way back.
 */
#include "kesh/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace kesh::detail {

act::Error Absolute(std::string_view path, std::string* out) {
  std::string p(path.empty() ? "." : path);
  if (p[0] != '/') {
    char buf[4096];
    if (getcwd(buf, sizeof buf) == nullptr) return act::ErrnoError("getcwd", errno);
    p = std::string(buf) + "/" + p;
  }
  // Works on the text alone: "link/.." is dropped even where "link" is a symbolic link leading
  // elsewhere.
  std::string norm = std::filesystem::path(p).lexically_normal().string();
  while (norm.size() > 1 && norm.back() == '/') norm.pop_back();
  *out = std::move(norm);
  return {};
}

act::Error MakeDirs(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return act::ErrnoError("mkdir " + dir, ENOTDIR);
  }
  if (dir != "/" && !dir.empty()) {
    std::string parent = Parent(dir);
    if (parent != dir) {
      if (act::Error err = MakeDirs(parent)) return err;
    }
  }
  // EEXIST is accepted because another process may create the folder between the stat above and
  // this call.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return act::ErrnoError("mkdir " + dir, errno);
  }
  return {};
}

std::string Parent(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace kesh::detail
