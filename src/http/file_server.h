// Standard file serving from a folder on disk: index files, directory listings, byte ranges
// and modification times, the way browsers and download tools expect them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/mime.h"  // the types ServeFile sends
#include "http/response.h"

namespace http {

// Serves the file or folder `name` (a path on disk) as the answer to `r`:
//  - a folder: requests whose path lacks the final "/" are redirected (301) to it; the
//    folder's "index.html" is served when present, else a listing of its entries
//    (folders with a final "/"), sorted by name;
//  - a request whose path ends in "/index.html" is redirected to the folder ("./");
//  - a file: Content-Type from the extension (else "application/octet-stream", or
//    "text/plain; charset=utf-8" for text), Last-Modified, Accept-Ranges, If-Modified-Since
//    (304), and one byte range "bytes=a-b" / "a-" / "-n" (206; 416 when unsatisfiable;
//    several ranges are answered whole);
//  - a missing file: 404 "404 page not found"; no permission: 403 "403 Forbidden"; any
//    other failure: 500 "500 Internal Server Error";
//  - a request path with ".." elements or a NUL: 400 "invalid URL path";
//  - with `root`: a file or folder (or a folder's index) whose resolved path, symbolic links
//    followed, does not lie inside the resolved `root` answers 404 "404 page not found".
void ServeFile(ResponseWriter& w, const Request& r, const std::string& name,
               const std::string& root = "");

// Whether a file or folder on disk (root + cleaned request path) is kept from clients.
using Hidden = std::function<bool(const std::string& name)>;

// A handler serving the tree under `root` by the cleaned request path (no path leaves it,
// and a symbolic link leading out of it answers 404 "404 page not found"; a path holding a
// NUL answers 400 "invalid URL path"). Names for which `hidden` is true are neither listed
// nor served (404 "404 page not found").
std::shared_ptr<Handler> FileServer(std::string root, Hidden hidden = {});

// A handler that removes `prefix` from the request path and hands the rest to `next`; a
// path without the prefix gets 404 "404 page not found".
std::shared_ptr<Handler> StripPrefix(std::string prefix, std::shared_ptr<Handler> next);

}  // namespace http
