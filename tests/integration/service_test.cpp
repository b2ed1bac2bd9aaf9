// The real tazrin binary against the real ERP simulator: start-up and its failures, the
// listener (HTTP and HTTPS), the console, downloads, CORS, and the clean stop.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "service_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing_support;

// Fixes the command line's exit codes: 0 for -version, 2 for an unknown flag, 1 for a missing
// configuration.
TEST(CommandLine, VersionUsageAndMissingConfiguration) {
  testing_support::Run version = RunToEnd({TAZRIN_BINARY, "-version"});
  EXPECT_EQ(version.code, 0);
  // regex_match covers the whole output, final newline included: "V12.3fa9\n" and
  // "V12.3fa9/main\n" both fit, a second line does not.
  EXPECT_TRUE(std::regex_match(version.out, std::regex("V\\d+\\.[0-9a-f]+(/\\S+)?\n")))
      << version.out;

  testing_support::Run unknown = RunToEnd({TAZRIN_BINARY, "-nosuch"});
  EXPECT_EQ(unknown.code, 2);
  EXPECT_EQ(unknown.out, "");
  EXPECT_TRUE(unknown.err.starts_with("flag provided but not defined: -nosuch\nUsage of "))
      << unknown.err;
  EXPECT_NE(unknown.err.find("  -conf string\n    \tconfiguration file\n"), std::string::npos);

  // Without -conf the path is empty, hence the empty quotes in the message.
  testing_support::Run none = RunToEnd({TAZRIN_BINARY});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "ERROR: configuration '' not found\n");
}

