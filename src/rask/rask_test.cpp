/*
 * Drives the upload handler end to end and checks both its replies and the files it leaves on
 * disk. The common path is Start, which builds a handler and a test server over a temporary
 * folder, then Send, which posts one request and parses the JSON reply into a Got. Start must come
 * before Send, and a second Start acts as a restart, since the queue and store folders outlive the
 * handler. Where HTTP would get in the way, tests call ServeHTTP or Recv directly. The last two
 * tests work as a pair: one runs as a child process that the other kills inside a join.
 */
#include "rask/rask.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "crypto/crypto.h"
#include "http/form.h"
#include "http/recorder.h"
#include "http/test_client.h"
#include "testing/temp_dir.h"

namespace rask {
namespace {

namespace fs = std::filesystem;
using http::testing::Call;
using http::testing::Fetch;
using nlohmann::json;

std::string Md5Hex(std::string_view s) { return crypto::HexEncode(crypto::Md5(s)); }

// A file that cannot be opened reads as "", so comparing with non-empty content also proves that
// the file exists.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The stream is a temporary, closed at the end of its statement, so the data is written out before
// a request can look for it.
void Spit(const std::string& path, std::string_view data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// Every regular file below `root`, relative to it, sorted.
std::vector<std::string> Tree(const std::string& root) {
  // Folders are left out, so an empty work folder does not show here; tests that care about one
  // check it with fs::exists. A missing `root` throws.
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root).string());
  }
  // Directory iteration has no defined order; sorting lets callers compare with a fixed list.
  std::sort(out.begin(), out.end());
  return out;
}

// The upload reply as a client reads it.
struct Got {
  // The HTTP status, as opposed to `code` from the JSON body: a refused upload still has status
  // 200 here and carries its 400 or 413 in `code`.
  long status = 0;
  // Stays 0 when the status is not 200 or the body is empty, so a reply that was never parsed
  // cannot pass for an expected code.
  int code = 0;
  std::string mesg;
  json data;  // null when absent
  std::string body;
};

// Builds a multipart body from (field, filename, content) triples. An empty filename yields a
// plain form field instead of a file part. The boundary must equal the one in the caller's
// Content-Type, which is why the tests here spell out boundary=XyZ, and the content must not
// contain it.
std::string Multipart(const std::vector<std::tuple<std::string, std::string, std::string>>& parts,
                      const std::string& boundary = "XyZ") {
  std::string body;
  for (const auto& [field, filename, content] : parts) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + field + "\"";
    if (!filename.empty()) body += "; filename=\"" + filename + "\"";
    body += "\r\n\r\n" + content + "\r\n";
  }
  return body + "--" + boundary + "--\r\n";
}

// Holds one handler and the server in front of it. Nothing runs until a test calls Start, so each
// test can first adjust the settings from Base.
class RaskTest : public testing_util::TempDirTest {
 protected:
  Settings Base() {
    Settings s{.queue = dir_ / "queue", .store = dir_ / "store", .limit = 1 << 20};
    return s;
  }
  // Replaces a running server and handler. The server goes first because it was given the handler,
  // and the old handler is let go before a new one opens the same folders. Files on disk are not
  // touched, which the resume tests rely on.
  void Start(Settings s) {
    server_.reset();
    handler_.reset();
    // A failed ASSERT leaves Start only, not the calling test; `server_` is then still null.
    ASSERT_FALSE(Handler::New(s, &handler_));
    server_ = std::make_unique<http::testing::TestServer>(http::ServerOptions{}, handler_);
  }
  // Sends one request and waits for its answer. With `type` empty no Content-Type header is added,
  // and together with an empty body this is how the tests make a status request. It only reads
  // `server_`, so several threads may call it as long as none calls Start.
  Got Send(const std::string& query, const std::string& body,
           const std::string& type = "application/octet-stream", std::string method = "POST",
           std::vector<std::string> headers = {}) {
    if (!type.empty()) headers.push_back("Content-Type: " + type);
    http::testing::Reply r = Fetch(Call{
        .method = method, .url = server_->Url("/up?" + query), .headers = headers, .body = body});
    Got g;
    g.status = r.status;
    g.body = r.body;
    if (r.status == 200 && !r.body.empty()) {
      json j = json::parse(r.body);
      g.code = j.at("code").get<int>();
      g.mesg = j.at("mesg").get<std::string>();
      // A reply without `data` leaves the json null, so tables write nullptr for "no data member"
      // and "" for an empty string; the two do not compare equal.
      if (j.contains("data")) g.data = j["data"];
    }
    return g;
  }
  // The folder the chunks of token `t` go to.
  std::string Work(const std::string& t) { return dir_ / ("queue/" + TokenFolder(t)); }

