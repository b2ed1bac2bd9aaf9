// The line record endpoints over real sockets against the ERP simulator: stocking parts and
// devices, serials, plans, eFuse, factory configuration, jigs, the ERP's refusals relayed,
// and how the catalogue describes them.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "service_fixture.h"

namespace {

using namespace testing_support;
using nlohmann::json;

// The accepted jig ids in these cases are 32 hexadecimal digits. RecordEndpoints expects init true
// for this one, init false for an id it registers itself, and a 400 for "xyz".
constexpr char kJig[] = "0123456789abcdef0123456789abcdef";  // seeded, with two playbooks

// What a case expects of a reply's data: kAbsent for no "data" member, a list of texts for
// items with these serials, anything else as it stands.
const json kAbsent = "<absent>";
// Wraps the list in an object so that ExpectData can tell it from literal data by its "serials"
// key. A reply whose data is itself an object with that key cannot be expected literally.
json Serials(std::vector<std::string> serials) { return json{{"serials", serials}}; }

// Picks the comparison from the shape of `want`, not of the reply. Mismatches are reported with
// the whole reply and the caller carries on, so one bad row does not hide the next.
void ExpectData(const json& reply, const json& want) {
  if (want == kAbsent) {
    // Absent is stricter than null: a reply with "data": null still contains the member and fails
    // here.
    EXPECT_FALSE(reply.contains("data")) << reply.dump();
  } else if (want.is_object() && want.contains("serials")) {
    std::vector<std::string> got;
    // A reply without data reads as an empty list, and an item without a serial adds an empty
    // text, so both show up as a difference between lists and not as an exception.
    for (const json& item : reply.value("data", json::array()))
      got.push_back(item.value("serial", ""));
    // Order and repetition count. For a device and part pair, the same two serials the other way
    // round fail.
    EXPECT_EQ(got, want["serials"].get<std::vector<std::string>>()) << reply.dump();
  } else {
    // A missing member reads as "<absent>", which differs from any `want` that reaches this
    // branch, since kAbsent was handled first. An expected "" means the member is there and holds
    // an empty text.
    EXPECT_EQ(reply.value("data", kAbsent), want) << reply.dump();
  }
}

using LineIT = LoggedInTest;

// Runs each row through /api/assemble, then asks /api/verifysn what is in stock or fitted, so a
// refusal is checked for side effects as well as for its reply.
TEST_F(LineIT, AssembleStocksPartsAndDevices) {
  struct Case {
    std::string name;
    // Merged with the path and a use count before it goes to the simulator. Empty means the ERP
    // answers normally.
    std::map<std::string, std::string> fault;  // switched on for /api/verifysn first
    std::map<std::string, std::string> params;
    // The "code" member of the JSON reply, as are the codes in `then`.
    int code;
    // Matched in full. An empty text also accepts a reply that has no mesg.
    std::string mesg;
    // Has no default, so each row must choose between three ways of carrying nothing: kAbsent when
    // a part and device are joined, an empty array when an unknown part is stocked, and "" when an
    // argument is refused.
    json data;
    // The key is sent as the serial parameter, so it may be one serial or a "device,part" pair.
    // For a pair 200 means fitted together and 409 means not; for a single serial 404 means it was
    // not stocked.
    std::map<std::string, int> then = {};  // /api/verifysn codes afterwards
  };
  // The rows share one simulator and must stay in this order. PLB7-24A1-00101 is 404 in the second
  // row, stocked by the third and found by the fourth; KVS2TMD05-23A1-00103 is stocked with part
  // 00010, then reported as already fitted, then given part 00011. A row moved or removed changes
  // what later rows see.
  const Case cases[] = {
      {"part refused by the ERP",
       {},
       {{"psn", "PLB7-24A1-00003"}, {"dsn", "KVS2TMD05-23A1-00001"}},
       406,
       "该部件已报废",
       kAbsent},
      {"unknown part with a device: nothing stocked",
       {},
       {{"psn", "PLB7-24A1-00101"}, {"dsn", "KVS2TMD05-23A1-00101"}},
       404,
       "序列号不在库存中",
       kAbsent,
       {{"PLB7-24A1-00101", 404}, {"KVS2TMD05-23A1-00101", 404}}},
      {"unknown part stocked",
       {},
       {{"psn", "PLB7-24A1-00101"}},
       200,
       "",
       json::array(),
       {{"PLB7-24A1-00101", 200}}},
      {"part in stock", {}, {{"psn", "PLB7-24A1-00101"}}, 200, "", Serials({"PLB7-24A1-00101"})},
      {"part with another verdict, no device",
       {},
       {{"psn", "KVS2TMD05-23A1-00002"}},
       200,
       "",
       Serials({"KVS2TMD05-23A1-00002"})},
      // Scanned with check characters; the ERP gets the canonical serials.
      {"new device stocked with the part",
       {},
       {{"psn", "PLB7-24A1-00010-S"}, {"dsn", "KVS2TMD05-23A1-00103-D"}},
       200,
       "",
       kAbsent,
       {{"KVS2TMD05-23A1-00103,PLB7-24A1-00010", 200}}},
      {"already fitted",
       {},
       {{"psn", "PLB7-24A1-00010"}, {"dsn", "KVS2TMD05-23A1-00103"}},
       200,
       "",
       Serials({"PLB7-24A1-00010", "KVS2TMD05-23A1-00103"})},
      {"free part fitted to a stocked device",
       {},
       {{"psn", "PLB7-24A1-00011"}, {"dsn", "KVS2TMD05-23A1-00103"}},
       200,
       "",
       kAbsent,
       {{"KVS2TMD05-23A1-00103,PLB7-24A1-00011", 200}}},
      {"part fitted to another device",
       {},
       {{"psn", "PLB7-24A1-00001"}, {"dsn", "KVS2TMD05-23A1-00103"}},
       400,
       "主板已经绑定到其他设备",
       kAbsent,
       {{"KVS2TMD05-23A1-00103,PLB7-24A1-00001", 409}}},
      {"device with another verdict",
       {},
       {{"psn", "PLB7-24A1-00012"}, {"dsn", "KVS2TMD05-23A1-00002"}},
       417,
       "该设备待返修",
       Serials({"PLB7-24A1-00012", "KVS2TMD05-23A1-00002"})},
      {"part verified without items counts as not fitted",
       {{"code", "200"}},
       {{"psn", "PLB7-24A1-00012"}, {"dsn", "KVS2TMD05-23A1-00001"}},
       200,
       "",
       kAbsent,
       {{"KVS2TMD05-23A1-00001,PLB7-24A1-00012", 200}}},
      {"refused stocking relayed",
       {},
       {{"psn", "PLB7-24A1-00001"}, {"dsn", "KVS2TMD05-23A1-00104"}},
       409,
       "部件PLB7-24A1-00001已装配到KVS2TMD05-23A1-00050",
       kAbsent,
       {{"KVS2TMD05-23A1-00104", 404}}},
      {"ERP failure is no verdict",
       {{"status", "502"}},
       {{"psn", "PLB7-24A1-00102"}},
       500,
       "502 Bad Gateway",
       kAbsent,
       {{"PLB7-24A1-00102", 404}}},
      {"part missing", {}, {}, 400, "missing required argument 'psn'", ""},
      {"bad check character",
       {},
       {{"psn", "PLB7-24A1-00013-X"}},
       400,
       "PLB7-24A1-00013-X不是合法的序列号（ISO/IEC 7064 checksum failure） (arg: psn)",
       ""},
      {"device not in the scanned form",
       {},
       {{"psn", "PLB7-24A1-00013"}, {"dsn", "kvs2tmd05-23a1-00001"}},
       400,
       "kvs2tmd05-23a1-00001不是合法的序列号（invalid serial） (arg: dsn)",
       ""},
  };
  // The checks do not stop the loop, so when several rows fail, start with the first: later ones
  // may only be missing the stock it should have left. The trace names the row, since the failing
  // line is the same for all of them.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.fault.empty()) {
      // The row is const, so the two extra keys go into a copy.
      auto fault = c.fault;
      fault["path"] = "/api/verifysn";
      // One use is spent by the lookup that assemble makes, which leaves the `then` lookups with
      // real answers. In the 502 row, assemble replies 500 and the lookup afterwards must still
      // say 404, proving that nothing was stocked.
      fault["times"] = "1";
      SimFault(fault);
    }
    // Kept non-const on purpose of the indexing below: a missing "code" then reads as null and
    // fails the comparison, whereas indexing a const json with a missing key is undefined.
    json r = Line("POST", "/api/assemble", c.params);
    EXPECT_EQ(r["code"], c.code) << r.dump();
    EXPECT_EQ(r.value("mesg", ""), c.mesg);
    ExpectData(r, c.data);
    // Refused rows use this too: after "nothing stocked" both the part and the device must still
    // be unknown.
    for (const auto& [serial, code] : c.then) {
      EXPECT_EQ(Line("GET", "/api/verifysn", {{"serial", serial}})["code"], code) << serial;
    }
    SimFault({});
  }
}

