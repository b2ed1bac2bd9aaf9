// /api/bind: which board a CPU is on (or which CPU a board holds), and binding the two.
#include <nlohmann/json.hpp>

#include "ident/haux.h"
#include "keystore/api.h"
#include "keystore/keys.h"
#include "keystore/relation.h"
#include "keystore/stock.h"
#include "zel/api.h"

namespace keystore::api {

// A CPU ID takes precedence: when both IDs are given, the lookup goes by CPU and the board is only
// compared with the stored one. The board lookup runs when the CPU ID is empty.
zel::ActionResult GetBind(const Deps& deps, zel::Args& args) {
  const std::string cpuid = zel::Get<std::string>(args, "cpuid");
  const std::string board = zel::Get<std::string>(args, "board");
  if (!cpuid.empty()) {
    CPU cpu;
    if (act::Error err = LoadCPU(*deps.db, cpuid, &cpu)) {
      // Only a missing CPU gets a reply here; other load errors go to act::Raise.
      if (IsNotFound(err)) return zel::Reply(404).WithHelpf("CPU'%s'不存在", cpuid);
      act::Raise(err);
    }
    // If UsedBy is empty, any board ID given counts as a mismatch and gets a 409.
    if (!board.empty() && board != cpu.UsedBy) {
      return zel::Reply(409).WithHelpf("CPUID和主板ID不匹配");
    }
    return zel::Reply(200).WithData(nlohmann::json{{"cpuid", cpuid}, {"board", cpu.UsedBy}});
  }
  if (board.empty()) return zel::Reply(400).WithHelpf("必须提供CPUID或主板ID");
  // An unset value means the board was not found, which differs from a board held with an empty
  // CPU ID.
  std::optional<std::string> held;
  act::Assert(LookupBoard(*deps.db, board, &held));
  // The board ID travels as an argument, not as part of the format, so a percent sign in it is
  // printed as it stands.
  if (!held) return zel::Reply(404).WithHelpf("%s", "主板'" + board + "'不存在");
  return zel::Reply(200).WithData(nlohmann::json{{"cpuid", *held}, {"board", board}});
}

zel::ActionResult PostBind(const Deps& deps, zel::Args& args) {
  // The board comes first and the CPU ID second; both are strings, so swapping them would still
  // compile.
  Relation rel{zel::Get<std::string>(args, "board"), zel::Get<std::string>(args, "cpuid")};
  act::Error err = rel.Save(*deps.db);
  // An unknown CPU is the caller's mistake, not a technical failure worth retrying.
  if (IsNotFound(err)) return zel::ReplyFor(err);
  act::Assert(err);
  return zel::Reply(200);
}

zel::APIPtr BindApi(const Deps& deps) {
  return zel::New("/api/bind")
      ->WithHandlers(
          zel::Handler("GET")
              .WithHelp("查询CPU与主版从属关系")
              .WithParams(ident::TokenParam(),
                          zel::NewParam<std::string>("cpuid").WithHelp("CPUID"),
                          zel::NewParam<std::string>("board").WithHelp("主板ID"))
              .WithActions({ident::CheckToken(*deps.ident, ident::Role()),
                            [&deps](zel::Args& args, http::ResponseWriter&, http::Request&) {
                              // `deps` is captured by reference here and in the POST action, so
                              // the object passed to BindApi must outlive the returned API.
                              return GetBind(deps, args);
                            }}),
          zel::Handler("POST")
              .WithHelp("绑定CPU与主板")
              .WithParams(ident::TokenParam(),
                          zel::NewParam<std::string>("cpuid").IsRequired().WithHelp("CPUID"),
                          zel::NewParam<std::string>("board").IsRequired().WithHelp("主板ID"))
              .WithActions({ident::CheckToken(*deps.ident, ident::Role()),
                            [&deps](zel::Args& args, http::ResponseWriter&, http::Request&) {
                              return PostBind(deps, args);
                            }}))
      // Its reads are a token check and store reads; its writes go to the worker pool.
      ->NonBlocking(zel::IsRead);
}

}  // namespace keystore::api