// Runs the binary to its end once for each broken configuration and checks exit code 1 and what
// standard error says. No service is up in this test; the fixture has merely prepared the folder
// and conf_.
TEST_F(ServiceTest, StartFailuresTellWhatIsWrong) {
  struct Case {
    std::string name;
    // Laid over the fixture's conf_. An empty value removes the key, since WriteConf leaves such
    // keys out.
    std::map<std::string, std::string> change;
    std::string first_line;  // of standard error; "*" = any non-empty line
    bool exact = true;       // standard error is that line alone
  };
  const std::string conf = dir_ + "/svc.yaml";
  // A port that was just found free, so the connection to the "erp down" address should be
  // refused.
  const std::string closed = "http://127.0.0.1:" + std::to_string(FreePort());
  // Some rows also show the order of the checks. "no frs" removes both addresses and the message
  // names frs_addr, so that one is looked at first. "no ccs" has an upper-case HTTP scheme, which
  // is accepted, as the complaint moves on to ccs_addr. A missing station file and a missing
  // database folder are both reported as the configuration not being found.
  const Case cases[] = {
      {"no frs", {{"frs_addr", ""}, {"ccs_addr", ""}}, "loadConfig: missing 'frs_addr'"},
      {"ftp frs", {{"frs_addr", "ftp://host"}}, "loadConfig: FRS必须是HTTP(S) URL格式"},
      {"bad frs", {{"frs_addr", "'http://h:port'"}}, "loadConfig: FRS必须是HTTP(S) URL格式"},
      {"no ccs", {{"frs_addr", "HTTP://host"}, {"ccs_addr", ""}}, "loadConfig: missing 'ccs_addr'"},
      {"bad ccs", {{"ccs_addr", "'mailto:x@y'"}}, "loadConfig: CCS必须是HTTP(S) URL格式"},
      {"erp addr", {{"erp", "{addr: /}"}}, "ERP地址未配置", false},
      {"erp down", {{"erp", "{addr: '" + closed + "', api_key: tazrin-dev}"}}, "*", false},
      {"erp refuses",
       {{"erp", "{addr: '" + sim_->Url() + "', api_key: wrong, api_secret: eA, totp_secret: AA}"}},
       "*",
       false},
      {"no station file",
       {{"station_cfg", "nosuch.yaml"}},
       "ERROR: configuration '" + conf + "' not found"},
      {"database folder missing",
       {{"database", "no/such/folder/data.db"}},
       "ERROR: configuration '" + conf + "' not found"},
      {"yaml syntax", {{"port", "[1"}}, "*", false},
      {"bad secret file", {{"secret_file", "stations.yaml"}}, "*", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // conf_ is put back as soon as the file is written, so changes of one row do not leak into the
    // next.
    auto saved = conf_;
    for (const auto& [k, v] : c.change) conf_[k] = v;
    WriteConf();
    conf_ = saved;
    testing_support::Run run = RunToEnd({TAZRIN_BINARY, "-conf", conf});
    EXPECT_EQ(run.code, 1) << run.err;
    // Three levels of strictness: "*" wants some text, exact wants that line and nothing else, and
    // the remaining rows compare the first line and allow more below it.
    if (c.first_line == "*") {
      EXPECT_FALSE(FirstLine(run.err).empty()) << run.err;
    } else if (c.exact) {
      EXPECT_EQ(run.err, c.first_line + "\n");
    } else {
      EXPECT_EQ(FirstLine(run.err), c.first_line) << run.err;
    }
    if (!c.exact) {
      // The error is followed by the stack lines of where it was raised.
      EXPECT_NE(run.err.find("\n  ("), std::string::npos) << run.err;
    }
  }
  // An empty station file holds no document.
  std::ofstream(dir_ + "/stations.yaml").close();
  testing_support::Run run = RunToEnd({TAZRIN_BINARY, "-conf", WriteConf()});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(FirstLine(run.err), "EOF");
}

// The first process holds data.db, so the second waits for it, gives up with a timeout and exits
// with 1.
TEST_F(ServiceTest, ASecondProcessOnTheSameDatabaseStopsAfterAboutOneSecond) {
  const std::string conf = WriteConf();
  std::unique_ptr<Child> first = Start(conf);
  // The second process gets a port of its own, which leaves the database as the one thing they
  // compete for. Its separate file name keeps the first configuration as it was.
  conf_["http_port"] = std::to_string(FreePort());
  const std::string second_conf = WriteConf("second.yaml");
  auto started = std::chrono::steady_clock::now();
  testing_support::Run second = RunToEnd({TAZRIN_BINARY, "-conf", second_conf});
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(second.code, 1);
  EXPECT_TRUE(FirstLine(second.err).starts_with("timeout")) << second.err;
  // The bound lies a little under one second to leave room for timer inaccuracy.
  EXPECT_GE(took, 900ms);
  // The first process must be unharmed by the attempt and still stop cleanly.
  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(30s), 0);
}

TEST_F(ServiceTest, APortInUseEndsTheProcess) {
  // The simulator is listening on this port, so it is certain to be taken.
  conf_["http_port"] = std::to_string(sim_->port());
  testing_support::Run run = RunToEnd({TAZRIN_BINARY, "-conf", WriteConf()});
  EXPECT_EQ(run.code, 1);
  // The first letter is left out so that "Address" and "address" both match.
  EXPECT_NE(run.err.find("ddress already in use"), std::string::npos) << run.err;
}

