// The line record endpoints: each checks the caller's token, reads its parameters, calls one
// or two ERP operations and answers from the ERP's answer. Nothing is stored here.
#include "line/records.h"

#include <any>
#include <mutex>
#include <nlohmann/json.hpp>
#include <typeindex>

#include "factory/serial.h"
#include "ident/haux.h"
#include "line/api.h"
#include "line/endpoint.h"

namespace line {
namespace records {
namespace {

using api::Declare;
using api::Run;
using api::Text;
using nlohmann::json;

// A reply with the ERP's message, which is already rendered text.
zel::Reply WithMesg(zel::Reply reply, const std::string& mesg) {
  // The message goes in as an argument, so a percent sign in it is not taken for a format
  // directive. An empty one leaves the reply without help text.
  if (!mesg.empty()) reply.WithHelpf("%s", mesg);
  return reply;
}

// The items of a verification as reply data: null when the ERP sent none.
json Items(const erp::SnVerification& v) { return v.items ? json(*v.items) : json(nullptr); }

// The parsed serial of an SN parameter, canonical.
std::string Canonical(const zel::Args& args, std::string_view name) {
  // Works only for a parameter declared with SerialParam, whose checker puts a factory::SN in
  // place of the text. A Text parameter holds a std::string and must be parsed by its handler.
  return zel::Get<factory::SN>(args, name).String();
}

// ---- the endpoints ----

zel::APIPtr AssembleApi(const Deps& deps) {
  zel::Handler post = Declare("POST", "（B网）部件或整机入库");
  post.WithParams(ident::TokenParam(), SerialParam("psn").IsRequired().WithHelp("部件SN"),
                  SerialParam("dsn").WithHelp("整机SN"))
      .WithReplySpec({zel::Reply(200).WithHelpf("入库成功")});
  Run(post, deps, [](zel::Args& args) {
    std::optional<std::string> dsn;
    // `dsn` is optional and is read only when present. Left unset, it makes Assemble deal with the
    // part alone.
    if (args.Has("dsn")) dsn = Canonical(args, "dsn");
    return Assemble(AssembleOps{}, Canonical(args, "psn"), dsn);
  });
  return zel::New("/api/assemble")->WithHandlers(std::move(post));
}

zel::APIPtr CompatibleApi(const Deps& deps) {
  zel::Handler get = Declare("GET", "查询整机与部件是否兼容");
  get.WithParams(ident::TokenParam(), Text("dsn", "整机SN").IsRequired(),
                 Text("psn", "部件SN").IsRequired());
  Run(get, deps, [](zel::Args& args) {
    // The part goes first in this call, although the parameters are declared with the whole unit
    // first. The reply is 200 whenever the call returns.
    erp::IsCompatible(zel::Get<std::string>(args, "psn"), zel::Get<std::string>(args, "dsn"));
    return zel::Reply(200);
  });
  return zel::New("/api/compatible")->WithHandlers(std::move(get));
}

zel::APIPtr CompleteApi(const Deps& deps) {
  zel::Handler post = Declare("POST", "修改产品状态为生产完成");
  post.WithParams(ident::TokenParam(), Text("sn", "序列号").IsRequired())
      .WithReplySpec({zel::Reply(200)});
  Run(post, deps, [](zel::Args& args) {
    const std::string text = zel::Get<std::string>(args, "sn");
    factory::SN sn;
    // Parse returns an error, so a true result means the text was refused. The parameter is plain
    // Text, which is why the check is here; the ERP then gets the canonical form, not the text as
    // typed.
    if (sn.Parse(text)) return zel::Reply(400).WithHelpf("'%s'不是一个合法的序列号", text);
    erp::Complete(sn.String());
    return zel::Reply(200);
  });
  return zel::New("/api/complete")->WithHandlers(std::move(post));
}

zel::APIPtr RegSnApi(const Deps& deps) {
  zel::Handler post = Declare("POST", "注册出厂记录");
  post.WithParams(ident::TokenParam(), SerialParam("sn").IsRequired().WithHelp("序列号"));
  Run(post, deps, [](zel::Args& args) {
    const std::string sn = Canonical(args, "sn");
    erp::SnVerification v = erp::VerifySN(sn);
    // Only 404, a serial the ERP does not know yet, leads on to registration. Any other code is
    // relayed with its message and nothing is registered, so a serial answered with 200 is not
    // registered a second time.
    if (v.code != 404) return WithMesg(zel::Reply(v.code), v.mesg);
    erp::RegisterSN(sn);
    return zel::Reply(200);
  });
  return zel::New("/api/reg/sn")->WithHandlers(std::move(post));
}

zel::APIPtr RegFcApi(const Deps& deps) {
  zel::Handler post = Declare("POST", "注册出厂记录");
  post.WithParams(ident::TokenParam(), Text("sn", "序列号").IsRequired());
  Run(post, deps, [](zel::Args& args) {
    // The text is passed on as received, without the parsing that /api/reg/sn applies to its
    // serial.
    erp::RegisterFc(zel::Get<std::string>(args, "sn"));
    return zel::Reply(200);
  });
  return zel::New("/api/reg/fc")->WithHandlers(std::move(post));
}

zel::APIPtr VerifySnApi(const Deps& deps) {
  zel::Handler get = Declare("GET", "查询整机和/或部件的信息及绑定关系");
  get.WithParams(ident::TokenParam(),
                 Text("serial", "整机和/或部件的SN（两个以逗号分隔）").IsRequired())
      .WithReplySpec(
          {zel::Reply(404).WithHelpf("部分/全部序列号未入库"),
           zel::Reply(409).WithHelpf("提供的两个序列号没有关联"),
           zel::Reply(200).WithHelpf("提供的一个序列号在库，或两个序列号是部件与整机的关系")});
  Run(get, deps, [](zel::Args& args) {
    // One serial or two joined by a comma go to the ERP unsplit, and its code becomes the code of
    // the reply.
    erp::SnVerification v = erp::VerifySN(zel::Get<std::string>(args, "serial"));
    return WithMesg(zel::Reply(v.code).WithData(Items(v)), v.mesg);
  });
  return zel::New("/api/verifysn")->WithHandlers(std::move(get));
}

zel::APIPtr NextSnApi(const Deps& deps) {
  zel::Handler get = Declare("GET", "获取设备序列号");
  get.WithParams(ident::TokenParam(),
                 zel::NewParam<std::int64_t>("pid").IsRequired().WithHelp("生产计划ID"))
      .WithReplySpec({zel::Reply(200).WithData("KVS2TMD05-23A1-00001")});
  Run(get, deps, [](zel::Args& args) {
    return zel::Reply(200).WithData(erp::GetNextSn(zel::Get<std::int64_t>(args, "pid")));
  });
  return zel::New("/api/next/sn")->WithHandlers(std::move(get));
}

zel::APIPtr VerifyEfuseApi(const Deps& deps) {
  // Builds a new parameter at each call, so the GET and POST handlers declare `cid` by the same
  // rules without sharing an object.
  auto cid = [] { return zel::NewParam<std::int64_t>("cid").IsRequired().WithHelp("订单ID"); };
  zel::Handler get = Declare("GET", "验证设备是否属于某个发货单,以及获取efuse客户标识");
  get.WithParams(ident::TokenParam(), cid(), Text("sn", "序列号").IsRequired())
      .WithReplySpec({zel::Reply(200).WithData(1)});
  Run(get, deps, [](zel::Args& args) {
    return zel::Reply(200).WithData(
        erp::VerifyEfuse(zel::Get<std::int64_t>(args, "cid"), zel::Get<std::string>(args, "sn")));
  });
  zel::Handler post = Declare("POST", "为设备设置efuse客户信息");
  post.WithParams(ident::TokenParam(), cid(), Text("sn", "序列号").IsRequired(),
                  zel::NewParam<std::uint32_t>("ident").IsRequired().WithHelp("efuse客户标识"));
  Run(post, deps, [](zel::Args& args) {
    erp::SetEfuse(zel::Get<std::int64_t>(args, "cid"), zel::Get<std::string>(args, "sn"),
                  zel::Get<std::uint32_t>(args, "ident"));
    return zel::Reply(200);
  });
  return zel::New("/api/verify/efuse")->WithHandlers(std::move(get), std::move(post));
}

zel::APIPtr FwCfgApi(const Deps& deps) {
  zel::Handler get = Declare("GET", "根据SN获取配置FC工位要写入的配置项的值");
  get.WithParams(ident::TokenParam(), Text("sn", "产品序列号").IsRequired(),
                 Text("key", "配置项,若key为空则返回规格名称"),
                 Text("cpu", "CPU型号,配合key为空时使用，用于获取CPU固件信息"));
  Run(get, deps, [](zel::Args& args) {
    return zel::Reply(200).WithData(erp::GetFcCfg(zel::Get<std::string>(args, "sn"),
                                                  zel::Get<std::string>(args, "key"),
                                                  zel::Get<std::string>(args, "cpu")));
  });
  return zel::New("/api/fwcfg/sn")->WithHandlers(std::move(get));
}

zel::APIPtr ListPlanApi(const Deps& deps) {
  zel::Handler get = Declare("GET", "获取生产计划列表");
  get.WithParams(ident::TokenParam(), Text("model", "模型名称"));
  Run(get, deps, [](zel::Args& args) {
    // A default json is null, so that is the reply's data if the call leaves it unset.
    json plans;
    erp::GetPlanList(zel::Get<std::string>(args, "model"), &plans);
    return zel::Reply(200).WithData(plans);
  });
  return zel::New("/api/list/plan")->WithHandlers(std::move(get));
}

zel::APIPtr ListShipApi(const Deps& deps) {
  zel::Handler get = Declare("GET", "获取订单列表");
  get.WithParams(ident::TokenParam())
      .WithReplySpec(
          {zel::Reply(200).WithData(json::array({{{"id", 1}, {"client", "示例客户(20台)"}}}))});
  Run(get, deps, [](zel::Args&) {
    json orders;
    erp::GetShip(&orders);
    return zel::Reply(200).WithData(orders);
  });
  return zel::New("/api/list/ship")->WithHandlers(std::move(get));
}

zel::APIPtr JigInitApi(const Deps& deps) {
  zel::Handler get = Declare("GET", "治具注册");
  get.WithParams(ident::TokenParam(), Text("jid", "治具硬件标识").IsRequired());
  Run(get, deps, [](zel::Args& args) {
    const std::string jid = zel::Get<std::string>(args, "jid");
    std::optional<erp::JigConfig> jig = erp::LoadJig(jid);
    // Only an unknown jig is registered, so a repeated call finds the existing record and answers
    // from it.
    if (!jig) jig = erp::RegisterJig(jid);
    // The nested braces build an object, not an array, because the inner pair starts with a
    // string. A BookCnt of 0 gives {"init": false}, and 3 gives {"init": true}.
    return zel::Reply(200).WithData(json{{"init", jig->BookCnt > 0}});
  });
  return zel::New("/api/jig/init")->WithHandlers(std::move(get));
}

}  // namespace

// Declared as a string parameter, but its checker yields the parsed serial, so handlers must read
// it as factory::SN. `refusal` is the format of the message for a text that does not parse.
zel::Param<std::string> SerialParam(std::string_view name, std::string refusal) {
  // The API call log writes a parsed serial as its canonical text.
  static std::once_flag logged_as_text;
  // SerialParam runs once for each serial parameter declared, while the log form belongs to the
  // type and is registered once per process.
  std::call_once(logged_as_text, [] {
    zel::RegisterJsonForm(typeid(factory::SN), [](const std::any& v) {
      return json(std::any_cast<const factory::SN&>(v).String());
    });
  });
  return zel::NewParam<std::string>(name).WithCheckers(
      zel::NewChecker<std::string>([refusal](const std::string& text) -> zel::CheckResult {
        factory::SN sn;
        // A refusal carries no value, only the format and its arguments: the text and the parser's
        // error. The checker keeps its own copy of `refusal`, since it runs long after this
        // function has returned.
        if (act::Error err = sn.ParseX(text)) return {{}, refusal, {text, err.Text()}};
        return {std::move(sn), {}, {}};
      }));
}

// Verifies the part alone, then the pair if `dsn` is given, and stocks only what is missing. For
// an unknown part P without `dsn`, the first check gives 404, stock(P, {}) runs and the reply is
// 200. For a known P with a unit D, "P,D" is verified, and a 404 leads to stock(D, {P}).
zel::Reply Assemble(const AssembleOps& ops, const std::string& psn,
                    const std::optional<std::string>& dsn) {
  const erp::SnVerification part = ops.verify(psn);
  // An unreachable or failing ERP says nothing about the part: never answer it as stocked.
  if (part.code >= 500) return WithMesg(zel::Reply(part.code), part.mesg);
  // Must come before the test for a missing `dsn`, which would otherwise answer a 406 with 200.
  if (part.code == 406) return WithMesg(zel::Reply(406), part.mesg);
  if (part.code == 404) {
    // An unknown part is not stocked on the way to being bound: with a `dsn` the request ends here
    // and nothing is written.
    if (dsn) return WithMesg(zel::Reply(404), part.mesg);
    ops.stock(psn, {});
    // The items come from the check made before stocking, so they do not show the new record.
    return zel::Reply(200).WithData(Items(part));
  }
  // Any code that got past the tests above counts as a known part, and without a `dsn` nothing is
  // left to do.
  if (!dsn) return zel::Reply(200).WithData(Items(part));

  const erp::SnVerification pair = ops.verify(psn + "," + *dsn);
  switch (pair.code) {
    case 200:
      return WithMesg(zel::Reply(200).WithData(Items(pair)), pair.mesg);
    // The part was found by the first check, so the pair still has to be recorded by the stock
    // call below.
    case 404:
      break;
    case 409:
      // The state is read from the first answer, about the part alone, not from the pair's. A
      // first item with Status 1 refuses the request; with another status, or no items, the part
      // goes on to be stocked under `dsn`. The tests run in this order because front() needs a
      // non-empty list.
      if (part.items && !part.items->empty() && part.items->front().Status == 1) {
        return zel::Reply(400).WithHelpf("主板已经绑定到其他设备");
      }
      break;
    default:
      // Takes in a failure of the second check too: a 503 here is relayed and never reaches the
      // stock call.
      return WithMesg(zel::Reply(pair.code).WithData(Items(pair)), pair.mesg);
  }
  // Reached only after a 404 for the pair, or a 409 whose part is not held by Status 1.
  ops.stock(*dsn, {psn});
  return zel::Reply(200);
}

// Building the handlers dereferences `deps.ident` for their token checks, so it must be set before
// this is called.
std::vector<zel::APIPtr> Apis(const Deps& deps) {
  return {AssembleApi(deps), CompatibleApi(deps), CompleteApi(deps), RegSnApi(deps),
          RegFcApi(deps),    VerifySnApi(deps),   NextSnApi(deps),   VerifyEfuseApi(deps),
          FwCfgApi(deps),    ListPlanApi(deps),   ListShipApi(deps), JigInitApi(deps)};
}

}  // namespace records

namespace api {

void RegisterRecords(const Deps& deps) {
  for (const zel::APIPtr& a : records::Apis(deps)) zel::Register(a);
}

}  // namespace api
}  // namespace line
