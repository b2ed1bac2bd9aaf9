// The ERP client: the machine-to-machine session with the ERP service and every operation
// the service relays to it. One process-wide session, started by Init; every operation may
// be called from any number of threads at once.
//
// Operations documented as "raising" answer an ERP refusal (a reply code other than 200) by
// raising the ERP's zel::Reply, so that the API framework answers the caller with the ERP's
// code and message unchanged; transport and decoding failures arrive the same way with
// code 500.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "act/error.h"
#include "act/value.h"
#include "httpc/client.h"
#include "zel/reply.h"

namespace erp {

// The `erp` section of the configuration. ApiSecret and TotpSecret are secrets: never logged
// or sent.
struct Config {
  std::string Addr;        // base URL: scheme, host, optional port and path prefix
  std::string ApiKey;      // sent at login
  std::string ApiSecret;   // Base64url, no padding: the HMAC key of the session keys
  std::string TotpSecret;  // Base32
};

// Stores the settings as the process-wide session (one trailing "/" of Addr removed) and logs
// in. Errors: "ERP地址未配置" for an empty address, the login's error. Called once at start.
act::Error Init(const Config& settings);

// Logs in and replaces the session token. Logins never overlap.
act::Error M2MLogin();
// Checks the session token with the ERP; an answer 401 leads to one new login, unless a login
// has finished since this call read the token, whose outcome it then shares.
act::Error ValidateToken();
// A request to Addr + path carrying `form`. When the form holds "t" (and the path is not the
// session check itself), the session is checked first and "t" set to the session token.
// Raises when the session check fails or the request cannot be built.
httpc::HttpRequest request(std::string_view method, std::string_view path, httpc::Form form);
// Runs the request and reads the reply's data with `result` (if given): a Reply with code 200,
// or the error Reply (the ERP's own, or code 500 for any other failure).
zel::Reply exec(const httpc::HttpRequest& req, const httpc::DataReader& result = {});

// When the ERP last answered (Unix seconds of the client's clock; 0 before its first
// answer): a call it replied to, session checks and its own refusals included.
std::int64_t LastAnswer();

// Calls made to the ERP since start, and those it did not answer (no reply, or a failure of
// its own: HTTP 5xx or a code of 500 and above).
struct CallCounts {
  std::uint64_t calls = 0;
  std::uint64_t failures = 0;
};
CallCounts Calls();

// Receives debug records: a message and alternating attribute names and values. The program
// hands over its debug logger; without one nothing is logged.
using LogFunc = std::function<void(std::string_view message, std::span<const act::Value> attrs)>;
void SetDebugLog(LogFunc log);

// Unix seconds used to open login tokens; the system clock when empty. For tests.
void SetClock(std::function<std::int64_t()> now);

// A jig (test fixture) as the rest of the service sees it.
struct JigConfig {
  std::uint64_t ID = 0;      // local number; not serialised
  std::string UUID;          // "uuid": 32 hexadecimal digits
  std::int64_t BookCnt = 0;  // "type": playbooks assigned at the ERP; above 0 = initialised
  std::string Memo;          // "memo": at most 1024 bytes
  std::string Updated;       // "updated"

  // "治具标识（Ident）格式错误" unless UUID is 16 hex-coded bytes, then
  // "备注（Memo）的长度不能超过1024字节" for a longer Memo.
  act::Error Validate() const;
};
void to_json(nlohmann::json& j, const JigConfig& jig);
void from_json(const nlohmann::json& j, JigConfig& jig);

// A playbook assigned to a station. Read from the ERP as {"id", "name"}; written (for the
// console) as {"key": "<decimal id>", "title": name}.
struct Book {
  std::int64_t ID = 0;
  std::string Name;
};
void to_json(nlohmann::json& j, const Book& book);
void from_json(const nlohmann::json& j, Book& book);

// One node of the ERP's stock tree. "owner" is written only when there is one, "parts" only
// when not empty.
struct InventoryItem {
  std::shared_ptr<InventoryItem> Owner;  // the containing item
  std::string Serial;
  std::vector<InventoryItem> Parts;
  std::int64_t ID = 0;
  std::int64_t Ref = 0;
  std::int64_t Status = 0;  // 1: fitted to a device
  std::int64_t Plan = 0;
  std::int64_t Repair = 0;
  std::string Model;
};
void to_json(nlohmann::json& j, const InventoryItem& item);
void from_json(const nlohmann::json& j, InventoryItem& item);

// What the ERP says of one serial or of a device and a part serial.
struct SnVerification {
  int code = 0;  // 200, 404 (not in stock), 409 (not related), 406, ...
  // The ERP's items, whatever the code; none when the ERP sent none (written as null).
  std::optional<std::vector<InventoryItem>> items;
  std::string mesg;
};

// ---- operations; each checks the session first unless noted ----

// Production plans of a model, as the ERP gives them; an empty array when it gives none.
// Raising.
void GetPlanList(std::string_view model, nlohmann::json* plans);
// The next serial number of a plan. Raising.
std::string GetNextSn(std::int64_t pid);
// Raising.
void SetRepair(std::string_view sns);
// Files the uploaded report archive `rpt` for the device `sn`. Raising.
void SetReport(std::string_view sn, std::string_view rpt);
// Sends a file in chunks of 16384 bytes with the stored session token (not checked first).
// Errors: the file's, the transport's, "upload failed: " + the ERP's message.
act::Error Upload(const std::string& path);
// Not raising: the callers decide on the code.
SnVerification VerifySN(std::string_view serial);
// Copies the ERP's answer for a resource ("rpt/<serial>.zip") into the sink, whatever its
// status. The session is not checked; the address's path prefix is not used. Errors: the
// transport's and the sink's.
act::Error GetResource(std::string_view uri, const httpc::BodySink& sink);
// Raising.
void IsCompatible(std::string_view psn, std::string_view dsn);
// Registers a serial with wrote=false. Raising.
void RegisterSN(std::string_view serial);
// Puts a device into stock with its parts (sent only when there are any). Raising.
void Stock(std::string_view serial, const std::vector<std::string>& parts);
// Copies the playbook document into the sink, as GetResource does.
act::Error GetPlayBook(std::string_view id, const httpc::BodySink& sink);
// The jig, or none when the ERP does not know it (404). Raising on other codes.
std::optional<JigConfig> LoadJig(std::string_view id);
// A new jig record with UUID = id and nothing else set. Raising.
JigConfig RegisterJig(std::string_view id);
// The playbooks of a station (a jig id); none when the ERP sent none. Raising.
std::optional<std::vector<Book>> GetPlayBooks(std::string_view station);
// Raising.
void Complete(std::string_view sn);
// Shipping orders, as the ERP gives them; an empty array when it gives none. Raising.
void GetShip(nlohmann::json* orders);
// The eFuse customer identifier of an order for a device. Raising.
std::uint32_t VerifyEfuse(std::int64_t cid, std::string_view sn);
// Raising.
void SetEfuse(std::int64_t cid, std::string_view sn, std::uint32_t efuse);
// Raising.
void RegisterFc(std::string_view sn);
// A factory-configuration value: item `key` of the device, or with an empty key the device's
// specification name, or with `cpu` that CPU's firmware information. Raising.
std::string GetFcCfg(std::string_view sn, std::string_view key, std::string_view cpu);

}  // namespace erp
