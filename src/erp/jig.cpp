// Jig records: the check of a record and its lookup and registration at the ERP.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "act/act.h"
#include "act/strings.h"
#include "erp/erp.h"
#include "erp/session.h"
#include "zel/record.h"

namespace erp {

using internal::Check;
using internal::IsRecord;
using nlohmann::json;
using zel::ReadField;

namespace {

constexpr std::size_t kMaxMemo = 1024;  // bytes

bool IsHex(char c) { return act::HexDigitValue(c) >= 0; }

// The ERP's own jig record.
struct Resp {
  std::string id;
  std::string loc;
  std::string memo;
  std::int64_t book = 0;
};

}  // namespace

// The first failing test decides the error, so a record with both a bad UUID and an overlong memo
// reports the UUID. An empty UUID fails; an empty memo passes.
act::Error JigConfig::Validate() const {
  // 16 bytes, hex-coded.
  if (UUID.size() != 32 || !std::all_of(UUID.begin(), UUID.end(), IsHex)) {
    return act::Error("治具标识（Ident）格式错误");
  }
  // The limit counts bytes, not characters: in UTF-8, 341 Chinese characters of three bytes each
  // (1023) pass and 342 (1026) do not.
  if (Memo.size() > kMaxMemo) return act::Error("备注（Memo）的长度不能超过1024字节");
  return {};
}

void to_json(json& j, const JigConfig& jig) {
  // BookCnt goes under "type" here, while LoadJig takes it from "book"; the two layouts differ, so
  // LoadJig reads into Resp and copies across.
  j = json{{"uuid", jig.UUID}, {"type", jig.BookCnt}, {"memo", jig.Memo}, {"updated", jig.Updated}};
}

void from_json(const json& j, JigConfig& jig) {
  if (!IsRecord(j, "JigConfig")) return;
  ReadField(j, "uuid", jig.UUID);
  ReadField(j, "type", jig.BookCnt);
  ReadField(j, "memo", jig.Memo);
  ReadField(j, "updated", jig.Updated);
}

std::optional<JigConfig> LoadJig(std::string_view id) {
  Resp resp;
  zel::Reply reply =
      exec(request("GET", "/api/pl/station", {{"t", {""}}, {"id", {std::string(id)}}}),
           [&](const json& data) {
             if (!IsRecord(data, "the jig record")) return;
             ReadField(data, "id", resp.id);
             ReadField(data, "loc", resp.loc);
             ReadField(data, "memo", resp.memo);
             ReadField(data, "book", resp.book);
           });
  // Must come before Check, which raises for any code but 200: an unknown jig is an empty result,
  // not an error.
  if (reply.Code() == 404) return std::nullopt;
  Check(reply);
  JigConfig jig;
  jig.UUID = resp.id;
  jig.Memo = resp.memo;
  jig.BookCnt = resp.book;
  return jig;
}

JigConfig RegisterJig(std::string_view id) {
  // Only the outcome of the call matters: the returned record holds the id passed in, with the
  // other fields at their defaults.
  Check(exec(request("POST", "/api/pl/station", {{"t", {""}}, {"id", {std::string(id)}}})));
  JigConfig jig;
  jig.UUID = std::string(id);
  return jig;
}

}  // namespace erp