// One request per row over the remaining endpoints. Several rows are the read-back of the row
// before, such as the serial registered with its check character and then looked up without it.
TEST_F(LineIT, RecordEndpoints) {
  struct Case {
    std::string name;
    // Part of the row because the table mixes endpoints, and /api/verify/efuse behaves differently
    // under GET and POST.
    std::string method, path;
    std::map<std::string, std::string> params;
    int code;
    std::string mesg;
    // A row that leaves this out still checks something: the reply must have no data member at
    // all.
    json data = kAbsent;
  };
  // These two are fitted to each other, which the rows rely on: verifying the pair gives 200,
  // while the same part against device 00002 gives 409.
  const std::string kDev = "KVS2TMD05-23A1-00001", kPart = "PLB7-24C1-00001";
  // Order matters where rows use up or create records. Plan 2 holds three serials, so three
  // requests return 00001 to 00003 and the fourth gets 409; the second request for the new jig
  // finds what the first registered. The eFuse limit is probed one past the top: 4294967296 is
  // 2^32, while a uint32 ends at 4294967295.
  const Case cases[] = {
      // compatibility: serials passed as given
      {"compatible", "GET", "/api/compatible", {{"psn", kPart}, {"dsn", kDev}}, 200, ""},
      {"part fitted elsewhere",
       "GET",
       "/api/compatible",
       {{"psn", kPart}, {"dsn", "KVS2TMD05-23A1-00002"}},
       409,
       "部件PLB7-24C1-00001已装配到KVS2TMD05-23A1-00001"},
      {"compatible with unknown",
       "GET",
       "/api/compatible",
       {{"psn", "nope"}, {"dsn", kDev}},
       404,
       "序列号不在库存中"},
      {"compatible needs psn",
       "GET",
       "/api/compatible",
       {{"dsn", kDev}},
       400,
       "missing required argument 'psn'",
       ""},
      // completion: the plain form, passed on canonically
      {"complete plain form", "POST", "/api/complete", {{"sn", " kvs2tmd05-23a1-1 "}}, 200, ""},
      {"complete scanned form refused",
       "POST",
       "/api/complete",
       {{"sn", "TR9-25A07-00042-S"}},
       400,
       "'TR9-25A07-00042-S'不是一个合法的序列号"},
      {"complete unknown",
       "POST",
       "/api/complete",
       {{"sn", "KVS2TMD05-23A1-00999"}},
       404,
       "序列号KVS2TMD05-23A1-00999不在库存中"},
      // serial registration: only what the ERP does not know
      {"register new serial", "POST", "/api/reg/sn", {{"sn", "KVS2TMD05-23A1-00201-9"}}, 200, ""},
      {"registered canonically",
       "GET",
       "/api/verifysn",
       {{"serial", "KVS2TMD05-23A1-00201"}},
       200,
       "",
       Serials({"KVS2TMD05-23A1-00201"})},
      {"register known serial", "POST", "/api/reg/sn", {{"sn", "KVS2TMD05-23A1-00201"}}, 200, ""},
      {"register refused serial",
       "POST",
       "/api/reg/sn",
       {{"sn", "PLB7-24A1-00003"}},
       406,
       "该部件已报废"},
      {"register bad serial",
       "POST",
       "/api/reg/sn",
       {{"sn", "KVS2TMD05-23A1-1"}},
       400,
       "KVS2TMD05-23A1-1不是合法的序列号（invalid serial） (arg: sn)",
       ""},
      // factory records
      {"register fc", "POST", "/api/reg/fc", {{"sn", kDev}}, 200, ""},
      {"register fc unknown", "POST", "/api/reg/fc", {{"sn", "nope"}}, 404, "序列号nope不在库存中"},
      // verification: the ERP's code, message and items whatever the code
      {"verify pair",
       "GET",
       "/api/verifysn",
       {{"serial", kDev + "," + kPart}},
       200,
       "",
       Serials({kDev, kPart})},
      {"verify unrelated",
       "GET",
       "/api/verifysn",
       {{"serial", kDev + ",PLB7-24C1-00002"}},
       409,
       "两个序列号没有装配关系",
       Serials({kDev, "PLB7-24C1-00002"})},
      {"verify unknown",
       "GET",
       "/api/verifysn",
       {{"serial", "nope"}},
       404,
       "序列号不在库存中",
       json::array()},
      {"verify refused",
       "GET",
       "/api/verifysn",
       {{"serial", "PLB7-24C1-00003"}},
       406,
       "该部件已报废",
       Serials({"PLB7-24C1-00003"})},
      {"verify needs serial",
       "GET",
       "/api/verifysn",
       {},
       400,
       "missing required argument 'serial'",
       ""},
      // next serial of a plan of three
      {"next serial", "GET", "/api/next/sn", {{"pid", "2"}}, 200, "", "KVS2TMD05-23B2-00001"},
      {"next serial again", "GET", "/api/next/sn", {{"pid", "2"}}, 200, "", "KVS2TMD05-23B2-00002"},
      {"last serial", "GET", "/api/next/sn", {{"pid", "2"}}, 200, "", "KVS2TMD05-23B2-00003"},
      {"plan used up", "GET", "/api/next/sn", {{"pid", "2"}}, 409, "生产计划2的序列号已用完"},
      {"unknown plan", "GET", "/api/next/sn", {{"pid", "99"}}, 404, "生产计划99不存在"},
      {"plan not a number",
       "GET",
       "/api/next/sn",
       {{"pid", "x"}},
       400,
       "argument 'pid' is not valid (strconv.ParseInt: parsing \"x\": invalid syntax)",
       ""},
      // eFuse customer identifiers
      {"efuse of an order",
       "GET",
       "/api/verify/efuse",
       {{"cid", "501"}, {"sn", kDev}},
       200,
       "",
       305419896},
      {"efuse of unknown order",
       "GET",
       "/api/verify/efuse",
       {{"cid", "999"}, {"sn", kDev}},
       404,
       "发货单999不存在"},
      {"set efuse",
       "POST",
       "/api/verify/efuse",
       {{"cid", "501"}, {"sn", kDev}, {"ident", "305419896"}},
       200,
       ""},
      {"set another efuse relays the number",
       "POST",
       "/api/verify/efuse",
       {{"cid", "501"}, {"sn", kDev}, {"ident", "42"}},
       409,
       "eFuse 42与发货单501的客户标识305419896不符"},
      {"efuse not a number",
       "POST",
       "/api/verify/efuse",
       {{"cid", "501"}, {"sn", kDev}, {"ident", "abc"}},
       400,
       "argument 'ident' is not valid (strconv.ParseUint: parsing \"abc\": invalid syntax)",
       ""},
      {"efuse beyond 32 bits",
       "POST",
       "/api/verify/efuse",
       {{"cid", "501"}, {"sn", kDev}, {"ident", "4294967296"}},
       400,
       "argument 'ident' is not valid (uint32 out of range)",
       ""},
      // factory configuration values
      {"specification", "GET", "/api/fwcfg/sn", {{"sn", kDev}}, 200, "", "KVS2TMD05-标准版"},
      {"configuration item",
       "GET",
       "/api/fwcfg/sn",
       {{"sn", kDev}, {"key", "region"}},
       200,
       "",
       "CN"},
      {"CPU firmware",
       "GET",
       "/api/fwcfg/sn",
       {{"sn", kDev}, {"cpu", "RK3588"}},
       200,
       "",
       "rk3588-fw-1.4.2"},
      {"unknown item",
       "GET",
       "/api/fwcfg/sn",
       {{"sn", kDev}, {"key", "nope"}},
       404,
       "配置项nope不存在"},
      // lists
      {"plans of a model",
       "GET",
       "/api/list/plan",
       {{"model", "PLB7"}},
       200,
       "",
       json::parse(R"([{"batch":"24C1","id":3,"made":0,"model":"PLB7","name":"PLB7 主板",
                        "qty":1000}])")},
      {"plans of an unknown model",
       "GET",
       "/api/list/plan",
       {{"model", "X"}},
       200,
       "",
       json::array()},
      {"shipments",
       "GET",
       "/api/list/ship",
       {},
       200,
       "",
       json::parse(R"([{"customer":"示例客户甲","efuse":305419896,"id":501,
                        "model":"KVS2TMD05","qty":200}])")},
      // jigs
      {"known jig with playbooks",
       "GET",
       "/api/jig/init",
       {{"jid", kJig}},
       200,
       "",
       {{"init", true}}},
      {"new jig registered",
       "GET",
       "/api/jig/init",
       {{"jid", "00112233445566778899aabbccddeef0"}},
       200,
       "",
       {{"init", false}}},
      {"registered jig found",
       "GET",
       "/api/jig/init",
       {{"jid", "00112233445566778899aabbccddeef0"}},
       200,
       "",
       {{"init", false}}},
      {"jig id refused",
       "GET",
       "/api/jig/init",
       {{"jid", "xyz"}},
       400,
       "治具标识（Ident）格式错误"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows carry no "t", although a plain Call without it is refused, as the token test below
    // shows.
    json r = Line(c.method, c.path, c.params);
    EXPECT_EQ(r["code"], c.code) << r.dump();
    EXPECT_EQ(r.value("mesg", ""), c.mesg);
    ExpectData(r, c.data);
  }
}

