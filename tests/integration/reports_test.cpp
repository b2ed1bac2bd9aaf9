// The jigs' playbook traffic over real sockets against the ERP simulator: a playbook fetched,
// played with tazrin-pb, zipped, uploaded, filed as a test report and seen by the flow
// check; and the refusals of each endpoint.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "service_fixture.h"
#include "testing/shell.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using nlohmann::json;

constexpr char kJig[] = "a1b2c3d4e5f60718293a4b5c6d7e8f90";  // seeded with playbook 10
// The part before the first dash, KVS2TMD05, is also the model offered to station st01 in the
// refusal table; the fixture's station file lists PLB7 alone for st01.
constexpr char kDevice[] = "KVS2TMD05-23A1-00001";

// Adds the steps that come before a report is filed: play, zip, upload. The files are made in dir_
// and named relative to it, so one name serves the shell commands, the upload call and the later
// checks.
class ReportsIT : public LoggedInTest {
 protected:
  // The command needs a shell, as callers use cd, && and redirection. A non-zero exit is a
  // non-fatal failure, so the test runs on with the output it got.
  std::string Run(const std::string& command) {
    testing_util::ShellRun r = testing_util::Shell(command);
    EXPECT_EQ(r.code, 0) << command;
    return r.out;
  }
  // Puts `file` of the test folder into the upload store (`store`, relative to the test
  // folder) through /api/upload and waits until the upload service has joined it.
  void Upload(const std::string& file, const std::string& store = "upload") {
    std::ifstream in(dir_ + "/" + file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // The whole file travels as chunk 1 of 1, so this single request completes the upload.
    http::testing::Reply r = http::testing::Fetch(
        {.method = "POST",
         .url = Url("/api/upload" +
                    Query({{"t", token_}, {"name", file}, {"cnt", "1"}, {"idx", "1"}})),
         .headers = {"Content-Type: application/octet-stream"},
         .body = bytes});
    // A fatal failure returns from this helper alone; the calling test runs on.
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string joined = dir_ + "/" + store + "/" + file;
    // The reply may come before the joined file appears in the store, so poll for up to 200 x 50
    // ms = 10 s.
    for (int i = 0; i < 200 && !fs::exists(joined); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(fs::exists(joined)) << r.body;
  }
  // Plays `doc` with the operator's `answers` and zips the played document as `entry`
  // into `archive`, beside any `extra` files.
  void PlayAndZip(const std::string& doc, const std::string& answers, const std::string& entry,
                  const std::string& archive) {
    // Both temporary streams close at the end of their statements, so the files are complete
    // before the shell command reads them.
    std::ofstream(dir_ + "/doc.yaml") << doc;
    std::ofstream(dir_ + "/answers.yaml") << answers;
    // The played document comes from standard output. The && keeps zip from packing anything when
    // playing fails.
    Run("cd '" + dir_ + "' && '" TAZRIN_PB_BINARY "' play -answers answers.yaml doc.yaml > '" +
        entry + "' && zip -q '" + archive + "' '" + entry + "'");
  }

  // Starts the service again with `upload` as its upload section.
  void Restart(const std::string& upload) {
    // The old process has to go first: the new one takes the same port and the same data.db, which
    // a second process cannot open meanwhile. token_ is kept, so callers rely on the login
    // outliving the restart.
    child_.reset();
    conf_["upload"] = upload;
    child_ = Start(WriteConf());
  }
};

// Files a passing and then a failing report for one device and watches flowchk and verifysn after
// each. In the expected flowchk answers a comma asks for both stations and || for either one, and
// the list holds what is still missing.
TEST_F(ReportsIT, APlayedReportReachesTheFlowCheck) {
  json list = Line("GET", "/api/playbooks", {{"jid", kJig}});
  ASSERT_EQ(list["code"], 200) << list.dump();
  EXPECT_EQ(list["data"], json::parse(R"([{"key": "10", "title": "主板功能测试"}])"));

  // Fetched directly and not through Line, because the body is the playbook itself and not a JSON
  // envelope.
  http::testing::Reply doc = http::testing::Get(
      Url("/api/playbook" + Query({{"t", token_}, {"jid", kJig}, {"station", "10"}})));
  ASSERT_EQ(doc.status, 200) << doc.body;
  ASSERT_NE(doc.body.find("ident: device_sn"), std::string::npos) << doc.body;

  // Nothing is filed yet, so neither alternative is met; the answer names just the last one, B1.
  EXPECT_EQ(Line("GET", "/api/flowchk", {{"serial", kDevice}, {"stations", "B0||B1"}})["data"],
            json::array({"B1"}));

  // One answer for each step: the first gives the serial, the second takes choice 0. The failing
  // run further down differs in that second choice, 1.
  PlayAndZip(doc.body,
             "- {choice: 0, inputs: {device_sn: " + std::string(kDevice) + "}}\n- {choice: 0}\n",
             "20240105_093000.1.yaml", "rpt-done.zip");
  Upload("rpt-done.zip");
  // pbname is the name of the zip entry without its .yaml ending.
  json filed = Line("POST", "/api/stock/report",
                    {{"jid", kJig}, {"pbname", "20240105_093000.1"}, {"data", "rpt-done.zip"}});
  ASSERT_EQ(filed["code"], 200) << filed.dump();
  EXPECT_FALSE(fs::exists(dir_ + "/upload/rpt-done.zip")) << "handed to the ERP";
  EXPECT_TRUE(fs::is_empty(dir_ + "/report")) << "extraction folders are removed";
  // B0 now counts as passed: the comma form still lacks B1, while the || form below is met by B0
  // alone.
  EXPECT_EQ(Line("GET", "/api/flowchk", {{"serial", kDevice}, {"stations", "B0,B1"}})["data"],
            json::array({"B1"}));
  EXPECT_EQ(Line("GET", "/api/flowchk", {{"serial", kDevice}, {"stations", "B1||B0"}})["data"],
            json::array());
  // The baseline for the failing report, which turns this 0 into 1.
  EXPECT_EQ(Line("GET", "/api/verifysn", {{"serial", kDevice}})["data"][0]["repair"], 0);

  // A failed device: its report does not count, and it goes to repair.
  PlayAndZip(doc.body,
             "- {choice: 0, inputs: {device_sn: " + std::string(kDevice) + "}}\n- {choice: 1}\n",
             "20240105_100000.B1.yaml", "rpt-abort.zip");
  Upload("rpt-abort.zip");
  filed = Line("POST", "/api/stock/report",
               {{"jid", kJig}, {"pbname", "20240105_100000.B1"}, {"data", "rpt-abort.zip"}});
  ASSERT_EQ(filed["code"], 200) << filed.dump();
  EXPECT_EQ(Line("GET", "/api/verifysn", {{"serial", kDevice}})["data"][0]["repair"], 1);
  // The failed report leaves B1 missing and does not take away the pass of B0.
  EXPECT_EQ(Line("GET", "/api/flowchk", {{"serial", kDevice}, {"stations", "B0,B1"}})["data"],
            json::array({"B1"}));
}

// Sends each table row through Line and compares the code and message in the envelope. Line
// expects HTTP status 200 even for a refusal, so the error codes here are those of the JSON body.
TEST_F(ReportsIT, RefusalsAndStationFit) {
  // An unplayed playbook has no serial in its results; a zip-slip archive is refused.
  std::ofstream(dir_ + "/20240105_093000.B0.yaml") << "ident: device_sn\nsteps:\n- steps: "
                                                      "[{kind: ask, choices: [{action: done, "
                                                      "label: ok}]}]\n";
  Run("cd '" + dir_ + "' && zip -q unplayed.zip 20240105_093000.B0.yaml");
  // Running inside upload/ makes zip store the entry name with its leading "../", which points one
  // level above the folder it is extracted to.
  Run("cd '" + dir_ + "/upload' && zip -q ../slip.zip ../20240105_093000.B0.yaml");
  Upload("unplayed.zip");
  Upload("slip.zip");

  struct Case {
    std::string method;
    std::string path;
    std::map<std::string, std::string> params;
    int code;
    std::string mesg;
  };
  // It has 32 hex digits like kJig, so it is refused as an unknown jig and not for its form.
  const std::string bad_jig = "ffffffffffffffffffffffffffffffff";
  // The rows for one endpoint differ in a single aspect where possible: '../x.zip' is refused for
  // its name with 400, while 'none.zip' has a proper name and gets 404 because no such file was
  // uploaded.
  const Case cases[] = {
      {"GET", "/api/playbooks", {{"jid", bad_jig}}, 404, "治具不存在"},
      {"GET", "/api/playbook", {{"jid", bad_jig}, {"station", "10"}}, 404, "治具不存在"},
      {"POST",
       "/api/stock/report",
       {{"jid", bad_jig}, {"pbname", "x"}, {"data", "x.zip"}},
       404,
       "治具信息不存在"},
      {"POST",
       "/api/stock/report",
       {{"jid", kJig}, {"pbname", "x"}, {"data", "../x.zip"}},
       400,
       "文件名'../x.zip'不能包含目录或“..”"},
      {"POST",
       "/api/stock/report",
       {{"jid", kJig}, {"pbname", "x"}, {"data", "none.zip"}},
       404,
       "文件'none.zip'不存在"},
      {"POST",
       "/api/stock/report",
       {{"jid", kJig}, {"pbname", "20240105_093000.B0"}, {"data", "unplayed.zip"}},
       400,
       "缺少字段'device_sn'"},
      {"POST",
       "/api/stock/report",
       {{"jid", kJig}, {"pbname", "20240105_093000.B0"}, {"data", "slip.zip"}},
       400,
       "'slip.zip'的条目'../20240105_093000.B0.yaml'指向解压目录之外"},
      {"GET",
       "/api/flowchk",
       {{"serial", "X"}, {"stations", "B0"}},
       400,
       "'X'不是一个合法的序列号 (arg: serial)"},
      {"GET",
       "/api/flowchk",
       {{"serial", "PLB7-24A1-00099"}, {"stations", "B0"}},
       404,
       "序列号不在库存中"},
      {"GET", "/api/fitstation", {{"station", "st01"}, {"model", "PLB7"}}, 200, ""},
      {"GET",
       "/api/fitstation",
       {{"station", "st01"}, {"model", "KVS2TMD05"}},
       400,
       "工位st01不适配硬件型号'KVS2TMD05'"},
      {"GET",
       "/api/fitstation",
       {{"station", "st09"}, {"model", "PLB7"}},
       400,
       "工位st09不适配硬件型号'PLB7'"},
      {"GET", "/api/prod", {{"sn", kDevice}}, 501, "TODO: 正在调试"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + json(c.params).dump());
    json reply = Line(c.method, c.path, c.params);
    EXPECT_EQ(reply["code"], c.code) << reply.dump();
    // A success may leave mesg out; the default "" then matches the empty text of the st01/PLB7
    // row.
    EXPECT_EQ(reply.value("mesg", ""), c.mesg) << reply.dump();
  }
  // The refused archives must not leave extraction folders behind either.
  EXPECT_TRUE(fs::is_empty(dir_ + "/report"));
  EXPECT_TRUE(fs::exists(dir_ + "/upload/unplayed.zip")) << "kept: never reached the ERP";

  // The ERP's archive service failing: the flow check fails, naming the cause.
  SimFault({{"path", "/api/getres"}, {"status", "502"}});
  json reply = Line("GET", "/api/flowchk", {{"serial", kDevice}, {"stations", "B0"}});
  EXPECT_EQ(reply["code"], 500) << reply.dump();
}

TEST_F(ReportsIT, IsolatedUploadsAreFoundInTheTokensFolderAndKeptWhenTheErpFails) {
  Restart("{store: upload, queue: upload/queue, isolated: true}");
  http::testing::Reply doc = http::testing::Get(
      Url("/api/playbook" + Query({{"t", token_}, {"jid", kJig}, {"station", "10"}})));
  PlayAndZip(doc.body,
             "- {choice: 0, inputs: {device_sn: " + std::string(kDevice) + "}}\n- {choice: 0}\n",
             "20240106_080000.B2.yaml", "rpt-iso.zip");
  // The folder is named by the SHA-256 of the token in 64 hex digits. printf %s adds no newline,
  // which would change the digest, and cut drops the file name column of sha256sum.
  const std::string folder =
      "upload/" + testing_util::ShellOut("printf %s '" + token_ + "' | sha256sum | cut -c1-64");
  Upload("rpt-iso.zip", folder);
  const std::map<std::string, std::string> params = {
      {"jid", kJig}, {"pbname", "20240106_080000.B2"}, {"data", "rpt-iso.zip"}};

  // With the ERP's upload failing, the report is answered with 500 and the archive has to stay.
  // The same params then succeed without a second upload, which shows that the kept file is
  // usable.
  SimFault({{"path", "/api/upload"}, {"status", "503"}});
  EXPECT_EQ(Line("POST", "/api/stock/report", params)["code"], 500);
  EXPECT_TRUE(fs::exists(dir_ + "/" + folder + "/rpt-iso.zip")) << "kept for another try";
  SimFault({});
  json filed = Line("POST", "/api/stock/report", params);
  EXPECT_EQ(filed["code"], 200) << filed.dump();
  EXPECT_FALSE(fs::exists(dir_ + "/" + folder + "/rpt-iso.zip"));
  EXPECT_EQ(Line("GET", "/api/flowchk", {{"serial", kDevice}, {"stations", "B2"}})["data"],
            json::array());
}

}  // namespace