  std::shared_ptr<Handler> handler_;
  // Declared after `handler_` so that it is destroyed first, in the same order as in Start.
  std::unique_ptr<http::testing::TestServer> server_;
};

TEST_F(RaskTest, SpecAnswersSettingsWithoutCorsHeaders) {
  Settings s = Base();
  s.chunk = 1000;
  s.conns = 3;
  s.verify = true;
  Start(s);
  http::testing::Reply r = http::testing::Get(server_->Url("/up?spec"));
  EXPECT_EQ(r.status, 200);
  // Both sides are parsed, so the order of the members does not matter here; ReplyMembersInOrder
  // compares raw text for that.
  EXPECT_EQ(json::parse(r.body),
            json::parse(R"({"check":false,"chunk":1000,"conns":3,"limit":1048576,"verify":true})"));
  // Base leaves `cors` on, so the header is missing because of the kind of request, not because of
  // the settings.
  EXPECT_FALSE(r.headers.Has("Access-Control-Allow-Origin"));

  r = Fetch(Call{.method = "OPTIONS", .url = server_->Url("/up?name=x")});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.headers.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r.headers.Get("Access-Control-Allow-Methods"), "DELETE, POST, GET, OPTIONS");
}

TEST_F(RaskTest, DefaultsLieUnderTmpdir) {
  Settings d = DefaultSettings();
  const char* tmp = std::getenv("TMPDIR");
  // A TMPDIR that is set but empty counts as unset.
  std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  EXPECT_EQ(d.queue, base + "/rask/queue");
  EXPECT_EQ(d.store, base + "/rask");
  EXPECT_EQ(d.limit, 1048576);
  EXPECT_TRUE(d.cors);
  EXPECT_FALSE(d.check || d.verify || d.isolated || d.chunk != 0 || d.conns != 0);

  // A section that sets only some keys: the rest take these defaults, not zero.
  std::shared_ptr<Handler> h;
  // Queue and store are empty and the limit is 0, so all three come from the defaults, while the
  // chunk size of 64 is kept. New really creates these folders, outside the test's own temporary
  // folder.
  ASSERT_FALSE(Handler::New(Settings{.limit = 0, .chunk = 64}, &h));
  EXPECT_EQ(h->settings().queue, d.queue);
  EXPECT_EQ(h->settings().store, d.store);
  EXPECT_EQ(h->settings().limit, 1048576);
  EXPECT_EQ(h->settings().chunk, 64);
  h->Stop();
}

// Steps of one upload of "f.bin" in three chunks by token "tok".
struct Step {
  std::string query;  // beyond t and name; "" content and no body means a status request
  std::string body;
  int code;
  // Expected `data`: the number of the lowest chunk still missing, as a string, or "" once the
  // file is joined.
  json data;
};

