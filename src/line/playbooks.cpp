// The jigs' playbook traffic: the playbooks of a jig and their text (relayed from the ERP),
// test-report upload, the flow check, station fit and the production-state query. The
// handlers keep no state of their own.
#include <filesystem>
#include <nlohmann/json.hpp>

#include "act/refusal.h"
#include "erp/erp.h"
#include "factory/serial.h"
#include "http/response.h"
#include "line/api.h"
#include "line/endpoint.h"
#include "line/records.h"
#include "line/reports.h"
#include "mfg/playbook.h"
#include "rask/rask.h"

namespace line::api {
namespace {

using nlohmann::json;

// A domain error as the jig sees it: a refusal or a carried reply as they stand, any other
// failure as code 500 with its text.
zel::ActionResult Failure(const act::Error& err) {
  if (err.As<act::Refusal>() != nullptr || zel::ReplyOf(err) != nullptr) {
    return zel::ReplyFor(err);
  }
  return err;
}

// The ERP's record of the jig, validated; a reply when the ERP does not know it or it is
// not valid.
std::optional<zel::ActionResult> CheckJig(const std::string& jid, erp::JigConfig* jig) {
  std::optional<erp::JigConfig> found = erp::LoadJig(jid);
  if (!found) return zel::Reply(404).WithHelpf("治具不存在");
  if (act::Error err = found->Validate()) return err;
  *jig = std::move(*found);
  return std::nullopt;
}

zel::APIPtr PlaybookApi(const Deps& deps) {
  zel::Handler get = Declare("GET", "获取治具脚本");
  get.WithParams(ident::TokenParam(), Text("jid", "治具标识").IsRequired(),
                 Text("station", "剧本ID"))
      .WithReplySpec({zel::Reply::Raw(200).WithMimeType("application/yaml").WithHelp("剧本数据")});
  get.WithActions(
      {ident::CheckToken(*deps.ident, ident::Role()),
       [](zel::Args& args, http::ResponseWriter& w, http::Request&) -> zel::ActionResult {
         erp::JigConfig jig;
         if (auto refused = CheckJig(zel::Get<std::string>(args, "jid"), &jig)) {
           return *refused;
         }
         // The ERP's export goes to the jig as it arrives; a transfer that fails
         // once begun is cut, never completed.
         act::Assert(erp::GetPlayBook(zel::Get<std::string>(args, "station"),
                                      [&w](std::string_view piece) { return w.Write(piece); }));
         return {};
       }});
  return zel::New("/api/playbook")->WithHandlers(std::move(get));
}

zel::APIPtr PlaybooksApi(const Deps& deps) {
  zel::Handler get = Declare("GET", "获取适合治具的剧本清单");
  get.WithParams(ident::TokenParam(), Text("jid", "治具标识"));
  Run(get, deps, [](zel::Args& args) -> zel::ActionResult {
    erp::JigConfig jig;
    if (auto refused = CheckJig(zel::Get<std::string>(args, "jid"), &jig)) return *refused;
    const std::optional<std::vector<erp::Book>> books = erp::GetPlayBooks(jig.UUID);
    return zel::Reply(200).WithData(books ? json(*books) : json(nullptr));
  });
  return zel::New("/api/playbooks")->WithHandlers(std::move(get));
}

zel::APIPtr StockReportApi(const Deps& deps) {
  zel::Handler post = Declare("POST", "测试报告上传（除CPU外的其他工序）");
  post.WithParams(ident::TokenParam(), Text("jid", "治具标识").IsRequired(),
                  Text("pbname", "提交剧本文件名称 例:20231221_114835.B0.yaml").IsRequired(),
                  Text("data", "zip文件名").IsRequired());
  Run(
      post, deps,
      [&deps](zel::Args& args) -> zel::ActionResult {
        if (!erp::LoadJig(zel::Get<std::string>(args, "jid"))) {
          return zel::Reply(404).WithHelpf("治具信息不存在");
        }
        const std::string data = zel::Get<std::string>(args, "data");
        reports::ReportFolders folders{
            .reports = deps.report_dir, .uploads = deps.upload_store, .limits = deps.report_limits};
        if (deps.upload_isolated) {
          folders.uploads += "/" + rask::TokenFolder(zel::Get<std::string>(args, "t"));
        }
        mfg::Playbook pb;
        if (act::Error err =
                reports::LoadPlayBook(folders, data, zel::Get<std::string>(args, "pbname"), &pb)) {
          return Failure(err);
        }
        auto serial = pb.results.find(pb.ident);
        if (serial == pb.results.end()) return zel::Reply(400).WithHelpf("缺少字段'%s'", pb.ident);
        const std::string archive = folders.uploads + "/" + data;
        act::Assert(erp::Upload(archive));
        erp::SetReport(serial->second, data);
        // The ERP holds the archive now; the store's cleaner takes it if this fails.
        std::error_code ignored;
        std::filesystem::remove(archive, ignored);
        if (pb.stat == "abort") erp::SetRepair(serial->second);
        return zel::Reply(200);
      },
      ident::kAdministrator);
  return zel::New("/api/stock/report")->WithHandlers(std::move(post));
}

zel::APIPtr FlowCheckApi(const Deps& deps) {
  zel::Handler get = Declare("GET", "检查指定序列号的硬件的生产工位流程进度");
  get.WithParams(ident::TokenParam(),
                 records::SerialParam("serial", "'%[2]s'不是一个合法的序列号")
                     .IsRequired()
                     .WithHelp("硬件序列号"),
                 Text("stations", "需要过的工位列表,格式：B0,B1,B2||B100").IsRequired());
  Run(get, deps, [](zel::Args& args) -> zel::ActionResult {
    const std::string serial = zel::Get<factory::SN>(args, "serial").String();
    const erp::SnVerification v = erp::VerifySN(serial);
    if (v.code != 200) {
      zel::Reply reply(v.code);
      if (!v.mesg.empty()) reply.WithHelpf("%s", v.mesg);
      return reply;
    }
    reports::Progress progress;
    if (act::Error err = reports::GetProgress(serial, &progress)) return Failure(err);
    const std::optional<std::vector<std::string>> missing =
        reports::MissingStations(zel::Get<std::string>(args, "stations"), progress);
    return zel::Reply(200).WithData(missing ? json(*missing) : json(nullptr));
  });
  return zel::New("/api/flowchk")->WithHandlers(std::move(get));
}

zel::APIPtr FitStationApi(const Deps& deps) {
  zel::Handler get = Declare("GET", "检查工位与硬件型号是否匹配");
  get.WithParams(ident::TokenParam(), Text("station", "工位ID").IsRequired(),
                 Text("model", "硬件型号").IsRequired())
      .WithReplySpec({zel::Reply(200).WithHelpf("工位可以处理该型号"),
                      zel::Reply(422).WithHelpf("工位不能处理该型号")});
  Run(get, deps, [&deps](zel::Args& args) -> zel::ActionResult {
    const std::string station = zel::Get<std::string>(args, "station");
    const std::string model = zel::Get<std::string>(args, "model");
    auto it = deps.station_models.find(station);
    if (it != deps.station_models.end() &&
        (it->second.empty() ||
         std::find(it->second.begin(), it->second.end(), model) != it->second.end())) {
      return zel::Reply(200);
    }
    return zel::Reply(400).WithHelpf("工位%s不适配硬件型号'%s'", station, model);
  });
  // A token check (a store read, which never waits for a writer) and a table lookup.
  return zel::New("/api/fitstation")->WithHandlers(std::move(get))->NonBlocking();
}

zel::APIPtr ProdApi(const Deps& deps) {
  zel::Handler get = Declare("GET", "获取设备当前工序完成情况");
  get.WithParams(ident::TokenParam(), Text("sn", "硬件序列号").IsRequired());
  Run(get, deps,
      [](zel::Args&) -> zel::ActionResult { return zel::Reply(501).WithHelpf("TODO: 正在调试"); });
  return zel::New("/api/prod")->WithHandlers(std::move(get))->NonBlocking();
}

}  // namespace

std::vector<zel::APIPtr> PlaybookApis(const Deps& deps) {
  return {PlaybookApi(deps),   PlaybooksApi(deps),   StockReportApi(deps),
          FlowCheckApi(deps), FitStationApi(deps), ProdApi(deps)};
}

void RegisterPlaybooks(const Deps& deps) {
  for (const zel::APIPtr& a : PlaybookApis(deps)) zel::Register(a);
}

}  // namespace line::api
