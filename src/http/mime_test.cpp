/*
 * Runs each file name through both lookups, so that a change to the shared table or to either
 * fallback shows up.
 */
#include "http/mime.h"

#include <gtest/gtest.h>

namespace http {
namespace {

// One table, two forms: the file server's full types and the console's short ones.
TEST(Mime, FileServerAndConsoleForms) {
  // The rows after the images hold the edge cases: "a.htm" and ".woff2" are known to the file
  // server but not to the console, "x.tar.gz" goes by its last extension, and a dot in a directory
  // name is ignored.
  static constexpr struct {
    std::string_view name, type, console;
  } kCases[] = {
      {"user.html", "text/html; charset=utf-8", "text/html"},
      {"css/common.CSS", "text/css; charset=utf-8", "text/css"},
      {"js/app.js", "text/javascript; charset=utf-8", "application/javascript"},
      {"img/a.JPEG", "image/jpeg", "image/jpeg"},
      {"img/a.jpg", "image/jpeg", "image/jpeg"},
      {"img/a.png", "image/png", "image/png"},
      {"css/font/fonts/bootstrap-icons.woff2", "font/woff2", "application/octet-stream"},
      {"a.htm", "text/html; charset=utf-8", "application/octet-stream"},
      {"x.tar.gz", "application/gzip", "application/octet-stream"},
      {"Makefile", "", "application/octet-stream"},
      {"dir.d/file", "", "application/octet-stream"},
      {"", "", "application/octet-stream"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TypeByExtension(c.name), c.type);
    EXPECT_EQ(ConsoleTypeByExtension(c.name), c.console);
  }
}

}  // namespace
}  // namespace http
