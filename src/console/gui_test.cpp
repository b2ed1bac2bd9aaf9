/*
 * Checks the console from the outside: most tests mount handlers on a router, start a test server
 * over it and compare the status, headers and body of the replies, while a few call a function or
 * a handler directly. Two fixtures carry the shared state. One gives a scratch folder with
 * back-dated files for the clean-up and the version lookup; the other mounts the whole console
 * over a user store, so that real access tokens can be issued, spent on uploads and followed into
 * "/dl/". Refusals are tested by their exact text, which also tells which handler answered.
 */
#include "console/gui.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "http/recorder.h"
#include "http/request.h"
#include "http/router.h"
#include "http/test_client.h"
#include "ident/haux.h"
#include "ident/user_testing.h"
#include "kesh/kesh.h"
#include "rask/rask.h"
#include "testing/temp_dir.h"

namespace console {
namespace {

namespace fs = std::filesystem;

// The tree in the program is matched by whole file names, so the rows cover the "/" alias, a
// method other than GET, types by extension and names that are no file.
TEST(ConsoleHandler, ServesTheEmbeddedTree) {
  auto router = std::make_shared<http::Router>();
  router->Handle("/", ConsoleHandler(ConsoleFiles()));
  // A longer route beside "/". The "/api/nosuch" row shows that a path close to it still ends in
  // the console's own 404.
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
  // "/css" and "/css/" are only prefixes of names in the tree, not names themselves, so they get
  // no listing but the 404. "photo.JPEG" proves that the extension is matched without regard to
  // case, and the woff2 row that a font goes out as plain bytes.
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
  // Calling the handler with a recorder shows what it writes itself, with no server in between
  // that could drop a HEAD body for it.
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
    // "var a=1;" is 8 bytes and the newline makes 9. HEAD must announce the same length although
    // its body stays empty.
    EXPECT_EQ(w.headers.Get("Content-Length"), "9");
    EXPECT_EQ(w.body, method == "GET" ? "var a=1;\n" : "");
  }
}

// An operator's console folder in place of the built-in tree: "/" is its console page, and
// nothing outside the folder is served, not even through a link inside it.
TEST(DiskConsole, ServesTheFolderAndNothingOutsideIt) {
  testing_util::TempDir folder("disk_console");
  testing_util::TempDir outside("disk_console_outside");
  std::ofstream(folder / "user.html") << "<html>disk</html>";
  fs::create_directories(folder / "css");
  std::ofstream(folder / "css/a.css") << "a{}";
  std::ofstream(outside / "tazrin.secret") << "SECRET";
  // Two ways out of the folder: a link that is itself a file, and a link to a folder with the file
  // below it. The second catches a check that looks only at the last part of the path.
  fs::create_symlink(outside / "tazrin.secret", folder / "secret.html");
  fs::create_symlink(outside.path(), folder / "linked");
  auto router = std::make_shared<http::Router>();
  router->Handle("/", DiskConsole(folder.path()));
  http::testing::TestServer server(http::ServerOptions{}, router);

  struct Case {
    std::string path;
    long status;
    std::string body;
  };
  // A path that does not exist falls back to the console page with 200, but a link leading out
  // must not take that fallback and answers 404. "%00" decodes to a zero byte, at which a C file
  // call would cut the name down to "/user.html", so the whole path is refused with 400.
  const Case cases[] = {
      {"/", 200, "<html>disk</html>"},
      {"/user.html", 200, "<html>disk</html>"},
      {"/css/a.css", 200, "a{}"},
      {"/no/such/page", 200, "<html>disk</html>"},
      {"/secret.html", 404, "404 page not found\n"},
      {"/linked/tazrin.secret", 404, "404 page not found\n"},
      {"/user.html%00.txt", 400, "invalid URL path\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    http::testing::Reply reply = http::testing::Get(server.Url(c.path));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
  }

  // A folder without user.html is served as a folder: its index.html.
  fs::remove(folder / "user.html");
  // The server from above is still running, so this also shows that the start page is chosen for
  // each request and not once when the folder is mounted.
  std::ofstream(folder / "index.html") << "<p>index</p>";
  EXPECT_EQ(http::testing::Get(server.Url("/")).body, "<p>index</p>");
}

// A scratch folder for each test, with files whose age can be set.
class StoreFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so it needs a writable array and not a literal.
    // The result points into that array and is copied to `dir_` before the array goes away.
    char tmpl[] = "/tmp/gui.XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Writes a one-byte file that looks `age` old. Missing parent folders are made, so a name such
  // as "queue/old-chunk" also creates the folder.
  void Put(const std::string& name, std::chrono::hours age) {
    fs::path p = fs::path(dir_) / name;
    fs::create_directories(p.parent_path());
    // The temporary stream is closed at the end of this statement. The time must be set after
    // that, since a later flush would make the file look new again.
    std::ofstream(p) << "x";
    fs::last_write_time(p, fs::file_time_type::clock::now() - age);
  }
  std::string dir_;
};

// With a limit of 24 hours, the file of 23 hours stays and the one of 25 goes. The chunk of 48
// hours stays because it lies in a sub-folder, which the clean-up does not enter.
TEST_F(StoreFolder, CleanUpDeletesOnlyFilesADayOld) {
  Put("fresh.bin", std::chrono::hours(23));
  Put("old.bin", std::chrono::hours(25));
  Put("queue/old-chunk", std::chrono::hours(48));
  // The folder is back-dated last, because putting a file into it renews its own time. It is then
  // old enough to go, and only being a folder saves it.
  fs::last_write_time(fs::path(dir_) / "queue",
                      fs::file_time_type::clock::now() - std::chrono::hours(48));
  // Starts at a value no clean-up can return, so the check below proves that the count was
  // written.
  int removed = -1;
  ASSERT_FALSE(
      CleanStore(dir_, std::chrono::system_clock::now(), std::chrono::hours(24), &removed));
  EXPECT_EQ(removed, 1);
  EXPECT_TRUE(fs::exists(dir_ + "/fresh.bin"));
  EXPECT_FALSE(fs::exists(dir_ + "/old.bin"));
  EXPECT_TRUE(fs::exists(dir_ + "/queue/old-chunk"));
  // A folder that cannot be read is an error and not a clean-up that removed nothing.
  EXPECT_TRUE(CleanStore(dir_ + "/missing", std::chrono::system_clock::now(),
                         std::chrono::hours(24), &removed));
}

// Three states of the VERSION file: absent, readable with blanks around the text, and present but
// unreadable.
TEST_F(StoreFolder, ConsoleVersionOfAFolder) {
  EXPECT_EQ(ConsoleVersion(dir_), "unknown");
  std::ofstream(dir_ + "/VERSION") << "  1.2.3\n";
  EXPECT_EQ(ConsoleVersion(dir_), "1.2.3");
  fs::remove(dir_ + "/VERSION");
  // A folder named VERSION exists but cannot be read as a file. The answer must then be the error
  // text, so that it differs from the "unknown" of a missing file.
  fs::create_directory(dir_ + "/VERSION");
  EXPECT_NE(ConsoleVersion(dir_), "unknown");
}

// The upload service as the program mounts it: an access token on every upload, the store
// served under "/dl/" without the work folder or joins in progress.
class UploadMount : public ident::testing::UserStoreTest {
 protected:
  void SetUp() override {
    // The base fixture goes first: the mount below takes the address of `deps_`, and the tests
    // issue their tokens from it.
    UserStoreTest::SetUp();
    // The work folder lies inside the store on purpose. Only then could "/dl/" reach it, which is
    // what the hiding tests need.
    rask::Settings s{.queue = tmp_ / "upload/queue", .store = tmp_ / "upload"};
    ASSERT_FALSE(rask::Handler::New(s, &uploader_));
    router_ = std::make_shared<http::Router>();
    // The empty `gui_path` keeps the built-in tree. `deps_` and `log_` are passed by address, so
    // both have to live longer than the router.
    Mount(*router_, Deps{.files = ConsoleFiles(),
                         .gui_path = "",
                         .upload_store = s.store,
                         .upload_queue = s.queue,
                         .uploader = uploader_,
                         .ident = &deps_,
                         .log = &log_});
    server_ = std::make_unique<http::testing::TestServer>(http::ServerOptions{}, router_);
  }
  // Posts `body` as the raw file content. Name, chunk count and token all travel in `query`, which
  // is appended as it stands and must already be fit for a URL.
  http::testing::Reply Upload(const std::string& query, const std::string& body) {
    return http::testing::Fetch(
        http::testing::Call{.method = "POST",
                            .url = server_->Url("/api/upload?" + query),
                            .headers = {"Content-Type: application/octet-stream"},
                            .body = body});
  }

