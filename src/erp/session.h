// The process-wide ERP session shared by the module's files. Not for other modules.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "act/error.h"
#include "act/value.h"
#include "erp/erp.h"

namespace erp::internal {

class Session {
 public:
  explicit Session(Config cfg) : cfg_(std::move(cfg)) {}

  const Config& config() const { return cfg_; }
  // The current token, whole.
  std::string Token() const;

  act::Error Login();
  act::Error Validate();
  // erp::request on this session.
  httpc::HttpRequest Request(std::string_view method, std::string_view path, httpc::Form form);

 private:
  // The token and the number of logins finished when it was read.
  std::pair<std::string, std::uint64_t> Snapshot() const;
  act::Error LoginLocked();  // requires login_mu_

  const Config cfg_;
  // Held for the whole of a login, so that logins never overlap and a call that finds the
  // session expired can wait for the login already running.
  std::mutex login_mu_;
  mutable std::mutex mu_;
  std::string token_;         // guarded by mu_
  std::uint64_t uid_ = 0;     // guarded by mu_; kept, not used further
  std::uint64_t logins_ = 0;  // guarded by mu_: logins finished, refused ones included
  act::Error last_login_;     // guarded by mu_: the outcome of the last login
};

// The session Init made; raises when Init has not run.
std::shared_ptr<Session> Current();

std::int64_t Now();

// Counts a call: `answered` when the ERP replied (see erp::LastAnswer and erp::Calls).
void NoteCall(bool answered);

// Writes a debug record through the program's debug logger, if it gave one.
void DebugLog(std::string_view message, std::span<const act::Value> attrs);

// Raises the ERP's reply unless its code is 200.
void Check(const zel::Reply& reply);

// GETs `path` on the ERP's host (the address's own path dropped) with `t` = the stored token
// and `key` = `value`, copying the answer into the sink.
act::Error Download(std::string_view path, std::string_view key, std::string_view value,
                    const httpc::BodySink& sink);

// Reading reply data as a record does: null leaves the record as it is; a value that is not
// an object is a conversion failure.
bool IsRecord(const nlohmann::json& data, std::string_view record);

}  // namespace erp::internal
