// Chunked, resumable uploads: each chunk is received into the uploader's work folder, the
// client is told which chunk to send next, and one merge task joins a complete set into the
// store folder. Optional checks: an MD5 per chunk, a size per chunk, a total size limit, a
// limit on concurrent requests per uploader, and a verify mode that keeps the joined file
// aside until the client confirms its whole-file MD5.
//
// No uploader token ever appears in a file or folder name: work folders (and, with
// `isolated`, store sub-folders) are named by the lower-case hex SHA-256 of the token, so a
// listing of the store does not reveal anyone's access token.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "act/error.h"
#include "http/response.h"

namespace rask {

struct Settings {
  std::string queue;             // root of the work folders
  std::string store;             // folder of completed files
  std::int64_t limit = 1 << 20;  // largest complete file, bytes
  std::int64_t chunk = 0;        // largest chunk, bytes; 0 for no limit
  int conns = 0;                 // concurrent requests per uploader; 0 for no rate control
  bool cors = true;              // CORS headers and OPTIONS answers
  bool isolated = false;         // completed files in a sub-folder per uploader
  bool check = false;            // every request must carry `md5`
  bool verify = false;           // joined files wait for the client's whole-file MD5

  // For tests only: the merge task waits this long after each chunk it appended, so that a
  // test can interrupt a join in the middle.
  std::chrono::milliseconds merge_pause{0};
};

// The settings used when none are given: queue $TMPDIR/rask/queue, store $TMPDIR/rask
// ("/tmp" when TMPDIR is unset), limit 1 MiB, CORS on, everything else off. Given settings
// with an empty queue or store, or a limit of 0, take those values from here.
Settings DefaultSettings();

// The outcome of receiving one request: a code in the sense of HTTP status codes and its
// text (the next chunk's number for 100, "0" once the file is joined, else a message).
struct Result {
  int code = 0;
  std::string text;
  bool operator==(const Result&) const = default;
};

// What one request asks for, its arguments already checked.
struct Upload {
  std::string token;  // the uploader; never empty here
  std::string name;   // a single path element
  std::int64_t cnt = 1;
  std::int64_t idx = 1;
  std::int64_t size = 0;
  std::string md5;                        // lower-case hex, or empty
  std::optional<std::string_view> chunk;  // absent in a status request
  act::Error chunk_error;                 // the chunk could not be read whole
};

// Writes one line of the upload log; the text carries no line feed.
using LogFunc = std::function<void(const std::string& line)>;
// The check before an upload: an error refuses the request (answered 403 with its text).
using BeforeUpload =
    std::function<act::Error(const std::string& token, const http::Request& request)>;

class Handler : public http::Handler {
 public:
  // Creates the queue and store folders (with parents), starts the merge task and, with
  // `conns` > 0, the rate-control janitor. Errors are those of the folders.
  static act::Error New(std::optional<Settings> settings, std::shared_ptr<Handler>* out);
  ~Handler() override;  // Stop()s
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Hooks; set them before the handler serves. The default log writes to standard output;
  // the default check lets every request in.
  void SetLog(LogFunc log);
  void SetBeforeUpload(BeforeUpload check);

  const Settings& settings() const;

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override;

  // Stores a chunk or answers a status request; the whole upload logic without HTTP. Safe
  // for concurrent use.
  Result Recv(const Upload& up);

  // Stops the merge task and the janitor and waits for them. A join in progress is
  // abandoned: its partial output is deleted and its chunks stay, so the next status
  // request joins the file again. Requests arriving later are answered 500. Safe to call
  // more than once; never from the merge task.
  void Stop();

 private:
  Handler();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The lower-case hex SHA-256 of `token`: the name of its work and store folders.
std::string TokenFolder(std::string_view token);

// The last "/"-separated element of `name` (trailing "/" ignored), as a path's base name.
std::string BaseName(std::string_view name);

}  // namespace rask
