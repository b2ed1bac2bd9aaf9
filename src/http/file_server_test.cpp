/*
 * Checks the file handlers end to end: a temporary folder is filled with small files, a router
 * mounts handlers over it, and a test server answers requests whose status, headers and body are
 * compared with the expected ones. The fixture is built anew for each test, so files, links and
 * routes that one test adds do not reach the next. Tests that need more than the common tree add
 * it before their first request. The extension lookup at the end is tested on its own, without a
 * server.
 */
#include "http/file_server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "http/router.h"
#include "http/test_client.h"
#include "testing/temp_dir.h"

namespace http {
namespace {

namespace fs = std::filesystem;

class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The length 10 is needed because the content starts with a NUL, at which a plain C string
    // would end. The literal is split after \x03 since a hex escape takes every hex digit that
    // follows, and "abcdef" consists of them.
    Put("x.bin", std::string("\x00\x01\x02\x03"
                             "abcdef",
                             10));
    // Without an extension the type has to come from the content, which the table expects to be
    // recognised as text.
    Put("notes", "plain words\n");
    Put("page.html", "<p>hi</p>");
    Put("sub/a.txt", "0123456789");
    Put("site/index.html", "<h1>index</h1>");
    Put("a b.txt", "blank");
    fs::create_directories(root_ + "/empty");
    // Two days ago lies between the years 2000 and 2100 used in the If-Modified-Since rows, so one
    // row must give 200 and the other 304.
    fs::last_write_time(root_ + "/sub/a.txt",
                        fs::file_time_type::clock::now() - std::chrono::hours(48));
    router_ = std::make_shared<Router>();
    router_->Handle("/dl/", StripPrefix("/dl/", FileServer(root_)));
    // Whatever follows "/one/", this route answers with the same file, and it passes no root to
    // ServeFile.
    router_->HandleFunc(
        "/one/", [this](ResponseWriter& w, Request& r) { ServeFile(w, r, root_ + "/sub/a.txt"); });
    server_ = std::make_unique<testing::TestServer>(ServerOptions{}, router_);
  }

  // Parent folders are made on demand, so "sub/a.txt" needs no preparation. The stream is a
  // temporary that closes at the end of its statement, which puts the content on disk before any
  // request asks for it.
  void Put(const std::string& name, const std::string& content) {
    fs::path p = fs::path(root_) / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  // Redirects come back as they are, so a test can check a 301 and its Location.
  testing::Reply Call(const std::string& path, std::vector<std::string> headers = {},
                      std::string method = "GET") {
    return testing::Fetch(
        testing::Call{.method = method, .url = server_->Url(path), .headers = std::move(headers)});
  }

  // Order matters here: root_ is initialised from dir_, and members are destroyed in reverse, so
  // the server goes before the router and the folder it serves.
  testing_util::TempDir dir_{"fileserver"};
  const std::string root_ = dir_.path();
  std::shared_ptr<Router> router_;
  std::unique_ptr<testing::TestServer> server_;
};

TEST_F(FileServerTest, ServesFilesFoldersAndErrors) {
  struct Case {
    std::string path;
    std::vector<std::string> headers;
    long status;
    std::string type;  // Content-Type, or "" when not checked
    std::string body;  // expected body, or "" when not checked
    std::string location = "";
  };
  // The range rows use the ten bytes "0123456789", offsets 0 to 9. Both ends count, so 2-4 gives
  // three bytes; -2 means the last two; 3-100 is cut at offset 9 and gives seven; 10- starts just
  // past the end and gives 416.
  const Case cases[] = {
      {"/dl/x.bin",
       {},
       200,
       "application/octet-stream",
       std::string("\x00\x01\x02\x03"
                   "abcdef",
                   10)},
      {"/dl/notes", {}, 200, "text/plain; charset=utf-8", "plain words\n"},
      {"/dl/page.html", {}, 200, "text/html; charset=utf-8", "<p>hi</p>"},
      {"/dl/a%20b.txt", {}, 200, "text/plain; charset=utf-8", "blank"},
      {"/dl/nosuch", {}, 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/dl/sub/a.txt", {"Range: bytes=2-4"}, 206, "", "234"},
      {"/dl/sub/a.txt", {"Range: bytes=7-"}, 206, "", "789"},
      {"/dl/sub/a.txt", {"Range: bytes=-2"}, 206, "", "89"},
      {"/dl/sub/a.txt", {"Range: bytes=3-100"}, 206, "", "3456789"},
      {"/dl/sub/a.txt", {"Range: bytes=10-"}, 416, "", "invalid range: failed to overlap\n"},
      {"/dl/sub/a.txt", {"Range: bytes=0-1,4-5"}, 200, "", "0123456789"},
      {"/dl/sub/a.txt", {"Range: pages=1"}, 416, "", "invalid range\n"},
      {"/dl/sub/a.txt", {"If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT"}, 304, "", ""},
      {"/dl/sub/a.txt",
       {"If-Modified-Since: Fri, 01 Jan 2000 00:00:00 GMT"},
       200,
       "",
       "0123456789"},
      {"/dl/sub", {}, 301, "", "", "sub/"},
      {"/dl/sub/a.txt/", {}, 301, "", "", "../a.txt"},
      {"/dl/site/", {}, 200, "text/html; charset=utf-8", "<h1>index</h1>"},
      {"/dl/site/index.html", {}, 301, "", "", "./"},
      {"/dl/empty/",
       {},
       200,
       "text/html; charset=utf-8",
       "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n</pre>\n"},
      {"/one/", {}, 200, "text/plain; charset=utf-8", "0123456789"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + (c.headers.empty() ? "" : c.headers[0]));
    testing::Reply reply = Call(c.path, c.headers);
    EXPECT_EQ(reply.status, c.status);
    if (!c.type.empty()) {
      EXPECT_EQ(reply.headers.Get("Content-Type"), c.type);
    }
    if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body);
    }
    if (!c.location.empty()) {
      EXPECT_EQ(reply.headers.Get("Location"), c.location);
    }
  }
}