TEST_F(RaskTest, ChunkSequences) {
  // The reply names the first gap, not the successor of the chunk just sent: with 1 and 3 of 3
  // present the answer is "2", and a status request repeats it. Argument names are case-sensitive:
  // `MD5=ignored` is not taken for a checksum, or that step would end in a mismatch.
  const struct {
    const char* label;
    std::vector<Step> steps;
  } kCases[] = {
      {"in order",
       {{"cnt=3&idx=1", "aaa", 100, "2"},
        {"cnt=3&idx=2", "bbb", 100, "3"},
        {"cnt=3&idx=3", "cc", 200, ""}}},
      {"out of order, with a status request",
       {{"cnt=3&idx=1", "aaa", 100, "2"},
        {"cnt=3&idx=3", "cc", 100, "2"},
        {"cnt=3", "", 100, "2"},
        {"cnt=3&idx=2", "bbb", 200, ""},
        {"", "", 200, ""}}},
      {"a resent chunk replaces the earlier",
       {{"cnt=3&idx=1", "xxx", 100, "2"},
        {"cnt=3&idx=1", "aaa", 100, "2"},
        {"cnt=3&idx=2&size=3&md5=" + Md5Hex("bbb"), "bbb", 100, "3"},
        {"cnt=3&idx=3&MD5=ignored", "cc", 200, ""}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    Start(Base());
    for (const Step& st : c.steps) {
      SCOPED_TRACE(st.query);
      // An empty body stands for a status request, so this table cannot express a chunk of zero
      // bytes.
      Got g = st.body.empty() ? Send("t=tok&name=f.bin&" + st.query, "", "")
                              : Send("t=tok&name=f.bin&" + st.query, st.body);
      EXPECT_EQ(g.status, 200);
      EXPECT_EQ(g.code, st.code);
      EXPECT_EQ(g.data, st.data);
    }
    EXPECT_EQ(Slurp(dir_ / "store/f.bin"), "aaabbbcc");
    // The work folder itself goes away with its last chunk, not just the chunk files.
    EXPECT_FALSE(fs::exists(Work("tok")));
    // All cases share one name; a stored file left over would answer for the next case.
    fs::remove(dir_ / "store/f.bin");
  }
}

TEST_F(RaskTest, ReplyMembersInOrder) {
  Start(Base());
  // Compares the raw text, since parsing would lose the member order and the closing line feed.
  // The second reply shows that `data` is left out altogether when there is none.
  EXPECT_EQ(Send("t=a&name=f&cnt=2", "x").body,
            "{\"data\":\"2\",\"mesg\":\"awaiting next chunk\",\"code\":100}\n");
  EXPECT_EQ(Send("t=a&name=g&cnt=0", "x").body,
            "{\"mesg\":\"'cnt' must be positive, given '0'\",\"code\":400}\n");
}

TEST_F(RaskTest, Refusals) {
  Settings s = Base();
  // Two different limits apply to a body. 1500 bytes are read whole and then refused by the chunk
  // limit, with the size in the message; 3049 bytes already break off the reading. The latter is a
  // 500 with the reason in `data` for a raw body, but a 413 with the reason in `mesg` for a form.
  s.chunk = 1000;
  s.limit = 2500;
  const std::string big(1500, 'x');
  const struct {
    const char* label;
    bool check;
    std::string query, body, type;
    int code;
    std::string mesg;
    json data;
  } kCases[] = {
      {"no name", false, "t=a", "x", "application/octet-stream", 400, "missing 'name'", nullptr},
      {"cnt abc", false, "t=a&name=f&cnt=abc", "x", "application/octet-stream", 400,
       "not a valid integer",
       json::parse(
           R"({"key":"cnt","val":"abc","err":"strconv.Atoi: parsing \"abc\": invalid syntax"})")},
      {"idx 0", false, "t=a&name=f&idx=0", "x", "application/octet-stream", 400,
       "'idx' must be positive, given '0'", nullptr},
      {"size -1", false, "t=a&name=f&size=-1", "x", "application/octet-stream", 400,
       "'size' must not be negative, given '-1'", nullptr},
      {"check without md5", true, "t=a&name=f", "x", "application/octet-stream", 400,
       "missing 'md5'", nullptr},
      {"size mismatch", false, "t=a&name=f&size=10", "123456789", "application/octet-stream", 400,
       "size mismatch", nullptr},
      {"md5 mismatch", false, "t=a&name=f&md5=ABC", "x", "application/octet-stream", 400,
       "md5 mismatch, given: abc, actual: " + Md5Hex("x"), nullptr},
      {"chunk over its limit", false, "t=a&name=f", big, "application/octet-stream", 400,
       "chunk size 1500 exceeds limit 1000", nullptr},
      {"chunk limit wins over md5", false, "t=a&name=f&md5=00", big, "application/octet-stream",
       400, "chunk size 1500 exceeds limit 1000", nullptr},
      {"raw body over the read limit", false, "t=a&name=f", std::string(3049, 'x'),
       "application/octet-stream", 500, "internal server error", "read limit exceeded"},
      {"form over the read limit", false, "t=a&name=f", "file=" + std::string(3049, 'x'),
       "application/x-www-form-urlencoded", 413, "read limit exceeded", nullptr},
      {"multipart over the read limit", false, "t=a&name=f",
       Multipart({{"file", "f", std::string(3049, 'x')}}), "multipart/form-data; boundary=XyZ", 413,
       "read limit exceeded", nullptr},
      {"two file fields", false, "t=a", Multipart({{"file", "f", "1"}, {"other", "g", "2"}}),
       "multipart/form-data; boundary=XyZ", 400, "invalid multipart form (file header count not 1)",
       nullptr},
      {"file field misnamed", false, "t=a", Multipart({{"upload", "f", "1"}}),
       "multipart/form-data; boundary=XyZ", 400,
       "invalid multipart form (no matching file component)", nullptr},
      {"bad content type", false, "t=a&name=f", "x", "text/", 400,
       "mime: expected token after slash", nullptr},
      {"total over the limit", false, "t=a&name=f&cnt=3&idx=2", std::string(1000, 'y'),
       "application/octet-stream", 413, "file too large", nullptr},
      {"status of an unknown upload", false, "t=a&name=nosuch", "", "", 404, "file not found",
       nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    // `s` is shared by all rows, so `check` is assigned each time and does not carry over.
    s.check = c.check;
    Start(s);
    // Chunks 1 and 3 bring 1000 + 600 = 1600 bytes, within the limit of 2500. The row's own chunk
    // 2 adds 1000 and makes 2600, so the sum over the stored chunks is refused although each chunk
    // is small enough. The label is turned into a string because comparing two char pointers would
    // not compare the text.
    if (std::string(c.label) == "total over the limit") {
      ASSERT_EQ(Send("t=a&name=f&cnt=3&idx=1", std::string(1000, 'x')).code, 100);
      ASSERT_EQ(Send("t=a&name=f&cnt=3&idx=3", std::string(600, 'z')).code, 100);
    }
    Got g = Send(c.query, c.body, c.type);
    EXPECT_EQ(g.status, 200);
    EXPECT_EQ(g.code, c.code);
    EXPECT_EQ(g.mesg, c.mesg);
    EXPECT_EQ(g.data, c.data);
    // A refused chunk leaves no chunk file behind.
    if (c.code != 413 || std::string(c.label) != "total over the limit") {
      // Without `cnt` and `idx` both are 1, hence the name chunk_1_of_1.
      EXPECT_FALSE(fs::exists(Work("a") + "/f.chunk_1_of_1"));
      EXPECT_FALSE(fs::exists(Work("a") + "/f.chunk_1_of_1.tmp"));
    }
    // Chunks accepted in one row must not count towards the next; the following Start creates both
    // folders again.
    fs::remove_all(dir_ / "queue");
    fs::remove_all(dir_ / "store");
  }
}

TEST_F(RaskTest, BodyKinds) {
  Start(Base());
  // A multipart body names the file by its part when `name` is absent; a form field `file`
  // is the chunk of a URL-encoded body.
  Got g = Send("t=a", Multipart({{"file", "dir/m.txt", "multi"}, {"cnt", "", "1"}}),
               "multipart/form-data; boundary=XyZ");
  // The part's filename "dir/m.txt" is cut to its base name, and `cnt` arrives as an ordinary form
  // field.
  EXPECT_EQ(g.code, 200);
  EXPECT_EQ(Slurp(dir_ / "store/m.txt"), "multi");
  g = Send("t=a", "name=u.txt&file=url%20encoded", "application/x-www-form-urlencoded");
  EXPECT_EQ(g.code, 200);
  EXPECT_EQ(Slurp(dir_ / "store/u.txt"), "url encoded");
}

TEST_F(RaskTest, ArgumentSources) {
  Start(Base());
  // The query replaces the form, the form the cookies; `t` counts from the query only.
  Got g = Send("name=q.txt", "name=form.txt&file=1&t=formtoken",
               "application/x-www-form-urlencoded", "POST", {"Cookie: name=cookie.txt; cnt=2"});
  // The 100 proves that the cookie's cnt=2 was used, as neither query nor form gives one; with the
  // default of 1 the file would be complete.
  EXPECT_EQ(g.code, 100);
  EXPECT_EQ(g.data, "2");
  // With no `t` in the query, the token is the MD5 of "host:name", and Work then hashes that token
  // again for the folder name. The name in it is the winning one, q.txt.
  const std::string token = Md5Hex("127.0.0.1:q.txt");
  EXPECT_TRUE(fs::exists(Work(token) + "/q.txt.chunk_1_of_2"));
  EXPECT_FALSE(fs::exists(Work("formtoken")));
}

TEST_F(RaskTest, HostsWithoutTokenUseTheirOwnFolders) {
  Start(Base());
  for (const char* addr : {"192.0.2.1:4000", "192.0.2.2:4000", "[2001:db8::1]:80"}) {
    http::Request r;
    ASSERT_FALSE(http::SetTarget(&r, "/up?name=same.bin&cnt=2"));
    r.method = "POST";
    r.remote_addr = addr;
    r.headers.Set("Content-Type", "application/octet-stream");
    r.body = "part";
    http::testing::Recorder w;
    handler_->ServeHTTP(w, r);
    EXPECT_EQ(json::parse(w.body)["code"], 100) << addr;
  }
  // The port is not part of the token, and an IPv6 host loses its brackets: "[2001:db8::1]:80"
  // gives "2001:db8::1:same.bin".
  EXPECT_TRUE(fs::exists(Work(Md5Hex("192.0.2.1:same.bin"))));
  EXPECT_TRUE(fs::exists(Work(Md5Hex("192.0.2.2:same.bin"))));
  EXPECT_TRUE(fs::exists(Work(Md5Hex("2001:db8::1:same.bin"))));
}

TEST_F(RaskTest, HostileNamesStayInside) {
  Settings s = Base();
  s.isolated = true;
  Start(s);
  const struct {
    std::string name;
    // The name is cut to its last element before it is judged: "../x" is stored as "x", but
    // "dir/.." leaves ".." and is refused. A leading dot is refused too; the store uses such names
    // for the half-written output of a join. The name with a NUL needs its explicit length of 4,
    // or the literal would end at "n".
    std::string stored;  // "" when refused
  } kCases[] = {
      {"../x", "x"},
      {"/etc/passwd", "passwd"},
      {"a/b", "b"},
      {"..", ""},
      {".", ""},
      {"/", ""},
      {"dir/..", ""},
      {".hidden", ""},
      {std::string("n\0ul", 4), ""},
  };
  // The token is as hostile as the names. Only its hash reaches the file system, so the slashes
  // and dots have no effect there.
  const std::string token = "../../../tok/..";
  const std::string own = dir_ / ("store/" + TokenFolder(token));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Got g = Send("t=" + http::QueryEscape(token) + "&name=" + http::QueryEscape(c.name), "data");
    if (c.stored.empty()) {
      EXPECT_EQ(g.code, 400);
      EXPECT_THAT(g.mesg, testing::StartsWith("invalid 'name'"));
    } else {
      EXPECT_EQ(g.code, 200);
      EXPECT_EQ(Slurp(own + "/" + c.stored), "data");
    }
  }
  // Nothing outside the two folders, and no token in any name.
  std::vector<std::string> top;
  for (const auto& e : fs::directory_iterator(dir_.path())) top.push_back(e.path().filename());
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{"queue", "store"}));
  for (const std::string& f : Tree(dir_ / "store")) EXPECT_EQ(f.find("tok"), std::string::npos);
  // SHA-256 gives 32 bytes, two hex digits each.
  EXPECT_EQ(TokenFolder(token).size(), 64u);
}

