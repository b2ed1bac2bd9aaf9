#include "console/gui.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "http/recorder.h"
#include "http/request.h"
#include "http/router.h"
#include "http/test_client.h"

namespace console {
namespace {

namespace fs = std::filesystem;

TEST(ConsoleHandler, ServesTheEmbeddedTree) {
  auto router = std::make_shared<http::Router>();
  router->Handle("/", ConsoleHandler(ConsoleFiles()));
  router->HandleFunc("/api/version",
                     [](http::ResponseWriter& w, http::Request&) { (void)w.Write("v"); });
  http::testing::TestServer server(http::ServerOptions{}, router);
  struct Case {
    std::string method;
    std::string path;
    long status;
    std::string type;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/", 200, "text/html", "<html>user</html>\n"},
      {"POST", "/user.html", 200, "text/html", "<html>user</html>\n"},
      {"GET", "/css/common.css", 200, "text/css", "body{}\n"},
      {"GET", "/css/font/fonts/bootstrap-icons.woff2", 200, "application/octet-stream", "wOF2fake"},
      {"GET", "/js/app.js", 200, "application/javascript", "var a=1;\n"},
      {"GET", "/img/logo.png", 200, "image/png", "\x89PNG\r\n\x1a\nfake"},
      {"GET", "/img/photo.JPEG", 200, "image/jpeg",
       "\xff\xd8\xff\xe0"
       "fake"},
      {"GET", "/nosuch.html", 404, "text/plain; charset=utf-8", "not found\n"},
      {"GET", "/api/nosuch", 404, "text/plain; charset=utf-8", "not found\n"},
      {"GET", "/css", 404, "text/plain; charset=utf-8", "not found\n"},
      {"GET", "/css/", 404, "text/plain; charset=utf-8", "not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    http::testing::Reply reply =
        http::testing::Fetch(http::testing::Call{.method = c.method, .url = server.Url(c.path)});
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.headers.Get("Content-Type"), c.type);
    EXPECT_EQ(reply.body, c.body);
  }
}

// The handler alone, without a connection: HEAD gets the headers of GET and no body.
TEST(ConsoleHandler, AnswersHeadWithoutABody) {
  std::shared_ptr<http::Handler> h = ConsoleHandler(ConsoleFiles());
  for (const std::string method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    http::Request r;
    r.method = method;
    r.path = "/js/app.js";
    http::testing::Recorder w;
    h->ServeHTTP(w, r);
    EXPECT_EQ(w.code, 200);
    EXPECT_EQ(w.headers.Get("Content-Type"), "application/javascript");
    EXPECT_EQ(w.headers.Get("Content-Length"), "9");
    EXPECT_EQ(w.body, method == "GET" ? "var a=1;\n" : "");
  }
}

class StoreFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/gui.XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Put(const std::string& name, std::chrono::hours age) {
    fs::path p = fs::path(dir_) / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
    fs::last_write_time(p, fs::file_time_type::clock::now() - age);
  }
  std::string dir_;
};

TEST_F(StoreFolder, CleanUpDeletesOnlyFilesADayOld) {
  Put("fresh.bin", std::chrono::hours(23));
  Put("old.bin", std::chrono::hours(25));
  Put("queue/old-chunk", std::chrono::hours(48));
  fs::last_write_time(fs::path(dir_) / "queue",
                      fs::file_time_type::clock::now() - std::chrono::hours(48));
  int removed = -1;
  ASSERT_FALSE(
      CleanStore(dir_, std::chrono::system_clock::now(), std::chrono::hours(24), &removed));
  EXPECT_EQ(removed, 1);
  EXPECT_TRUE(fs::exists(dir_ + "/fresh.bin"));
  EXPECT_FALSE(fs::exists(dir_ + "/old.bin"));
  EXPECT_TRUE(fs::exists(dir_ + "/queue/old-chunk"));
  EXPECT_TRUE(CleanStore(dir_ + "/missing", std::chrono::system_clock::now(),
                         std::chrono::hours(24), &removed));
}

TEST_F(StoreFolder, ConsoleVersionOfAFolder) {
  EXPECT_EQ(ConsoleVersion(dir_), "unknown");
  std::ofstream(dir_ + "/VERSION") << "  1.2.3\n";
  EXPECT_EQ(ConsoleVersion(dir_), "1.2.3");
  fs::remove(dir_ + "/VERSION");
  fs::create_directory(dir_ + "/VERSION");
  EXPECT_NE(ConsoleVersion(dir_), "unknown");
}

}  // namespace
}  // namespace console
