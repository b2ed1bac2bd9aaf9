/*
 * Serves the console's pages, either from files built into the program or from a folder on disk,
 * and puts the upload and download routes beside them. Mount ties these together on one router,
 * with the built-in tree first and a folder on disk taking over last. RunStoreCleaner stands
 * apart: it blocks the thread that calls it and deletes old files from a store through CleanStore.
 * The callbacks given to the uploader keep plain pointers to the logger and the identity settings,
 * which must therefore outlive it.
 */
#include "console/gui.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "act/act.h"
#include "act/sleep.h"
#include "act/strings.h"
#include "http/file_server.h"
#include "http/form.h"
#include "http/mime.h"
#include "http/router.h"
#include "ident/haux.h"
#include "kesh/kesh.h"
#include "rask/rask.h"
#include "zel/reply.h"

namespace console {

namespace {

// A name the tree can hold: relative, no empty, "." or ".." elements.
bool ValidName(std::string_view name) {
  if (name.empty()) return false;
  std::size_t start = 0;
  while (true) {
    // Walks the elements between slashes: "css/a.css" passes as "css" and "a.css", while "css/",
    // "/css" and "a//b" each yield an empty element and fail.
    std::size_t end = name.find('/', start);
    std::string_view elem = name.substr(start, end == std::string_view::npos ? end : end - start);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

}  // namespace

std::string_view ConsoleType(std::string_view name) { return http::ConsoleTypeByExtension(name); }

// `files` must be sorted by name, as the lookup is a binary search. The handler keeps the span,
// not the bytes, so the files must live as long as it does.
std::shared_ptr<http::Handler> ConsoleHandler(std::span<const EmbeddedFile> files) {
  return http::MakeHandler([files](http::ResponseWriter& w, http::Request& r) {
    std::string_view name = r.path;
    if (name.starts_with("/")) name.remove_prefix(1);
    if (name.empty()) name = "user.html";
    w.Header().Set("Content-Type", std::string(ConsoleType(name)));
    auto it =
        std::lower_bound(files.begin(), files.end(), name,
                         [](const EmbeddedFile& f, std::string_view n) { return f.name < n; });
    // lower_bound gives the first name not less than the one asked for, which may be a different
    // file; hence the comparison.
    if (!ValidName(name) || it == files.end() || it->name != name) {
      return http::PlainError(w, "not found", 404);
    }
    w.Header().Set("Content-Length", std::to_string(it->data.size()));
    w.WriteHeader(200);
    // A HEAD request gets the same status and length as a GET, without the body.
    if (r.method != "HEAD") (void)w.Write(it->data);
  });
}

// A failed read other than a missing file returns the error's text in place of the version, so
// callers get something to show in either case.
std::string ConsoleVersion(const std::string& folder) {
  const std::string path = folder + "/VERSION";
  std::string text;
  if (act::Error err = act::ReadFile(path, &text)) {
    if (act::IsNotExist(err)) return "unknown";
    return err.Text();
  }
  return std::string(act::Trim(text));
}

zel::APIPtr DiskConsole(std::string folder) {
  return zel::New("/")->WithHandlers(zel::Handler("*").IsHidden().WithActions(
      {[folder](zel::Args&, http::ResponseWriter& w, http::Request& r) -> zel::ActionResult {
        // The folder itself is its console page "user.html", as "/" is in the built-in tree;
        // a folder without one is served as a folder (its index.html, else a listing).
        auto root = [&folder] {
          // Looked up per request, so a user.html added to or removed from the folder counts
          // without a restart.
          const std::string page = folder + "/user.html";
          struct stat st {};
          return ::stat(page.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? page : folder;
        };
        const std::string clean = http::CleanPath("/" + r.path);
        std::string name = clean == "/" ? root() : folder + clean;
        struct stat st {};
        if (::stat(name.c_str(), &st) != 0) {
          // A missing name, or one below a regular file such as "/user.html/x" (ENOTDIR), falls
          // back to the console page. Other failures, such as a denied permission, are raised.
          if (errno != ENOENT && errno != ENOTDIR)
            act::Assert(act::ErrnoError("stat " + name, errno));
          name = root();
        }
        // Nothing outside the folder, even through a symbolic link in it.
        http::ServeFile(w, r, name, folder);
        return {};
      }}));
}

act::Error CleanStore(const std::string& folder, std::chrono::system_clock::time_point now,
                      std::chrono::seconds max_age, int* removed) {
  *removed = 0;
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return act::ErrnoError("open " + folder, errno);
  // The limit itself counts as too old: with now at 100000 and an age of 86400 it is 13600, so a
  // file of 13600 goes and one of 13601 stays.
  const auto limit = std::chrono::system_clock::to_time_t(now) - max_age.count();
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = folder + "/" + name;
    struct stat st {};
    // lstat judges a symbolic link by its own age, and unlink then removes the link, not its
    // target. Subfolders are skipped, not entered.
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    // A file that cannot be removed is left out of the count and met again on the next pass.
    if (st.st_mtim.tv_sec <= limit && ::unlink(path.c_str()) == 0) ++*removed;
  }
  ::closedir(d);
  return {};
}

void RunStoreCleaner(std::stop_token stop, const std::string& folder, const kesh::Logger& log) {
  do {
    // Catches per pass, so a folder that cannot be opened costs one pass and not the loop. The
    // first pass runs at once, before any sleep.
    act::Catch([&] {
      int removed = 0;
      act::Assert(
          CleanStore(folder, std::chrono::system_clock::now(), std::chrono::hours(24), &removed));
      if (removed > 0) log("upload store cleaned", "removed", removed, "path", folder);
    });
  } while (act::SleepFor(stop, std::chrono::hours(1)));
}

act::Error InstallUploader(http::Router& router, std::string_view path,
                           std::shared_ptr<rask::Handler> uploader) {
  // Both checks come before the router is touched, so an error leaves no route behind. An empty
  // path fails the second one.
  if (!uploader) return act::Error("uploader not initialized");
  if (!path.starts_with("/")) return act::Error("end point must start with '/'");
  router.Handle(path, std::move(uploader));
  return {};
}

act::Error CheckUploadToken(const ident::Deps& deps, std::string_view t) {
  ident::User user;
  // A result that tests false means the token passed. Whatever the checker objected to, the caller
  // sees the same 401 text.
  if (!ident::checkToken(deps, t, ident::Role(), &user)) return {};
  return act::Error(zel::Reply(401).WithHelp("无有效访问令牌").Error());
}

namespace {

std::string Canonical(const std::string& path) {
  std::error_code ec;
  // Resolves links in the part of the path that exists, so the path need not exist in full; on an
  // error it is used as given.
  std::filesystem::path p = std::filesystem::weakly_canonical(path, ec);
  return ec ? path : p.string();
}

// Whether `path` (canonical) is `folder` or lies inside it.
bool Within(std::string_view path, std::string_view folder) {
  // The slash test keeps "/s/queue2" out of "/s/queue". An empty folder contains nothing; without
  // that check it would be a prefix of every path.
  return !folder.empty() && path.starts_with(folder) &&
         (path.size() == folder.size() || path[folder.size()] == '/');
}

}  // namespace

std::shared_ptr<http::Handler> Downloads(std::string store, std::string queue) {
  // The work folder holds the chunks of every uploader, and dot-files are joins in progress.
  std::shared_ptr<http::Handler> files =
      http::FileServer(store, [store, queue = Canonical(queue)](const std::string& name) {
        // Looks for dot-names below the store only: in a store "/srv/.data" the file
        // "/srv/.data/a.bin" gives "/a.bin" and does not match, while ".a" does. The min keeps
        // substr from throwing on a name shorter than the store.
        const std::string rel = name.substr(std::min(store.size(), name.size()));
        return rel.find("/.") != std::string::npos || Within(Canonical(name), queue);
      });
  return http::MakeHandler([files](http::ResponseWriter& w, http::Request& r) {
    // Uploaded files come from the console's own origin, where the console keeps its token:
    // an uploaded page or image must not run as the console, nor be sniffed into one.
    w.Header().Set("Content-Security-Policy", "sandbox");
    w.Header().Set("X-Content-Type-Options", "nosniff");
    files->ServeHTTP(w, r);
  });
}

std::string Mount(http::Router& router, const Deps& deps) {
  router.Handle("/", ConsoleHandler(deps.files));
  if (deps.uploader) {
    // The callbacks copy the pointers, not the reference `deps`, which may be gone when an upload
    // arrives.
    const kesh::Logger* log = deps.log;
    deps.uploader->SetLog([log](const std::string& line) {
      if (log != nullptr) (*log)(line);
    });
    const ident::Deps* ident = deps.ident;
    deps.uploader->SetBeforeUpload([ident](const std::string& t, const http::Request&) {
      // Without identity settings no token can be checked, so uploads are refused.
      if (ident == nullptr) return act::Error("HTTP/401 无有效访问令牌");
      return CheckUploadToken(*ident, t);
    });
    act::Assert(InstallUploader(router, "/api/upload", deps.uploader));
  }
  if (!deps.upload_store.empty()) {
    router.Handle("/dl/",
                  http::StripPrefix("/dl/", Downloads(deps.upload_store, deps.upload_queue)));
  }
  struct stat st {};
  // An empty result tells the caller that the built-in console stays in use; this also covers an
  // unset `gui_path`.
  if (::stat(deps.gui_path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "";
  // An operator's console folder takes "/" over from the one in the program.
  zel::Register(DiskConsole(deps.gui_path));
  return ConsoleVersion(deps.gui_path);
}

}  // namespace console