TEST_F(RaskTest, VerifyMode) {
  Settings s = Base();
  s.verify = true;
  const std::string body = "verified content";
  const struct {
    const char* label;
    std::string md5;  // of the status request; "" sends none
    int code;
    json data;
    // After the wrong MD5 both this and `pending` are false: the joined file is dropped and the
    // client has to upload again.
    bool kept;     // the file under its final name afterwards
    bool pending;  // still waiting for the MD5
  } kCases[] = {
      {"right md5", Md5Hex(body), 200, "", true, false},
      {"right md5 in capitals", crypto::HexEncode(crypto::Md5(body)), 200, "", true, false},
      {"wrong md5", Md5Hex("other"), 400, nullptr, false, false},
      {"no md5", "", 100, "0", false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    Start(s);
    Got g = Send("t=a&name=v.bin&cnt=2&idx=1", body.substr(0, 5));
    EXPECT_EQ(g.code, 100);
    g = Send("t=a&name=v.bin&cnt=2&idx=2", body.substr(5));
    EXPECT_EQ(g.code, 100);
    EXPECT_EQ(g.data, "0");
    // The joined file waits in the store under a chunk-like name. A matching MD5 moves it to its
    // final name; a request without one changes nothing and gets the same 100 "0", which means
    // that no chunk is wanted but the file is not confirmed.
    EXPECT_EQ(Slurp(dir_ / "store/v.bin.chunk_1_of_1"), body);
    g = Send("t=a&name=v.bin" + (c.md5.empty() ? "" : "&md5=" + c.md5), "", "");
    EXPECT_EQ(g.code, c.code);
    EXPECT_EQ(g.data, c.data);
    if (c.code == 400) {
      EXPECT_EQ(g.mesg, "file md5 mismatch");
    }
    EXPECT_EQ(fs::exists(dir_ / "store/v.bin"), c.kept);
    EXPECT_EQ(fs::exists(dir_ / "store/v.bin.chunk_1_of_1"), c.pending);
    if (c.kept) {
      EXPECT_EQ(Slurp(dir_ / "store/v.bin"), body);
    }
    fs::remove_all(dir_ / "store");
    fs::remove_all(dir_ / "queue");
  }

  // A join that fails is told at once, not as 100 "0" followed by a time-out.
  Start(s);
  // The Content-Type makes this an upload of an empty chunk; without it the same empty body would
  // be a status request.
  Got g = Send("t=a&name=e.bin", "", "application/octet-stream");
  EXPECT_EQ(g.code, 400);
  EXPECT_EQ(g.mesg, "empty upload");
}

TEST_F(RaskTest, WholeFileMd5OfAStoredFile) {
  Start(Base());
  // `verify` is off here, so the file is already under its final name; a status request with `md5`
  // still hashes it and compares.
  ASSERT_EQ(Send("t=a&name=w.bin", "whole").code, 200);
  EXPECT_EQ(Send("t=a&name=w.bin&md5=" + Md5Hex("whole"), "", "").code, 200);
  Got g = Send("t=a&name=w.bin&md5=" + Md5Hex("other"), "", "");
  EXPECT_EQ(g.code, 400);
  EXPECT_EQ(g.mesg, "file md5 mismatch");
}

TEST_F(RaskTest, StatusRequestsKeepChunksUntilJoined) {
  Start(Base());
  // Resuming: status requests between chunks never drop what was sent.
  ASSERT_EQ(Send("t=a&name=r.bin&cnt=2&idx=1", "one").code, 100);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Send("t=a&name=r.bin&cnt=2", "", "").data, "2");
  EXPECT_TRUE(fs::exists(Work("a") + "/r.bin.chunk_1_of_2"));
  EXPECT_EQ(Send("t=a&name=r.bin&cnt=2&idx=2", "two").code, 200);
  EXPECT_EQ(Slurp(dir_ / "store/r.bin"), "onetwo");

  // Every chunk present but the file not joined (a merge cut short by a crash, with its half
  // output left behind): the status request joins it.
  Spit(Work("b") + "/s.bin.chunk_1_of_2", "left");
  // These files imitate what a crash leaves: all chunks under the names the handler gives them,
  // plus a partial output in the store.
  Spit(Work("b") + "/s.bin.chunk_2_of_2", "over");
  Spit(dir_ / "store/.s.bin", "lef");
  Got g = Send("t=b&name=s.bin&cnt=2", "", "");
  EXPECT_EQ(g.code, 200);
  // The stale "lef" must be overwritten; appending to it would give "lefleftover".
  EXPECT_EQ(Slurp(dir_ / "store/s.bin"), "leftover");
  EXPECT_FALSE(fs::exists(dir_ / "store/.s.bin"));
  EXPECT_FALSE(fs::exists(Work("b")));
}

