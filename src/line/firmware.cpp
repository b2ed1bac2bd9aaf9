// The firmware proxy. Downloads stream from the firmware release service to the jig as they
// arrive, held back by the jig's pace, so an image is never held whole; the key material
// sent upstream (a device's CPU key or the default key) travels only in the upstream query
// and never reaches a log line, a failure text or a reply.
#include "line/firmware.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "act/act.h"
#include "erp/erp.h"
#include "factory/semver.h"
#include "factory/serial.h"
#include "http/response.h"
#include "httpc/client.h"
#include "keystore/relation.h"
#include "keystore/stock.h"
#include "line/api.h"
#include "zel/api.h"

namespace line::api {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The release and version-list services get no overall time limit (a large image over a
// slow line takes long), but a service that cannot be reached, or that sends nothing at all
// for a minute, must not hold a worker for ever.
constexpr auto kConnectTimeout = 10s;
constexpr auto kIdleLimit = 60s;
// The full-version-list service answers within this or not at all.
constexpr auto kFullVersionsTimeout = 9s;

// The jig named by `jid` when one is given, which the ERP must know; a reply when it does
// not. An ERP failure raises.
std::optional<zel::Reply> CheckJig(const zel::Args& args) {
  const std::string jid = zel::Get<std::string>(args, "jid");
  if (jid.empty() || erp::LoadJig(jid)) return std::nullopt;
  return zel::Reply::Raw(404).WithHelpf("治具'%s'不存在", jid);
}

zel::Reply BadSerial(int code, const std::string& serial) {
  return zel::Reply::Raw(code).WithHelpf("无效的SN'%s'", serial);
}

// A request to an upstream service without a time limit of its own.
httpc::HttpRequest UpstreamRequest(const std::string& url, const httpc::Form& query) {
  httpc::HttpRequest req;
  act::Assert(httpc::MakeRequest("GET", url, query, &req));
  req.deadline = httpc::kNoDeadline;
  req.connect_timeout = kConnectTimeout;
  req.idle_timeout = kIdleLimit;
  return req;
}

bool IsDecimal(const std::string& text) {
  return !text.empty() && text.size() <= 19 &&
         text.find_first_not_of("0123456789") == std::string::npos;
}

// The text under `key` of a JSON object: "" when absent or null; a type error otherwise.
std::string TextOf(const json& object, const char* key) {
  if (!object.is_object())
    throw json::type_error::create(302, "a list item is not an object", nullptr);
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  return it->get<std::string>();
}

// The list under `key`: empty when absent or null; a type error when not a list.
const json& ListOf(const json& object, const char* key) {
  static const json kEmpty = json::array();
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return kEmpty;
  if (!it->is_array()) {
    throw json::type_error::create(302, std::string("'") + key + "' is not a list", nullptr);
  }
  return *it;
}

}  // namespace

FirmwareTarget SplitFirmwareVersion(std::string_view ver) {
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    std::size_t cut = ver.find('_', start);
    pieces.push_back(ver.substr(start, cut == std::string_view::npos ? cut : cut - start));
    if (cut == std::string_view::npos) break;
    start = cut + 1;
  }
  FirmwareTarget t;
  std::string_view text;
  switch (pieces.size()) {
    case 1:
      t.model = "DEFAULT";
      text = pieces[0];
      break;
    case 2:
      t.model = pieces[0];
      text = pieces[1];
      break;
    case 3:
      t.model = pieces[0];
      t.fm = pieces[1];
      text = pieces[2];
      break;
    default:
      break;
  }
  const factory::Version v = factory::ParseVersion(text);
  t.ver = act::Sprintf("%d.%d.%d", v.major, v.minor, v.patch);
  return t;
}

act::Error ReadFullVersions(std::string_view body, int* code, std::string* mesg, json* data) {
  try {
    const json answer = json::parse(body);
    if (!answer.is_object()) return act::Error("full versions: the answer is not a JSON object");
    auto c = answer.find("code");
    if (c == answer.end() || !c->is_number_integer()) {
      return act::Error("full versions: 'code' missing or not an integer");
    }
    json out = json::array();
    for (const json& entry : ListOf(answer, "data")) {
      json item = json::object();
      item["full"] = TextOf(entry, "full_ver");
      for (const json& artifact : ListOf(entry, "artifacts")) {
        item[TextOf(artifact, "type")] = TextOf(artifact, "ver");
      }
      out.push_back(std::move(item));
    }
    *code = c->get<int>();
    *mesg = TextOf(answer, "mesg");
    *data = std::move(out);
    return {};
  } catch (const json::exception& e) {
    return act::Error(std::string("full versions: ") + e.what());
  }
}