// Takes one running service through its public surface: start lines, version, catalogue, console
// page, downloads and CORS, then the files it made and its log after a clean stop.
TEST_F(ServiceTest, ServesVersionCatalogueConsoleAndDownloads) {
  conf_["port"] = "8";  // shown in the start line although http_port decides
  conf_["cors"] = "[example.com]";
  conf_["service"] = "{name: line-a, environ: test}";
  const std::string conf = WriteConf();
  // The download content is in place before the service starts.
  fs::create_directories(dir_ + "/upload/queue");
  std::ofstream(dir_ + "/upload/x.bin") << "0123456789";
  std::unique_ptr<Child> svc = Start(conf);
  // The relative log path from the configuration is printed as a full path below dir_.
  EXPECT_NE(svc->Out().find("tazrin: port=8; config=" + conf + "; log=" + dir_ + "/logs\n"),
            std::string::npos)
      << svc->Out();
  EXPECT_NE(svc->Out().find("start http service on port " + std::to_string(port_) + "\n"),
            std::string::npos);

  nlohmann::json version = Envelope(http::testing::Get(Url("/api/version")));
  testing_support::Run v = RunToEnd({TAZRIN_BINARY, "-version"});
  EXPECT_EQ(version["code"], 200);
  EXPECT_EQ(version["data"]["core"], FirstLine(v.out));
  // Empty because gui_path names a folder that does not exist; a console on disk would give its
  // VERSION here.
  EXPECT_EQ(version["data"]["gui"], "");
  EXPECT_EQ(version["service"], "line-a");
  EXPECT_EQ(version["environ"], "test");
  EXPECT_EQ(version["version"], FirstLine(v.out));

  nlohmann::json catalogue = Envelope(http::testing::Get(Url("/api")));
  EXPECT_EQ(catalogue["code"], 200);
  EXPECT_NE(catalogue.dump().find("/api/version"), std::string::npos) << catalogue.dump();

  http::testing::Reply page = http::testing::Get(Url("/"));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers.Get("Content-Type"), "text/html");
  http::testing::Reply missing = http::testing::Get(Url("/api/nosuch"));
  // An unknown path below /api gets a real HTTP 404 with plain text, unlike refusals by an
  // endpoint, which come as an envelope with status 200.
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "not found\n");

  http::testing::Reply file = http::testing::Get(Url("/dl/x.bin"));
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "0123456789");
  // Byte ranges count from 0 and include both ends, so 2-3 of "0123456789" is "23".
  http::testing::Reply part =
      http::testing::Fetch({.url = Url("/dl/x.bin"), .headers = {"Range: bytes=2-3"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "23");
  http::testing::Reply listing = http::testing::Get(Url("/dl/"));
  EXPECT_NE(listing.body.find("<a href=\"x.bin\">x.bin</a>"), std::string::npos) << listing.body;
  // The upload service's work folder (chunks of uploads in progress) is neither listed nor served.
  EXPECT_EQ(listing.body.find("queue/"), std::string::npos) << listing.body;
  // Asked for by name, the folder has to look as if it were not there.
  EXPECT_EQ(http::testing::Get(Url("/dl/queue/")).status, 404);

  // Same-origin rule over the configured domains (and their subdomains, in any case).
  struct Cors {
    std::string origin;
    bool allowed;
  };
  // Scheme, port and letter case do not matter, and a.B.Example.COM passes as a subdomain.
  // badexample.com ends in the same letters but has no dot before them, so a bare suffix
  // comparison would wrongly accept it.
  for (const Cors& c :
       {Cors{"http://example.com", true}, Cors{"https://a.B.Example.COM:8443", true},
        Cors{"http://example.org", false}, Cors{"http://badexample.com", false}}) {
    SCOPED_TRACE(c.origin);
    http::testing::Reply r =
        http::testing::Fetch({.url = Url("/api/version"), .headers = {"Origin: " + c.origin}});
    // An accepted origin is echoed exactly as sent; a refused one gets no header, which reads as
    // "".
    EXPECT_EQ(r.headers.Get("Access-Control-Allow-Origin"), c.allowed ? c.origin : "");
  }

  // The installation secret was made beside the configuration.
  EXPECT_EQ(fs::file_size(dir_ + "/tazrin.secret"), 32u);
  // Masking with perms::all drops the special bits; what remains must be owner read and write
  // alone, 0600.
  EXPECT_EQ(fs::status(dir_ + "/tazrin.secret").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir_ + "/data.db").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The process has to be gone before the log is read, or the stopping line might not be written
  // yet.
  svc->Signal(SIGTERM);
  EXPECT_EQ(svc->Wait(30s), 0) << svc->Err();
  std::ifstream log(dir_ + "/logs/log");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("tazrin starting..."), std::string::npos) << text;
  EXPECT_NE(text.find("tazrin stopping..."), std::string::npos) << text;
}