TEST_F(FileServerTest, ListsAFolderWithEscapedNames) {
  testing::Reply reply = Call("/dl/");
  ASSERT_EQ(reply.status, 200);
  // The blank is escaped as %20 in the link but shown plainly in the text. It also sorts before
  // the letters, which puts "a b.txt" first.
  EXPECT_EQ(reply.body,
            "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
            "<a href=\"a%20b.txt\">a b.txt</a>\n<a href=\"empty/\">empty/</a>\n"
            "<a href=\"notes\">notes</a>\n<a href=\"page.html\">page.html</a>\n"
            "<a href=\"site/\">site/</a>\n<a href=\"sub/\">sub/</a>\n"
            "<a href=\"x.bin\">x.bin</a>\n</pre>\n");
}

TEST_F(FileServerTest, AnswersRangeAndDatesOnHead) {
  testing::Reply reply = Call("/dl/sub/a.txt", {}, "HEAD");
  EXPECT_EQ(reply.status, 200);
  // HEAD reports the length a GET would send, although the body stays empty.
  EXPECT_EQ(reply.headers.Get("Content-Length"), "10");
  EXPECT_EQ(reply.headers.Get("Accept-Ranges"), "bytes");
  EXPECT_FALSE(reply.headers.Get("Last-Modified").empty());
  EXPECT_TRUE(reply.body.empty());
}

TEST_F(FileServerTest, NoPathLeavesTheTree) {
  // The router cleans dot segments first (redirect), and an escaped "/.." stays inside.
  for (const char* path : {"/dl/../../etc/passwd", "/dl/%2e%2e/%2e%2e/etc/passwd",
                           "/dl/sub/..%2f..%2f..%2fetc/passwd"}) {
    SCOPED_TRACE(path);
    testing::Reply reply = Call(path);
    // Entries of the system's password file normally include one starting with "root:", so finding
    // that text would mean the file was served.
    EXPECT_EQ(reply.body.find("root:"), std::string::npos);
    EXPECT_NE(reply.status, 200);
  }
}