TEST_F(RaskTest, ParallelUploadsOfOneName) {
  Start(Base());
  const std::string a(300000, 'a'), b(300000, 'b');
  auto upload = [&](const std::string& token, const std::string& content) {
    std::vector<std::future<Got>> parts;
    for (int i = 0; i < 3; ++i) {
      // `i` is captured by value because the loop changes it while the threads run. `token` and
      // `content` may be references, as all parts are waited for before `upload` returns.
      parts.push_back(std::async(std::launch::async, [&, i] {
        return Send("t=" + token + "&name=p.bin&cnt=3&idx=" + std::to_string(i + 1),
                    content.substr(i * 100000, 100000));
      }));
    }
    int done = 0;
    for (auto& p : parts) done += p.get().code == 200;
    return done;
  };
  auto first = std::async(std::launch::async, upload, "one", a);
  auto second = std::async(std::launch::async, upload, "two", b);
  // Each upload completes (more than one of its chunks may see all present; every such
  // request is answered 200), and the stored file is one of them whole.
  EXPECT_GE(first.get(), 1);
  EXPECT_GE(second.get(), 1);
  std::string stored = Slurp(dir_ / "store/p.bin");
  // The two uploads differ in every byte, so any mixture of their chunks would match neither.
  // Which one ends up stored depends on timing.
  EXPECT_TRUE(stored == a || stored == b);
  EXPECT_EQ(Tree(dir_ / "store"), std::vector<std::string>{"p.bin"});
  EXPECT_EQ(Tree(dir_ / "queue"), std::vector<std::string>{});
}

