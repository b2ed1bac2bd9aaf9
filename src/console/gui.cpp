#include "console/gui.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "act/act.h"
#include "act/sleep.h"
#include "http/file_server.h"
#include "http/router.h"
#include "kesh/kesh.h"

namespace console {

namespace {

// A name the tree can hold: relative, no empty, "." or ".." elements.
bool ValidName(std::string_view name) {
  if (name.empty()) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t end = name.find('/', start);
    std::string_view elem = name.substr(start, end == std::string_view::npos ? end : end - start);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

std::string Trim(std::string s) {
  const char* ws = " \t\r\n\v\f";
  s.erase(0, s.find_first_not_of(ws));
  s.erase(s.find_last_not_of(ws) + 1);
  return s;
}

}  // namespace

std::string_view ConsoleType(std::string_view name) {
  std::size_t slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  std::size_t dot = base.rfind('.');
  std::string ext = dot == std::string_view::npos ? "" : std::string(base.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (ext == ".js") return "application/javascript";
  if (ext == ".html") return "text/html";
  if (ext == ".css") return "text/css";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".png") return "image/png";
  return "application/octet-stream";
}

std::shared_ptr<http::Handler> ConsoleHandler(std::span<const EmbeddedFile> files) {
  return http::MakeHandler([files](http::ResponseWriter& w, http::Request& r) {
    std::string_view name = r.path;
    if (name.starts_with("/")) name.remove_prefix(1);
    if (name.empty()) name = "user.html";
    w.Header().Set("Content-Type", std::string(ConsoleType(name)));
    auto it =
        std::lower_bound(files.begin(), files.end(), name,
                         [](const EmbeddedFile& f, std::string_view n) { return f.name < n; });
    if (!ValidName(name) || it == files.end() || it->name != name) {
      return http::PlainError(w, "not found", 404);
    }
    w.Header().Set("Content-Length", std::to_string(it->data.size()));
    w.WriteHeader(200);
    if (r.method != "HEAD") (void)w.Write(it->data);
  });
}

std::string ConsoleVersion(const std::string& folder) {
  const std::string path = folder + "/VERSION";
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return "unknown";
    return act::ErrnoError("open " + path, errno).Text();
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return act::ErrnoError("read " + path, errno).Text();
  return Trim(std::move(text).str());
}

zel::APIPtr DiskConsole(std::string folder) {
  return zel::New("/")->WithHandlers(zel::Handler("*").IsHidden().WithActions(
      {[folder](zel::Args&, http::ResponseWriter& w, http::Request& r) -> zel::ActionResult {
        std::string name = folder + http::CleanPath("/" + r.path);
        struct stat st {};
        if (::stat(name.c_str(), &st) != 0) {
          if (errno != ENOENT && errno != ENOTDIR)
            act::Assert(act::ErrnoError("stat " + name, errno));
          name = folder;
        }
        http::ServeFile(w, r, name);
        return {};
      }}));
}

act::Error CleanStore(const std::string& folder, std::chrono::system_clock::time_point now,
                      std::chrono::seconds max_age, int* removed) {
  *removed = 0;
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return act::ErrnoError("open " + folder, errno);
  const auto limit = std::chrono::system_clock::to_time_t(now) - max_age.count();
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = folder + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (st.st_mtim.tv_sec <= limit && ::unlink(path.c_str()) == 0) ++*removed;
  }
  ::closedir(d);
  return {};
}

void RunStoreCleaner(std::stop_token stop, const std::string& folder, const kesh::Logger& log) {
  do {
    act::Catch([&] {
      int removed = 0;
      act::Assert(
          CleanStore(folder, std::chrono::system_clock::now(), std::chrono::hours(24), &removed));
      if (removed > 0) log("upload store cleaned", "removed", removed, "path", folder);
    });
  } while (act::SleepFor(stop, std::chrono::hours(1)));
}

std::string Mount(http::Router& router, const Deps& deps) {
  router.Handle("/", ConsoleHandler(deps.files));
  if (!deps.upload_store.empty()) {
    router.Handle("/dl/", http::StripPrefix("/dl/", http::FileServer(deps.upload_store)));
  }
  struct stat st {};
  if (::stat(deps.gui_path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "";
  // An operator's console folder takes "/" over from the one in the program.
  zel::Register(DiskConsole(deps.gui_path));
  return ConsoleVersion(deps.gui_path);
}

}  // namespace console