// Covers three kinds of ERP trouble: a refusal in its own reply keeps its code and message, while
// an HTTP error status and an unreadable body both become code 500.
TEST_F(LineIT, ERPRefusalsAndFailuresAreRelayed) {
  SimFault({{"path", "/api/list/plan"}, {"code", "503"}, {"mesg", "维护中"}});
  json r = Line("GET", "/api/list/plan", {});
  EXPECT_EQ(r["code"], 503) << r.dump();
  EXPECT_EQ(r["mesg"], "维护中");

  // The fault is set on the ERP's path, which here differs from the service's: /api/list/ship is
  // answered from /api/cart/ship.
  SimFault({{"path", "/api/cart/ship"}, {"status", "502"}});
  r = Line("GET", "/api/list/ship", {});
  EXPECT_EQ(r["code"], 500) << r.dump();
  // The HTTP status survives only as text; the reply's own code is 500, not 502.
  EXPECT_EQ(r["mesg"], "502 Bad Gateway");

  SimFault({{"path", "/api/verifysn"}, {"malformed", "true"}});
  r = Line("GET", "/api/verifysn", {{"serial", "PLB7-24C1-00001"}});
  EXPECT_EQ(r["code"], 500) << r.dump();
  // Accepts a data member that is null as well as one that is missing, unlike kAbsent.
  EXPECT_EQ(r.value("data", json()), nullptr);
}

