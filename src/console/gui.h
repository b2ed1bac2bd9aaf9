// The web console's files: the tree carried in the program, served at "/", or a console
// folder on disk that an operator puts in its place; downloads of uploaded files and the
// upload store's clean-up.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "console/embedded.h"
#include "http/response.h"
#include "zel/api.h"

namespace kesh {
class Logger;
}
namespace http {
class Router;
}
namespace ident {
struct Deps;
}
namespace rask {
class Handler;
}

namespace console {

// What the console serves, given by the program.
struct Deps {
  std::span<const EmbeddedFile> files;  // the tree carried in the program
  std::string gui_path;      // a console folder on disk that takes "/" over when it is one
  std::string upload_store;  // served under "/dl/"; none when empty
  // The uploads' work folder: never listed or served under "/dl/", even when it lies in the
  // store (its sub-folders are named after the uploaders' tokens).
  std::string upload_queue;
  // The upload service, mounted at "/api/upload" when set. Every upload needs an access
  // token `t` in the query, checked against `ident`; the service's log lines go to `log`.
  // Both must then be set and outlive the router.
  std::shared_ptr<rask::Handler> uploader;
  const ident::Deps* ident = nullptr;
  const kesh::Logger* log = nullptr;
};

// Mounts the console at "/" on `router` (the built-in tree; a console folder on disk instead
// when `gui_path` is one, as an endpoint of the process-wide registry), the upload service at
// "/api/upload" and the downloads of uploaded files at "/dl/". Returns the console folder's
// version, "" for the built-in tree. Raises act::Failure when the uploader cannot be mounted.
std::string Mount(http::Router& router, const Deps& deps);

// The console's Content-Type for a file name by its extension.
std::string_view ConsoleType(std::string_view name);

// Serves `files` by the request path without its leading "/" ("/" is "user.html"); a name
// that is not in the tree answers 404 "not found". Any method is answered the same way.
std::shared_ptr<http::Handler> ConsoleHandler(std::span<const EmbeddedFile> files);

// The console version of a folder: the trimmed content of its VERSION file, "unknown"
// without one, or the error text when it cannot be read.
std::string ConsoleVersion(const std::string& folder);

// The endpoint serving a console folder on disk at "/" for every method, hidden from the
// catalogue: the cleaned request path joined to the folder, or the folder itself for "/" and
// when that does not exist. The folder itself is its "user.html" when it has one (as in the
// built-in tree), else the folder (its index.html or a listing). Only what lies inside the
// folder is served (a symbolic link leading out of it answers 404).
zel::APIPtr DiskConsole(std::string folder);

// Mounts `uploader` at `path` (a subtree when it ends in "/"). Errors: "uploader not
// initialized" without one, "end point must start with '/'".
act::Error InstallUploader(http::Router& router, std::string_view path,
                           std::shared_ptr<rask::Handler> uploader);

// The check in front of every upload: none for a token `t` that identifies a user, else the
// error "HTTP/401 无有效访问令牌", which the upload service answers 403 with its text.
act::Error CheckUploadToken(const ident::Deps& deps, std::string_view t);

// Serves the upload store `store` by the request path (without "/dl/"); folder listings and
// files leave out the work folder `queue` and every name beginning with "." (joins in
// progress), which answer 404, and links leading out of the store. Every answer carries
// "Content-Security-Policy: sandbox" and "X-Content-Type-Options: nosniff", so an uploaded
// page never runs with the console's origin.
std::shared_ptr<http::Handler> Downloads(std::string store, std::string queue);

// One clean-up of the upload store: deletes the entries directly inside `folder` that are
// not folders and were last modified `max_age` or more before `now`. Returns how many went;
// an error when the folder cannot be read.
act::Error CleanStore(const std::string& folder, std::chrono::system_clock::time_point now,
                      std::chrono::seconds max_age, int* removed);

// The background task over the upload store `folder`: uploaded files are kept for a day,
// folders (the work queue) are left alone; a clean-up an hour, the first at once, until
// `stop`. What was removed is logged to `log`.
void RunStoreCleaner(std::stop_token stop, const std::string& folder, const kesh::Logger& log);

}  // namespace console