// With chunk 4096 the first candidate is 4096 + 2048 = 6144 bytes. The refused body has 1048577
// bytes, one over 1 MiB, while 6000 bytes get through to the upload service.
TEST_F(ServiceTest, AnUploadChunkLimitBoundsTheBodiesTheServerReads) {
  conf_["upload"] = "{chunk: 4096}";
  std::unique_ptr<Child> svc = Start(WriteConf());
  const std::string url = Url("/api/upload?name=x.bin");
  // Past the larger of chunk + 2048 and the form bound, the server refuses before reading.
  http::testing::Reply r = http::testing::Fetch(
      http::testing::Call{.method = "POST",
                          .url = url,
                          .headers = {"Content-Type: application/octet-stream"},
                          .body = std::string((1 << 20) + 1, 'x')});
  EXPECT_EQ(r.status, 413) << r.error;
  // Within it the upload service answers (here: no access token).
  r = http::testing::Fetch(
      http::testing::Call{.method = "POST",
                          .url = url,
                          .headers = {"Content-Type: application/octet-stream"},
                          .body = std::string(6000, 'x')});
  // This refusal is made by the endpoint, so it arrives with HTTP status 200 and code 403 in the
  // envelope, where the server's own refusal above is a bare 413.
  EXPECT_EQ(Envelope(r)["code"], 403) << r.body;
}

// With gui_path pointing to an existing folder, its files are served at "/" and its VERSION
// becomes the gui version, without the trailing newline. The API keeps answering beside it.
TEST_F(ServiceTest, AConsoleFolderOnDiskTakesOverTheRoot) {
  fs::create_directories(dir_ + "/ui/js");
  std::ofstream(dir_ + "/ui/VERSION") << "2.0.1\n";
  std::ofstream(dir_ + "/ui/index.html") << "<p>disk console</p>";
  std::ofstream(dir_ + "/ui/js/app.js") << "var disk;";
  conf_["gui_path"] = "ui";
  std::unique_ptr<Child> svc = Start(WriteConf());
  EXPECT_EQ(Envelope(http::testing::Get(Url("/api/version")))["data"]["gui"], "2.0.1");
  struct Case {
    std::string path;
    long status;
    std::string body;
  };
  // Paths that end in "/" and match nothing give the index at once with 200, so routes known just
  // to the console's script can be loaded directly.
  for (const Case& c : {Case{"/", 200, "<p>disk console</p>"}, Case{"/js/app.js", 200, "var disk;"},
                        Case{"/js/nosuch.js/", 200, "<p>disk console</p>"},
                        Case{"/user.html/", 200, "<p>disk console</p>"}}) {
    SCOPED_TRACE(c.path);
    http::testing::Reply r = http::testing::Get(Url(c.path));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  // A missing file falls back to the folder itself (its index), as a single-page console
  // expects; the redirect adds the final "/".
  http::testing::Reply r = http::testing::Get(Url("/nosuch"));
  EXPECT_EQ(r.status, 301);
  // The target is relative: resolved against /nosuch it leads to /nosuch/, which then falls under
  // the index rule above.
  EXPECT_EQ(r.headers.Get("Location"), "nosuch/");
  EXPECT_EQ(Envelope(http::testing::Get(Url("/api/version")))["code"], 200);
}

// No cors list is configured here, so the headers come from debug mode alone.
TEST_F(ServiceTest, DebugModeLetsEveryOriginIn) {
  conf_["logging"] = "{path: logs, debug: true}";
  std::unique_ptr<Child> svc = Start(WriteConf());
  http::testing::Reply r = http::testing::Fetch(
      {.url = Url("/api/version"), .headers = {"Origin: http://anywhere.test:3000"}});
  // The origin is echoed and not given as "*", since browsers refuse "*" for requests with
  // credentials. Because the answer then depends on the caller, Vary: Origin keeps caches from
  // mixing them up.
  EXPECT_EQ(r.headers.Get("Access-Control-Allow-Origin"), "http://anywhere.test:3000");
  EXPECT_EQ(r.headers.Get("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(r.headers.Get("Access-Control-Allow-Methods"),
            "GET, HEAD, OPTIONS, POST, DELETE, PUT, PATCH");
  EXPECT_EQ(r.headers.Get("Access-Control-Allow-Headers"),
            "Content-Type, Authorization, X-CSRF-Token");
  EXPECT_EQ(r.headers.Get("Vary"), "Origin");
  // The preflight request is answered with 204, that is, without a body.
  http::testing::Reply pre = http::testing::Fetch(
      {.method = "OPTIONS", .url = Url("/api/version"), .headers = {"Origin: http://x.test"}});
  EXPECT_EQ(pre.status, 204);
  // A request without an Origin header gets no CORS header even in debug mode.
  http::testing::Reply plain = http::testing::Get(Url("/api/version"));
  EXPECT_EQ(plain.headers.Get("Access-Control-Allow-Origin"), "");
  EXPECT_EQ(Envelope(http::testing::Get(Url("/api")))["code"], 200);
}

TEST_F(ServiceTest, ServesHttpsWithTheConfiguredCertificate) {
  // Makes a self-signed certificate and an unencrypted key, valid for one day, directly in dir_;
  // the configuration names both files relative to itself.
  ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 1 "
                         "-keyout " +
                         dir_ + "/key.pem -out " + dir_ + "/cert.pem 2>/dev/null")
                            .c_str()),
            0);
  // Shown in the start line but not used for listening; http_port still decides.
  conf_["port"] = "80";
  conf_["tls_cert"] = "cert.pem";
  conf_["tls_pkey"] = "key.pem";
  // With tls set, Start polls over https. The fetches skip certificate checks, as nothing vouches
  // for a self-signed one.
  std::unique_ptr<Child> svc = Start(WriteConf(), true);
  EXPECT_NE(svc->Out().find("tazrin: port=80;"), std::string::npos) << svc->Out();
  EXPECT_NE(svc->Out().find("start https service on port " + std::to_string(port_) + "\n"),
            std::string::npos)
      << svc->Out();
  http::testing::Reply r =
      http::testing::Fetch({.url = Url("/api/version", true), .insecure = true});
  EXPECT_EQ(Envelope(r)["code"], 200);
  // Plain HTTP is not served on that port.
  EXPECT_NE(http::testing::Get(Url("/api/version")).status, 200);
}