TEST_F(RaskTest, StopInsideAJoinLeavesChunksToResume) {
  Settings s = Base();
  // Long enough to hold the join after its first chunk until Stop; a Stop that sat out the pause
  // would stall the test.
  s.merge_pause = std::chrono::seconds(30);
  Start(s);
  ASSERT_EQ(Send("t=a&name=k.bin&cnt=2&idx=1", "first").code, 100);
  // Runs in its own thread because the request that completes the set is not answered until the
  // join has ended.
  auto last =
      std::async(std::launch::async, [&] { return Send("t=a&name=k.bin&cnt=2&idx=2", "second"); });
  // Waits up to 200 * 20 ms = 4 s for the partial output, the sign that the join has begun.
  for (int i = 0; i < 200 && !fs::exists(dir_ / "store/.k.bin"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(fs::exists(dir_ / "store/.k.bin"));
  handler_->Stop();
  Got g = last.get();
  EXPECT_EQ(g.code, 500);
  EXPECT_FALSE(fs::exists(dir_ / "store/.k.bin"));
  EXPECT_FALSE(fs::exists(dir_ / "store/k.bin"));
  // A request after the stop is answered, not left waiting.
  EXPECT_EQ(Send("t=a&name=k.bin&cnt=2", "", "").code, 500);

  // Without this reset, the resumed join would wait 30 s after each of its two chunks.
  s.merge_pause = {};
  Start(s);
  EXPECT_EQ(Send("t=a&name=k.bin&cnt=2", "", "").code, 200);
  EXPECT_EQ(Slurp(dir_ / "store/k.bin"), "firstsecond");
}

TEST_F(RaskTest, RateControlAndHook) {
  Settings s = Base();
  s.conns = 1;
  // Keeps the first upload inside its join, and so counted against `conns`, while the requests
  // below are made.
  s.merge_pause = std::chrono::milliseconds(1500);
  Start(s);
  std::vector<std::string> seen;
  // The refusal text contains non-ASCII characters and must reach `mesg` unchanged. A
  // default-constructed Error lets the request in.
  handler_->SetBeforeUpload([&](const std::string& token, const http::Request&) -> act::Error {
    if (token == "bad") return act::Error("HTTP/401 无有效访问令牌");
    return {};
  });
  Got g = Send("t=bad&name=x", "x");
  EXPECT_EQ(g.code, 403);
  EXPECT_EQ(g.mesg, "HTTP/401 无有效访问令牌");

  auto slow = std::async(std::launch::async, [&] { return Send("t=a&name=slow.bin", "x"); });
  for (int i = 0; i < 200 && !fs::exists(dir_ / "store/.slow.bin"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Uploader "a" already has its one request in progress. A 404, as in the later calls, means that
  // a request passed rate control and got as far as looking for the file.
  g = Send("t=a&name=other", "", "");
  EXPECT_EQ(g.code, 429);
  EXPECT_EQ(g.mesg, "rate control: too many requests");
  EXPECT_EQ(Send("t=b&name=other", "", "").code, 404);  // another uploader goes on
  EXPECT_EQ(slow.get().code, 200);
  EXPECT_EQ(Send("t=a&name=other", "", "").code, 404);  // counted out again
}

TEST_F(RaskTest, FailureDropsTheUploadsChunks) {
  Settings s = Base();
  s.chunk = 10;
  Start(s);
  ASSERT_EQ(Send("t=a&name=f&cnt=2&idx=1", "0123456789").code, 100);
  std::vector<std::string> lines;
  handler_->SetLog([&](const std::string& line) { lines.push_back(line); });
  Got g = Send("t=a&name=f&cnt=2&idx=2", std::string(3000, 'x'));
  EXPECT_EQ(g.code, 500);
  EXPECT_EQ(g.data, "read limit exceeded");
  // The failing second chunk takes the accepted first one with it, so this upload has to start
  // over.
  EXPECT_FALSE(fs::exists(Work("a")));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "upload of 'f' failed: read limit exceeded");

  // A join that fails: no file under the final name, the chunks dropped, the failure logged.
  fs::create_directories(dir_ / "store/.j.bin");
  ASSERT_EQ(Send("t=a&name=j.bin&cnt=2&idx=1", "1").code, 100);
  g = Send("t=a&name=j.bin&cnt=2&idx=2", "2");
  EXPECT_EQ(g.code, 500);
  EXPECT_EQ(g.mesg, "internal server error");
  // A folder stands where the join wants to write its output .j.bin, so opening it fails; the
  // system's message is passed on in `data`.
  EXPECT_THAT(g.data.get<std::string>(), testing::HasSubstr("Is a directory"));
  EXPECT_FALSE(fs::exists(dir_ / "store/j.bin"));
  EXPECT_FALSE(fs::exists(Work("a")));
  EXPECT_EQ(lines.size(), 2u);
}

// A power cut or kill -9 inside a join: the joined file never appears short under its name,
// and the next status request joins it again from the chunks that stayed.
constexpr std::int64_t kKillChunks = 20;
// 20 chunks of 10,485,760 bytes, large enough that the parent can watch the output grow from chunk
// to chunk.
constexpr std::size_t kKillChunkSize = 10 << 20;  // 200 MiB in all

// The same index gives the same bytes in both processes, so the child can make the last chunk
// without being handed it. The content differs between chunks, so a swapped or missing one changes
// the MD5 of the whole.
std::string KillChunk(std::int64_t i) {
  std::string data(kKillChunkSize, '\0');
  // The product wraps modulo 2^32 by design. An xorshift state of 0 would stay 0 for ever; the
  // seeds for chunks 1 to 20 are all non-zero.
  std::uint32_t x = static_cast<std::uint32_t>(i) * 2654435761u + 1;
  for (char& c : data) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  return data;
}

// Used by parent and child alike, so both work on the same folders. The limit of 300 MiB leaves
// room for the 200 MiB file.
Settings KillSettings(const std::string& dir) {
  return Settings{.queue = dir + "/upload/queue", .store = dir + "/upload", .limit = 300 << 20};
}

// With `data` null this is a status request. Otherwise `chunk` is only a view into the string,
// which must outlive the call to Recv.
Upload KillUpload(std::int64_t idx, const std::string* data) {
  Upload up;
  up.token = "jig";
  up.name = "big.bin";
  up.cnt = kKillChunks;
  up.idx = idx;
  if (data != nullptr) up.chunk = *data;
  return up;
}

// Runs in the child process only: sends the last chunk to a handler whose join pauses after
// every chunk, so that the parent's kill lands inside the join.
TEST(RaskKillChild, SendLastChunk) {
  // In an ordinary run of the test binary the variable is unset and the test skips itself.
  const char* dir = std::getenv("RASK_KILL_DIR");
  if (dir == nullptr) GTEST_SKIP() << "the child of RaskTest.KillInsideAJoinThenResume";
  Settings s = KillSettings(dir);
  s.merge_pause = std::chrono::milliseconds(300);
  std::shared_ptr<Handler> h;
  ASSERT_FALSE(Handler::New(s, &h));
  const std::string last = KillChunk(kKillChunks);
  // Returns only once the join has ended, about 20 * 300 ms = 6 s in pauses alone, so getting past
  // this line means the kill came too late.
  h->Recv(KillUpload(kKillChunks, &last));
  ADD_FAILURE() << "the join ended before the kill";
}

TEST_F(RaskTest, KillInsideAJoinThenResume) {
  crypto::Md5Stream want;
  {
    std::shared_ptr<Handler> h;
    ASSERT_FALSE(Handler::New(KillSettings(dir_.path()), &h));
    for (std::int64_t i = 1; i <= kKillChunks; ++i) {
      const std::string data = KillChunk(i);
      want.Update(data);
      // The last chunk is hashed but not sent: sending it would start the join in this process.
      // The enclosing block then destroys the handler, so the parent no longer works on the
      // folders when the child opens them.
      if (i < kKillChunks) {
        ASSERT_EQ(h->Recv(KillUpload(i, &data)).code, 100);
      }
    }
  }
  const std::string env = "RASK_KILL_DIR=" + dir_.path();
  // This is the child's whole environment; nothing is inherited. The strings and arrays are built
  // before the fork so that the child has nothing left to do but exec.
  char* envp[] = {const_cast<char*>(env.c_str()), nullptr};
  char filter[] = "--gtest_filter=RaskKillChild.SendLastChunk";
  // Resolved after the fork, this link still names the same test binary.
  char self[] = "/proc/self/exe";
  char* argv[] = {self, filter, nullptr};
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execve(self, argv, envp);
    ::_exit(127);
  }
  const std::string out = dir_ / "upload/.big.bin";
  const std::string joined = dir_ / "upload/big.bin";
  bool inside = false;
  for (int i = 0; i < 1200 && !inside; ++i) {  // at most 2 minutes
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(out, ec);
    // For a missing file file_size returns the largest possible value, which would pass the size
    // test, hence the check of `ec`. More than three chunks, 31,457,280 bytes, means that the join
    // is at work on the fourth and still has about 5 s of pauses ahead, far more than the 100 ms
    // between two looks.
    inside = !ec && size > 3 * kKillChunkSize;
    ASSERT_FALSE(fs::exists(joined));
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(inside) << "the child never got inside the join";
  // Death by signal rather than a normal exit shows that the child had not finished by itself.
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_FALSE(fs::exists(joined));

  std::shared_ptr<Handler> h;
  ASSERT_FALSE(Handler::New(KillSettings(dir_.path()), &h));
  // A status request alone joins the file from the chunks on disk, without waiting for a resent
  // one. Recv reports a joined file as "0", where the HTTP reply has `data` "".
  EXPECT_EQ(h->Recv(KillUpload(1, nullptr)), (Result{200, "0"}));
  EXPECT_FALSE(fs::exists(out));
  std::string have;
  {
    std::ifstream in(joined, std::ios::binary);
    crypto::Md5Stream md5;
    std::string buf(1 << 20, '\0');
    // The last read may fail and still deliver bytes, which gcount() reveals; testing the stream
    // alone would drop such a tail. Reading in 1 MiB pieces avoids holding 200 MiB in memory.
    while (in.read(buf.data(), buf.size()) || in.gcount() > 0) {
      md5.Update(std::string_view(buf.data(), in.gcount()));
    }
    have = md5.Final();
  }
  EXPECT_EQ(crypto::HexEncode(have), crypto::HexEncode(want.Final()));
  EXPECT_EQ(fs::file_size(joined), kKillChunks * kKillChunkSize);
}

}  // namespace
}  // namespace rask