zel::ActionResult GetFirmware(const Deps& deps, zel::Args& args, http::ResponseWriter& w) {
  if (std::optional<zel::Reply> refused = CheckJig(args)) return *refused;
  const FirmwareTarget target = SplitFirmwareVersion(zel::Get<std::string>(args, "ver"));
  httpc::Form query{{"ftype", {zel::Get<std::string>(args, "ftype")}},
                    {"tag", {zel::Get<std::string>(args, "vtype")}},
                    {"model", {target.model}},
                    {"fm", {target.fm}},
                    {"ver", {target.ver}}};

  if (const std::string text = zel::Get<std::string>(args, "serial"); !text.empty()) {
    factory::SN sn;
    act::Assert(sn.Parse(text));
    const std::string serial = sn.String();
    if (target.model != "DEFAULT" && target.model != sn.Model()) {
      return zel::Reply::Raw(400).WithHelpf("SN'%s'与固件型号'%s'不匹配", serial, target.model);
    }
    // The key exactly as GET /api/keygen gives it, with its batch, from one snapshot; a
    // missing or disabled master key is refused as there.
    const keystore::Deps& ks = *deps.keystore;
    bool bound = false;
    std::string key, batch;
    act::Error err = keystore::BoardKeyMaterial(*ks.db, ks.seal_key, serial, &bound, &key, &batch);
    if (!err && !bound) return BadSerial(400, serial);
    if (err) return zel::ReplyFor(err);
    query["key"] = {std::move(key)};
    query["batch"] = {std::move(batch)};
  } else {
    query["key"] = {deps.default_fw_key};
    query["batch"] = {"default"};
  }

  httpc::HttpRequest req = UpstreamRequest(deps.frs_addr + "/api/fw", query);
  req.on_head = [&w](const httpc::HttpResponse& head) -> act::Error {
    if (head.status != 200) return act::Error(head.status_text);
    w.Header().Set("Content-Type", "application/octet-stream");
    w.Header().Set("Content-Disposition", head.headers.Get("Content-Disposition"));
    w.Header().Set("X-FileName", head.headers.Get("X-FileName"));
    // The jig shows progress and tells a complete file by it; a body that breaks off then
    // also stays short of it.
    if (const std::string length = head.headers.Get("Content-Length");
        IsDecimal(length) && !head.headers.Has("Transfer-Encoding")) {
      w.Header().Set("Content-Length", length);
    }
    w.WriteHeader(200);
    return w.Flush();
  };
  // Each piece waits until the jig has taken most of what went before; a jig that has gone
  // fails the write, which ends the upstream transfer at once.
  req.sink = [&w](std::string_view piece) { return w.Write(piece); };
  act::Assert(httpc::ExecHttpRequest(req));
  return {};
}

zel::ActionResult HeadFirmware(const Deps& deps, zel::Args& args, http::ResponseWriter& w) {
  if (std::optional<zel::Reply> refused = CheckJig(args)) return *refused;
  const std::string text = zel::Get<std::string>(args, "serial");
  if (text.empty()) return zel::Reply::Raw(400).WithHelpf("missing 'jid' or 'serial'");
  factory::SN sn;
  act::Assert(sn.Parse(text));
  const std::string serial = sn.String();
  const keystore::Deps& ks = *deps.keystore;
  std::optional<std::string> cpuid;
  act::Assert(keystore::LookupBoard(*ks.db, serial, &cpuid));
  if (!cpuid) return BadSerial(404, serial);
  keystore::CPU cpu;
  act::Assert(keystore::LoadCPU(*ks.db, *cpuid, &cpu));
  const std::string number = std::to_string(cpu.MKey);
  w.Header().Set("X-MasterKey", number);
  return zel::Reply::Raw(200).WithBytes(number);
}

zel::ActionResult GetFirmwareVersions(const Deps& deps, zel::Args& args) {
  const httpc::Form query{{"ftype", {zel::Get<std::string>(args, "ftype")}},
                          {"tag", {zel::Get<std::string>(args, "tag")}},
                          {"upd", {std::to_string(zel::Get<long long>(args, "upd"))}},
                          {"ver", {zel::Get<std::string>(args, "ver")}}};
  json data;
  act::Assert(httpc::ExecHttpRequest(
      UpstreamRequest(deps.frs_addr + "/api/fw/version", query),
      [&data](const httpc::HttpRequest&, const httpc::HttpResponse& resp) -> act::Error {
        if (resp.status != 200) return act::Error(resp.status_text);
        json answer = json::parse(resp.body, nullptr, false);
        if (!answer.is_object()) return act::Error("firmware versions: not a JSON object");
        auto it = answer.find("data");
        if (it == answer.end() || !it->is_array()) {
          return act::Error("firmware versions: 'data' is not a list");
        }
        data = std::move(*it);
        return {};
      }));
  return zel::Reply(200).WithData(data);
}