// Tries each endpoint with no token and then with a damaged one. The table holds the same thirteen
// endpoints as the catalogue test below, and a new endpoint has to be added to both by hand.
TEST_F(LineIT, EveryEndpointWantsAValidToken) {
  const std::string kDev = "KVS2TMD05-23A1-00001";
  const struct {
    std::string method, path;
    // Valid values leave the token as the only reason for a refusal; a bad serial could otherwise
    // produce an argument error of its own.
    std::map<std::string, std::string> params;  // otherwise acceptable
  } handlers[] = {
      {"POST", "/api/assemble", {{"psn", "PLB7-24A1-00013"}}},
      {"GET", "/api/compatible", {{"psn", "PLB7-24A1-00001"}, {"dsn", kDev}}},
      {"POST", "/api/complete", {{"sn", kDev}}},
      {"POST", "/api/reg/sn", {{"sn", kDev}}},
      {"POST", "/api/reg/fc", {{"sn", kDev}}},
      {"GET", "/api/verifysn", {{"serial", kDev}}},
      {"GET", "/api/next/sn", {{"pid", "1"}}},
      {"GET", "/api/verify/efuse", {{"cid", "501"}, {"sn", kDev}}},
      {"POST", "/api/verify/efuse", {{"cid", "501"}, {"sn", kDev}, {"ident", "1"}}},
      {"GET", "/api/fwcfg/sn", {{"sn", kDev}}},
      {"GET", "/api/list/plan", {}},
      {"GET", "/api/list/ship", {}},
      {"GET", "/api/jig/init", {{"jid", kJig}}},
  };
  for (const auto& h : handlers) {
    SCOPED_TRACE(h.method + " " + h.path);
    EXPECT_EQ(Call(h.method, h.path, h.params)["mesg"], "missing required argument 't'");
    auto forged = h.params;
    // The real token with one character added, so accepting a token by its beginning alone would
    // fail the test.
    forged["t"] = token_ + "x";
    json r = Call(h.method, h.path, forged);
    EXPECT_EQ(r["code"], 401);
    EXPECT_EQ(r["mesg"], "访问令牌无效");
  }
}