// A symbolic link inside the tree is served only when it resolves inside the tree: a link to
// the installation secret beside it must not hand it out.
TEST_F(FileServerTest, LinksLeadingOutOfTheTreeAreNotServed) {
  // A second temporary folder beside the served one holds the link targets; both of its files
  // contain the word the loop below searches for.
  testing_util::TempDir outside("fileserver_outside");
  std::ofstream(outside / "tazrin.secret") << "SECRET";
  std::ofstream(outside / "index.html") << "SECRET";
  fs::create_symlink(outside / "tazrin.secret", root_ + "/absolute");
  // A relative link is resolved from the folder that holds it, hence the target is computed from
  // root_.
  fs::create_symlink(fs::relative(outside / "tazrin.secret", root_), root_ + "/relative");
  fs::create_symlink(outside.path(), root_ + "/folder");
  // Here the folder itself is real and only its index leads outside, so checking the folder's path
  // alone would not be enough.
  fs::create_directories(root_ + "/linked-index");
  fs::create_symlink(outside / "index.html", root_ + "/linked-index/index.html");
  fs::create_symlink("notes", root_ + "/inside");
  fs::create_symlink(root_ + "/sub", root_ + "/sub-link");
  // Calls ServeFile directly with a root, so its own link check is tested without FileServer in
  // front. The 6 is the length of "/file/".
  router_->HandleFunc("/file/", [this](ResponseWriter& w, Request& r) {
    ServeFile(w, r, root_ + "/" + r.path.substr(6), root_);
  });

  struct Case {
    std::string path;
    long status;
    std::string body;  // expected body, or "" when not checked
  };
  const Case cases[] = {
      {"/dl/absolute", 404, "404 page not found\n"},
      {"/dl/relative", 404, "404 page not found\n"},
      {"/dl/folder/", 404, "404 page not found\n"},
      {"/dl/folder/tazrin.secret", 404, "404 page not found\n"},
      {"/dl/linked-index/", 404, "404 page not found\n"},
      {"/file/absolute", 404, "404 page not found\n"},
      {"/file/folder/tazrin.secret", 404, "404 page not found\n"},
      // Links that stay inside still work.
      {"/dl/inside", 200, "plain words\n"},
      {"/dl/sub-link/a.txt", 200, "0123456789"},
      {"/file/inside", 200, "plain words\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    testing::Reply reply = Call(c.path);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body.find("SECRET"), std::string::npos);
    if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body);
    }
  }
}

// A NUL ends a name on disk early: "notes%00.html" must not serve "notes" as HTML.
TEST_F(FileServerTest, PathWithNulIsRefused) {
  router_->HandleFunc("/file/", [this](ResponseWriter& w, Request& r) {
    ServeFile(w, r, root_ + "/" + r.path.substr(6), root_);
  });
  // The NUL stands inside a name, at its end and in a folder name. "/one/%00" is refused too,
  // although that handler does not use the request path to choose its file: ServeFile checks the
  // path itself.
  for (const char* path : {"/dl/notes%00.html", "/dl/x.bin%00", "/dl/sub%00/a.txt",
                           "/file/notes%00.html", "/one/%00"}) {
    SCOPED_TRACE(path);
    testing::Reply reply = Call(path);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, "invalid URL path\n");
  }
}

TEST_F(FileServerTest, UnreadableFileIsForbidden) {
  // Permission bits do not stop root from reading, so the 403 could not be provoked.
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  Put("secret", "s");
  chmod((root_ + "/secret").c_str(), 0);
  EXPECT_EQ(Call("/dl/secret").status, 403);
}

// Case is ignored, only the last extension counts ("x.tar.gz" is gzip), and a dot in a folder name
// is no extension. An unknown type is the empty string.
TEST(TypeByExtension, KnownAndUnknownNames) {
  EXPECT_EQ(TypeByExtension("a/B.PNG"), "image/png");
  EXPECT_EQ(TypeByExtension("x.woff2"), "font/woff2");
  EXPECT_EQ(TypeByExtension("x.tar.gz"), "application/gzip");
  EXPECT_EQ(TypeByExtension("Makefile"), "");
  EXPECT_EQ(TypeByExtension("dir.d/file"), "");
}

}  // namespace
}  // namespace http