  // Members are destroyed in reverse order, so the server goes first and the router, the uploader,
  // the log and the folder follow. Another order could leave the server with a log or a folder
  // that is gone.
  testing_util::TempDir tmp_{"upload_mount"};
  kesh::Logger log_;
  std::shared_ptr<rask::Handler> uploader_;
  std::shared_ptr<http::Router> router_;
  std::unique_ptr<http::testing::TestServer> server_;
};

// Refusals are told in the JSON body: the HTTP status is 200 in every row, and `code` and `mesg`
// carry the outcome.
TEST_F(UploadMount, UploadsNeedAValidToken) {
  ident::User u = Put("13800000001");
  const std::string good = ident::IssueToken(deps_, u, ident::WallClock::now()).token;
  // Issued as if two hours ago, so the token is genuine in form and user but past its lifetime. It
  // must get the same text as nonsense or no token.
  const std::string expired =
      ident::IssueToken(deps_, u, ident::WallClock::now() - std::chrono::hours(2)).token;
  const struct {
    const char* label;
    std::string query;
    int code;
    std::string mesg;
  } kCases[] = {
      {"no token", "name=a.bin", 403, "HTTP/401 无有效访问令牌"},
      {"bad token", "name=a.bin&t=nonsense", 403, "HTTP/401 无有效访问令牌"},
      {"expired token", "name=a.bin&t=" + expired, 403, "HTTP/401 无有效访问令牌"},
      {"valid token", "name=a.bin&t=" + good, 200, "file uploaded successfully"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    http::testing::Reply r = Upload(c.query, "content");
    // Asserted and not just expected, since parsing a body that is no JSON would throw and hide
    // the real status.
    ASSERT_EQ(r.status, 200);
    nlohmann::json j = nlohmann::json::parse(r.body);
    EXPECT_EQ(j["code"], c.code);
    EXPECT_EQ(j["mesg"], c.mesg);
  }
  // Only the last row was accepted, and its file is now served under its own name without any
  // token.
  EXPECT_EQ(http::testing::Get(server_->Url("/dl/a.bin")).body, "content");
}

TEST_F(UploadMount, DownloadsHideTheQueueAndJoinsInProgress) {
  ident::User u = Put("13800000001");
  const std::string t = ident::IssueToken(deps_, u, ident::WallClock::now()).token;
  // A chunk waiting in the queue, a join in progress, a finished file.
  ASSERT_EQ(nlohmann::json::parse(Upload("name=big.bin&cnt=2&t=" + t, "1").body)["code"], 100);
  // A name beginning with "." stands for a file still being joined, written here by hand because a
  // real join is over too soon to be observed.
  std::ofstream(tmp_ / "upload/.big.bin") << "half";
  std::ofstream(tmp_ / "upload/x.bin") << "x";

  // The listing must show the finished file, or the two absences checked after it would also hold
  // for an empty page.
  http::testing::Reply list = http::testing::Get(server_->Url("/dl/"));
  EXPECT_EQ(list.status, 200);
  EXPECT_NE(list.body.find("x.bin"), std::string::npos);
  EXPECT_EQ(list.body.find("queue"), std::string::npos);
  EXPECT_EQ(list.body.find(".big.bin"), std::string::npos);

  // The name of the sub-folder that the uploader's chunks lie in. It is derived from the token, so
  // it must not appear in a reply either.
  const std::string folder = rask::TokenFolder(t);
  // The queue is tried with and without the final slash, one and two levels down, and through
  // "..", which only a check on the cleaned path catches.
  for (const std::string& path : std::vector<std::string>{
           "/dl/queue/", "/dl/queue", "/dl/queue/" + folder + "/", "/dl/.big.bin",
           "/dl/queue/" + folder + "/big.bin.chunk_1_of_2", "/dl/x/../queue/"}) {
    SCOPED_TRACE(path);
    http::testing::Reply r = http::testing::Get(server_->Url(path));
    // Only success is ruled out, so the refusal may take another form than 404. The body is
    // searched as well, because an error text could still name the folder.
    EXPECT_NE(r.status, 200);
    EXPECT_EQ(r.body.find(folder), std::string::npos);
  }
  // No token in any name under the store.
  for (const auto& e : fs::recursive_directory_iterator(tmp_.path())) {
    EXPECT_EQ(e.path().string().find(t), std::string::npos);
  }
}

// Uploaded files share the console's origin: whatever they hold, they never run as the
// console, and only files inside the store are served, by their whole name.
TEST_F(UploadMount, DownloadsAreSandboxedAndStayInTheStore) {
  testing_util::TempDir outside("downloads_outside");
  std::ofstream(outside / "tazrin.secret") << "SECRET";
  std::ofstream(tmp_ / "upload/page.html") << "<script>steal()</script>";
  std::ofstream(tmp_ / "upload/y.bin") << "bytes";
  // The same two ways out as for the disk console, a link to a file and a link to a folder, now
  // placed in the store.
  fs::create_symlink(outside / "tazrin.secret", tmp_ / "upload/secret");
  fs::create_symlink(outside.path(), tmp_ / "upload/linked");

  struct Case {
    std::string path;
    long status;
    std::string body;  // "" when not checked
  };
  // The page with a script is served unchanged: what restrains it is the headers checked below,
  // not a filter on the content.
  const Case cases[] = {
      {"/dl/page.html", 200, "<script>steal()</script>"},
      {"/dl/", 200, ""},
      {"/dl/nosuch", 404, "404 page not found\n"},
      {"/dl/secret", 404, "404 page not found\n"},
      {"/dl/linked/tazrin.secret", 404, "404 page not found\n"},
      {"/dl/y.bin%00.html", 400, "invalid URL path\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    http::testing::Reply r = http::testing::Get(server_->Url(c.path));
    EXPECT_EQ(r.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
    EXPECT_EQ(r.body.find("SECRET"), std::string::npos);
    // Checked for every row, the 404 and 400 answers included, so the headers have to be set
    // before it is known how the request ends.
    EXPECT_EQ(r.headers.Get("Content-Security-Policy"), "sandbox");
    EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), "nosniff");
    // Get would not reveal a repeated header, so the values are counted: setting it at two places
    // must still give one.
    EXPECT_EQ(r.headers.Values("X-Content-Type-Options").size(), 1u);
  }
}

TEST_F(UploadMount, FailuresGoToTheServiceLog) {
  testing_util::TempDir logs("upload_logs");
  // Logging is directed to a folder of this test, so that the text written for the failed upload
  // can be read back.
  ASSERT_FALSE(kesh::InitLogging(kesh::LogConfig{.Path = logs.path()}));
  ident::User u = Put("13800000001");
  const std::string t = ident::IssueToken(deps_, u, ident::WallClock::now()).token;
  // The uploader's work folder cannot be made: a file holds its name.
  std::ofstream(tmp_ / ("upload/queue/" + rask::TokenFolder(t))) << "in the way";
  // The token is valid, so the request passes the check and fails later, when the work folder is
  // made. That gives code 500 and not 403.
  nlohmann::json j = nlohmann::json::parse(Upload("name=a.bin&t=" + t, "x").body);
  EXPECT_EQ(j["code"], 500);
  kesh::SetHandler(nullptr);  // flushes and closes the files
  // All files below the log folder are joined into one text, so the test does not depend on how
  // the log names or splits them. This must follow the line above, or buffered lines could be
  // missing.
  std::string all;
  for (const auto& e : fs::recursive_directory_iterator(logs.path())) {
    std::ifstream in(e.path());
    all += std::string(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_NE(all.find("upload of 'a.bin' failed: mkdir"), std::string::npos) << all;
  // The failure concerns a path made from the token, yet the token itself must not reach the log.
  EXPECT_EQ(all.find(t), std::string::npos);
}

// Each refusal is provoked alone: a missing uploader with a good path, then a good uploader with a
// bad path. The last call joins the two good halves and must succeed.
TEST(InstallUploader, RefusesWhatCannotBeMounted) {
  http::Router router;
  std::shared_ptr<rask::Handler> h;
  testing_util::TempDir dir("install_uploader");
  ASSERT_FALSE(rask::Handler::New(rask::Settings{.queue = dir / "q", .store = dir / "s"}, &h));
  EXPECT_EQ(InstallUploader(router, "/api/upload", nullptr).Text(), "uploader not initialized");
  EXPECT_EQ(InstallUploader(router, "api/upload", h).Text(), "end point must start with '/'");
  EXPECT_FALSE(InstallUploader(router, "/api/upload", h));
}

}  // namespace
}  // namespace console