// Flattens the live catalogue into maps of texts and compares them whole, so a changed help text,
// type, required flag or parameter order is a failure.
TEST_F(LineIT, TheCatalogueDescribesTheEndpoints) {
  // "METHOD endpoint" -> help, then each parameter as "name type required help".
  const std::map<std::string, std::vector<std::string>> want = {
      {"POST /api/assemble",
       {"（B网）部件或整机入库", "dsn string false 整机SN", "psn string true 部件SN"}},
      {"GET /api/compatible",
       {"查询整机与部件是否兼容", "dsn string true 整机SN", "psn string true 部件SN"}},
      {"POST /api/complete", {"修改产品状态为生产完成", "sn string true 序列号"}},
      {"POST /api/reg/sn", {"注册出厂记录", "sn string true 序列号"}},
      {"POST /api/reg/fc", {"注册出厂记录", "sn string true 序列号"}},
      {"GET /api/verifysn",
       {"查询整机和/或部件的信息及绑定关系",
        "serial string true 整机和/或部件的SN（两个以逗号分隔）"}},
      {"GET /api/next/sn", {"获取设备序列号", "pid int64 true 生产计划ID"}},
      {"GET /api/verify/efuse",
       {"验证设备是否属于某个发货单,以及获取efuse客户标识", "cid int64 true 订单ID",
        "sn string true 序列号"}},
      {"POST /api/verify/efuse",
       {"为设备设置efuse客户信息", "cid int64 true 订单ID", "ident uint32 true efuse客户标识",
        "sn string true 序列号"}},
      {"GET /api/fwcfg/sn",
       {"根据SN获取配置FC工位要写入的配置项的值",
        "cpu string false CPU型号,配合key为空时使用，用于获取CPU固件信息",
        "key string false 配置项,若key为空则返回规格名称", "sn string true 产品序列号"}},
      {"GET /api/list/plan", {"获取生产计划列表", "model string false 模型名称"}},
      {"GET /api/list/ship", {"获取订单列表"}},
      {"GET /api/jig/init", {"治具注册", "jid string true 治具硬件标识"}},
  };
  // "METHOD endpoint" -> the specimens as "code mesg data".
  const std::map<std::string, std::vector<std::string>> outputs = {
      {"POST /api/assemble", {"200 入库成功 null"}},
      {"POST /api/complete", {"200  null"}},
      {"GET /api/verifysn",
       {"200 提供的一个序列号在库，或两个序列号是部件与整机的关系 null",
        "404 部分/全部序列号未入库 null", "409 提供的两个序列号没有关联 null"}},
      {"GET /api/next/sn", {"200  \"KVS2TMD05-23A1-00001\""}},
      {"GET /api/verify/efuse", {"200  1"}},
      {"GET /api/list/ship", {"200  [{\"client\":\"示例客户(20台)\",\"id\":1}]"}},
  };
  // Sent without a token: the catalogue itself is open.
  json all = Call("GET", "/api", {});
  // Stops the test here, as the loop needs the data of a good reply.
  ASSERT_EQ(all["code"], 200) << all.dump();
  std::map<std::string, std::vector<std::string>> got, got_outputs;
  for (const json& spec : all["data"]) {
    // The verb belongs in the key because /api/verify/efuse is listed once for GET and once for
    // POST.
    const std::string key =
        spec["method"].get<std::string>() + " " + spec["endpoint"].get<std::string>();
    // Endpoints outside the table are passed over. One that is in the table but not in the
    // catalogue leaves no entry in `got` and fails the final comparison.
    if (!want.contains(key)) continue;
    std::vector<std::string>& g = got[key];
    g.push_back(spec["help"][0]);
    for (const json& p : spec["params"]) {
      // The token parameter is checked here and left out of the list, so the table need not repeat
      // it for each endpoint.
      if (p["name"] == "t") {
        EXPECT_EQ(p["help"][0], "访问令牌") << key;
        EXPECT_EQ(p["required"], true) << key;
        continue;
      }
      // For /api/next/sn this gives "pid int64 true 生产计划ID".
      g.push_back(p["name"].get<std::string>() + " " + p["type"].get<std::string>() + " " +
                  (p["required"] ? "true" : "false") + " " + p["help"][0].get<std::string>());
    }
    // An endpoint without specimens creates no entry in got_outputs, which is why `outputs` lists
    // only some of the endpoints.
    for (const json& o : spec.value("output", json::array())) {
      const json& s = o["spec"];
      // An empty mesg leaves two spaces, as in "200  1", and missing data is written as null.
      // Object keys are dumped in alphabetical order, so expected texts must be written that way.
      got_outputs[key].push_back(std::to_string(s["code"].get<int>()) + " " + s.value("mesg", "") +
                                 " " + s.value("data", json()).dump());
    }
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(got_outputs, outputs);
}

}  // namespace
