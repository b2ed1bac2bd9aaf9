// The upload request's arguments: the input is a query line, a Content-Type line, a Cookie
// line and the body, which the upload handler reads as it reads a real request (multipart,
// octet-stream or URL-encoded). The check before an upload refuses every request after the
// arguments were read, so nothing is written: what is fuzzed is the reading, and a request
// either is refused for its arguments or reaches that check with a name that stays a plain
// file of its folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "http/form.h"
#include "http/recorder.h"
#include "http/request.h"
#include "rask/rask.h"

namespace {

std::string_view Line(std::string_view* rest) {
  const std::size_t eol = rest->find('\n');
  const std::string_view line = rest->substr(0, eol);
  *rest = eol == std::string_view::npos ? std::string_view() : rest->substr(eol + 1);
  return line;
}

// The handler over a scratch folder, removed at exit.
struct Scratch {
  std::string dir;
  std::shared_ptr<rask::Handler> handler;

  Scratch() {
    char tmpl[] = "/tmp/upload_args_fuzz.XXXXXX";
    FUZZ_CHECK(::mkdtemp(tmpl) != nullptr);
    dir = tmpl;
    rask::Settings s;
    s.queue = dir + "/queue";
    s.store = dir + "/store";
    s.chunk = 1 << 16;
    FUZZ_CHECK(!rask::Handler::New(s, &handler));
    handler->SetLog([](const std::string&) {});
    handler->SetBeforeUpload(
        [](const std::string&, const http::Request&) { return act::Error("arguments read"); });
  }
  ~Scratch() {
    handler.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

rask::Handler& Upload() {
  static Scratch scratch;
  return *scratch.handler;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view query = Line(&rest);
  const std::string_view content_type = Line(&rest);
  const std::string_view cookie = Line(&rest);

  http::Request r;
  if (http::SetTarget(&r, "/api/upload?" + std::string(query))) return 0;
  r.method = "POST";
  r.remote_addr = "127.0.0.1:40000";
  if (!content_type.empty()) r.headers.Add("Content-Type", std::string(content_type));
  if (!cookie.empty()) r.headers.Add("Cookie", std::string(cookie));
  r.cookies = http::ParseCookies(r.headers);
  r.body = std::string(rest);

  http::testing::Recorder w;
  Upload().ServeHTTP(w, r);
  FUZZ_CHECK(w.code == 200);
  if (r.query.contains("spec")) return 0;
  // The check refuses with 403; anything else is a refusal of the arguments (400, 413), or a
  // multipart body that does not read, which the handler answers 500.
  const nlohmann::json reply = nlohmann::json::parse(w.body, nullptr, false);
  FUZZ_CHECK(reply.is_object() && reply.contains("code"));
  const int code = reply["code"].get<int>();
  if (code == 500) {
    http::MultipartForm form;
    // 8 KiB: the handler's own bound on form values.
    FUZZ_CHECK(http::ParseMultipart(content_type, r.body, 8192, &form));
  } else {
    FUZZ_CHECK(code == 400 || code == 403 || code == 413);
  }

  const std::string base = rask::BaseName(std::string(query));
  FUZZ_CHECK(base.size() <= query.size());
  return 0;
}