// Reads one download slowly with libcurl; the body it got and whether the transfer completed.
struct Download {
  std::string body;
  CURLcode rc = CURLE_OK;
};
// Blocks until the transfer ends, so callers run it on a thread. abort, when given, must outlive
// the call; setting it makes the transfer end early.
Download SlowDownload(const std::string& url, curl_off_t bytes_per_second,
                      const std::atomic<bool>* abort = nullptr) {
  Download d;
  CURL* curl = curl_easy_init();
  if (abort != nullptr) {
    // curl does not call the progress function unless NOPROGRESS is 0. A non-zero return from that
    // function aborts the transfer.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, abort);
    // The + turns the lambda into a plain function pointer. curl_easy_setopt takes variable
    // arguments, so no conversion would happen by itself.
    curl_easy_setopt(
        curl, CURLOPT_XFERINFOFUNCTION,
        +[](void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
          return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0;
        });
  }
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Transfers run on several threads, and curl's timeouts must not use signals there.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_MAX_RECV_SPEED_LARGE, bytes_per_second);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char* p, size_t size, size_t n, void* sink) {
        static_cast<std::string*>(sink)->append(p, size * n);
        // Any other count than the one delivered is taken by curl as a write error and ends the
        // transfer.
        return size * n;
      });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &d.body);
  d.rc = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  return d;
}