zel::ActionResult GetFullVersions(const Deps& deps, zel::Args& args) {
  factory::SN sn;
  if (act::Error err = sn.Parse(zel::Get<std::string>(args, "sn"))) {
    return zel::Reply(400).WithHelpf("%s", err.Text());
  }
  httpc::HttpRequest req;
  act::Assert(httpc::MakeRequest("GET", deps.ccs_addr + "/api/fwvers",
                                 {{"brief", {"1"}}, {"sn", {sn.String()}}}, &req));
  req.deadline = std::chrono::steady_clock::now() + kFullVersionsTimeout;
  int code = 0;
  std::string mesg;
  json data;
  act::Assert(
      httpc::ExecHttpRequest(req, [&](const httpc::HttpRequest&, const httpc::HttpResponse& resp) {
        return ReadFullVersions(resp.body, &code, &mesg, &data);
      }));
  if (code != 200) return zel::Reply(code).WithHelpf("%s", mesg);
  return zel::Reply(200).WithData(data);
}

void RegisterFirmware(const Deps& deps) {
  auto bound = [&deps](auto fn) {
    return [&deps, fn](zel::Args& args, http::ResponseWriter& w, http::Request&) {
      return fn(deps, args, w);
    };
  };
  zel::Register(zel::New("/api/fw")->WithHandlers(
      zel::Handler("GET")
          .WithHelp("获取固件程序")
          .WithRawReply()
          .WithReplySpec({zel::Reply::Raw(200)
                              .WithMimeType("application/octet-stream")
                              .WithHelp("固件二进制代码")})
          .WithParams(
              zel::NewParam<std::string>("ftype")
                  .IsRequired()
                  .WithHelp("固件类型")
                  .WithCheckers(zel::ValueIsOneOf<std::string>("ap", "mcu").WithHelp("ap或mcu")),
              zel::NewParam<std::string>("vtype")
                  .WithHelp("版本类型")
                  .WithCheckers(
                      zel::ValueIsOneOf<std::string>("ota", "base", "boot", "rom", "app")
                          .WithHelp("ota=MCU升级固件;base=烧录固件;boot=MCU引导程序;rom=AP系统"
                                    "升级固件;app=AP应用程序升级包")),
              zel::NewParam<std::string>("jid").WithHelp("治具标识"),
              zel::NewParam<std::string>("serial").WithHelp("serial"),
              zel::NewParam<std::string>("ver").WithHelp("版本号"))
          .WithActions({bound(GetFirmware)}),
      zel::Handler("HEAD")
          .WithHelp("获取治具或设备的母密钥序号")
          .WithRawReply()
          .WithReplySpec({zel::Reply::Raw(200).WithHelp("母密钥序号")})
          .WithParams(zel::NewParam<std::string>("jid").WithHelp("治具标识"),
                      zel::NewParam<std::string>("serial").WithHelp("serial"))
          .WithActions({bound(HeadFirmware)})));
  zel::Register(
      zel::New("/api/fw/version")
          ->WithHandlers(
              zel::Handler("GET")
                  .WithHelp("获取固件版本列表")
                  .WithParams(zel::NewParam<std::string>("ftype").WithHelp(
                                  "固件类型:ap获取mcu,为空时表示获取统一版本号"),
                              zel::NewParam<std::string>("ver").WithHelp("版本号"),
                              zel::NewParam<std::string>("tag")
                                  .WithDefault("fw")
                                  .WithHelp("版本对象")
                                  .WithCheckers(zel::ValueIsOneOf<std::string>("ver", "fw")
                                                    .WithHelp("ver=版本号,fw=固件")),
                              zel::NewParam<long long>("upd").WithDefault(0).WithHelp(
                                  "更新时间戳(秒),用于获取此时间之后的版本"))
                  .WithActions({[&deps](zel::Args& args, http::ResponseWriter&, http::Request&) {
                    return GetFirmwareVersions(deps, args);
                  }})));
  zel::Register(
      zel::New("/api/fullvers")
          ->WithHandlers(
              zel::Handler("GET")
                  .WithHelp("获取适配指定设备的固件大版本列表")
                  .WithReplySpec({zel::Reply(200).WithHelp("适配的固件大小版本号信息"),
                                  zel::Reply(404).WithHelp("设备不存在(未入库)")})
                  .WithParams(zel::NewParam<std::string>("sn").WithHelp("设备序列号"))
                  .WithActions({[&deps](zel::Args& args, http::ResponseWriter&, http::Request&) {
                    return GetFullVersions(deps, args);
                  }})));
}

}  // namespace line::api
