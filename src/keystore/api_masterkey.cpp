// /api/masterkey: administrators list, create, rename, disable and enable master keys. Keys
// are never deleted, and their bytes never leave the service.
#include <nlohmann/json.hpp>

#include "ident/haux.h"
#include "keystore/api.h"
#include "keystore/keys.h"
#include "zel/api.h"

namespace keystore::api {

// Lists the master keys in the state that stat asks for; its default of 2 takes keys in either
// state. A store failure leaves through act::Assert, so this handler builds no error reply of its
// own.
zel::ActionResult GetMasterKey(const Deps& deps, zel::Args& args) {
  std::vector<MasterKey> keys;
  act::Assert(ListMasterKeys(*deps.db, zel::Get<std::uint8_t>(args, "stat"), &keys));
  nlohmann::json list = nlohmann::json::array();
  // push_back turns the MasterKey into JSON through the type's own conversion, so that conversion
  // decides which fields reach the client.
  for (const MasterKey& k : keys) list.push_back(k);
  return zel::Reply(200).WithData(list);
}

// One handler serves both writes: a nonzero id edits that key, while 0, which is also the default,
// creates one. Store errors become replies through zel::ReplyFor here, where GetMasterKey asserts.
zel::ActionResult PostMasterKey(const Deps& deps, zel::Args& args) {
  std::uint64_t id = zel::Get<std::uint64_t>(args, "id");
  const std::string name = zel::Get<std::string>(args, "name");
  if (id != 0) {
    // name and stat go on as received. The check for an empty name guards creation only, so an
    // empty name together with a nonzero id is left to EditMasterKey to judge.
    if (act::Error err = EditMasterKey(*deps.db, id, name, zel::Get<std::uint8_t>(args, "stat"))) {
      return zel::ReplyFor(err);
    }
  } else if (!name.empty()) {
    // CreateMasterKey gets the address of id, so the reply below carries the id of the new key;
    // after an edit it repeats the id the caller sent. stat plays no part in creation.
    if (act::Error err = CreateMasterKey(*deps.db, deps.seal_key, name, &id)) {
      return zel::ReplyFor(err);
    }
  } else {
    return zel::Reply(400).WithHelpf("新建时'name'不能为空");
  }
  return zel::Reply(200).WithData(nlohmann::json{{"id", id}});
}

zel::ActionResult DeleteMasterKey(http::Request& r) {
  if (!ident::IsLoopbackCaller(r)) return zel::Reply(403).WithHelpf("母密钥仅允许本地删除");
  return zel::Reply(501).WithHelpf("尚未实现");
}

// The GET and POST lambdas hold deps by reference, so the Deps object must outlive the returned
// API. Each action list names the administrator token check ahead of the handler call.
zel::APIPtr MasterKeyApi(const Deps& deps) {
  return zel::New("/api/masterkey")
      ->WithHandlers(
          zel::Handler("GET")
              .WithHelp("获取母密钥")
              .WithParams(ident::TokenParam(),
                          zel::NewParam<std::uint8_t>("stat")
                              .WithDefault(2)
                              .WithHelp("是否在用")
                              .WithCheckers(zel::ValueIsOneOf<std::uint8_t>(0, 1, 2).WithHelp(
                                  "0=在用；1=停用；2=任意状态")))
              .WithActions({ident::CheckToken(*deps.ident, ident::kAdministrator),
                            [&deps](zel::Args& args, http::ResponseWriter&, http::Request&) {
                              return GetMasterKey(deps, args);
                            }}),
          zel::Handler("POST")
              .WithHelp("新建/停用/启用母密钥")
              .WithParams(ident::TokenParam(),
                          zel::NewParam<std::uint64_t>("id").WithDefault(0).WithHelp(
                              "需设置的母密钥ID（0或不提供表示新建）"),
                          zel::NewParam<std::string>("name").WithHelp("母密钥名称"),
                          zel::NewParam<std::uint8_t>("stat")
                              .WithDefault(2)
                              .WithHelp("是否在用")
                              .WithCheckers(
                                  zel::ValueIsOneOf<std::uint8_t>(0, 1).WithHelp("0=在用；1=停用")))
              .WithActions({ident::CheckToken(*deps.ident, ident::kAdministrator),
                            [&deps](zel::Args& args, http::ResponseWriter&, http::Request&) {
                              return PostMasterKey(deps, args);
                            }}),
          zel::Handler("DELETE")
              .WithHelp("删除母密钥")
              .WithParams(ident::TokenParam())
              .WithActions({ident::CheckToken(*deps.ident, ident::kAdministrator),
                            [](zel::Args&, http::ResponseWriter&, http::Request& r) {
                              return DeleteMasterKey(r);
                            }}))
      // Its reads are a token check and store reads; its writes go to the worker pool.
      ->NonBlocking(zel::IsRead);
}

}  // namespace keystore::api