// Sends SIGTERM while three slow downloads and four loops of short calls are running. The
// downloads must arrive whole, no call may be cut off halfway, and the exit code must be 0.
TEST_F(ServiceTest, ACleanStopLetsRequestsInProgressFinish) {
  fs::create_directories(dir_ + "/upload");
  const std::string big(4 << 20, 'z');
  std::ofstream(dir_ + "/upload/big.bin") << big;
  std::unique_ptr<Child> svc = Start(WriteConf());

  // Downloads that take about two seconds, and a steady stream of short calls.
  std::vector<std::thread> downloads;
  // Sized before the threads start, so each can write to its own slot without a lock and the
  // vector is not moved under them.
  std::vector<Download> got(3);
  for (int i = 0; i < 3; ++i) {
    // 4 MiB at 2 MiB per second gives the two seconds. i is captured by value because the loop
    // goes on changing it.
    downloads.emplace_back([&, i] { got[i] = SlowDownload(Url("/dl/big.bin"), 2 << 20); });
  }
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0}, cut{0};
  std::mutex mu;
  std::string cut_errors;
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      while (!stop) {
        http::testing::Reply r = http::testing::Get(Url("/api/version"));
        // The ending "}\n" shows that the body is complete. A reply with status 200 but a
        // truncated body therefore falls through to the branch below and counts as cut.
        if (r.status == 200 && r.body.ends_with("}\n")) {
          ++answered;
        } else if (r.status != 0 && r.status != 503) {
          // No status: the connection was refused, or reset while still waiting in the
          // listen queue, so the service never read the call. 503: refused while stopping.
          ++cut;
          std::lock_guard lock(mu);
          cut_errors += std::to_string(r.status) + " " + r.error + "\n";
        }
      }
    });
  }
  // Gives the downloads time to get going, with most of their two seconds still ahead.
  std::this_thread::sleep_for(700ms);
  auto signalled = std::chrono::steady_clock::now();
  svc->Signal(SIGTERM);
  std::optional<int> code = svc->Wait(60s);
  // Set after the process has ended, so the callers keep calling through the whole shutdown.
  stop = true;
  for (std::thread& t : callers) t.join();
  for (std::thread& t : downloads) t.join();
  EXPECT_EQ(code, 0) << svc->Err();
  // About 1.3 s of download remain at the signal, so 500 ms leaves a wide margin and still rules
  // out an immediate exit.
  EXPECT_GE(std::chrono::steady_clock::now() - signalled, 500ms) << "it waited for the downloads";
  for (const Download& d : got) {
    EXPECT_EQ(d.rc, CURLE_OK);
    EXPECT_EQ(d.body.size(), big.size());
  }
  EXPECT_GT(answered, 0);
  EXPECT_EQ(cut, 0) << cut_errors;
  EXPECT_NE(svc->Err().find("tazrin: stopped"), std::string::npos) << svc->Err();
}

// The first signal begins a stop that waits for the download; the second must end the process
// without waiting.
TEST_F(ServiceTest, ASecondSignalEndsTheProcessAtOnce) {
  fs::create_directories(dir_ + "/upload");
  std::ofstream(dir_ + "/upload/big.bin") << std::string(8 << 20, 'z');
  std::unique_ptr<Child> svc = Start(WriteConf());
  std::atomic<bool> abort{false};
  // 8 MiB at 256 KiB per second would take 32 s, far longer than the limits below, so a quick end
  // cannot come from the download finishing.
  std::thread slow([&] { SlowDownload(Url("/dl/big.bin"), 256 << 10, &abort); });
  std::this_thread::sleep_for(500ms);
  svc->Signal(SIGTERM);
  // The second signal is held back until the stop has begun; otherwise both could arrive before
  // the first was handled.
  ASSERT_TRUE(svc->WaitErr("tazrin: stopping", 10s));
  svc->Signal(SIGINT);
  auto started = std::chrono::steady_clock::now();
  // Exit code 1 tells the forced end from a clean stop, which gives 0.
  EXPECT_EQ(svc->Wait(10s), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // Lets the client give up in case its transfer is still open, so that join returns promptly.
  abort = true;
  slow.join();
}

}  // namespace
