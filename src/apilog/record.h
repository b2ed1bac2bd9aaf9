// The report of one API call, built from the call's trace context, and its JSON forms.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace zel {
class Reply;
class TraceContext;
}  // namespace zel

namespace apilog {

// One reported call. Encoded with its keys in the order of the members below (up to
// `logged_nano`).
struct Record {
  std::string traceparent;  // "00-<trace id>-<span id>-<flags>": also the record's identity
  std::string prev_span;    // the parent span id; empty for a trace that started here
  std::string environ;
  std::string svcname;
  std::string svcaddr;
  std::string http_method;
  std::string http_route;  // the route of the API that answered
  std::string api_path;    // the request's URL path
  std::string cli_addr;    // "host:port" of the peer
  std::string user_agent;
  std::map<std::string, std::string> indexes;  // attributes named with a leading marker
  std::map<std::string, std::string> props;    // the other attributes
  std::string args;                            // the arguments' text form, secrets masked
  std::string reply;             // the reply envelope as compact JSON text, secrets masked
  std::int64_t start_nano = 0;   // Unix time
  std::int64_t spent_nano = 0;   // duration of the call
  std::int64_t logged_nano = 0;  // Unix time the record was made

  // Not encoded: whether the trace was sampled (its flags are not zero).
  bool sampled = false;
  // The JSON body the call sent, when the reply kept it and it holds nothing to mask: encoded
  // as `reply` (which stays empty), without the blanks between its tokens.
  std::shared_ptr<const std::string> reply_sent;
};

// Nanoseconds since 1970-01-01T00:00:00Z.
std::int64_t NowNano();

// The record of a finished call, made on the call's thread before its context is cleared:
// request fields only when the context has a request, service fields only when it has a
// service identity, `args` and the reply only when it has them. Attributes whose name starts
// with an ASCII letter or digit go to `props`; the others to `indexes`, without their first
// character. Secrets are masked here, so that no copy of them outlives the call.
Record MakeRecord(const zel::TraceContext& ctx);

// Credentials never leave the service in a record: the values of the arguments named here,
// and of the reply data's fields named here (at any depth), are written as kMasked.
inline constexpr std::string_view kSecretArgs[] = {"otp", "pass", "t"};
inline constexpr std::string_view kSecretFields[] = {"key", "otp_seed", "passwd", "password",
                                                     "token"};
inline constexpr char kMasked[] = "***";

// The reply's envelope as compact JSON text, secrets masked.
std::string ReplyText(const zel::Reply& reply);
// The arguments' text with secrets masked (unchanged when it holds none or is no JSON object).
std::string MaskArgs(const std::string& args);

// Appends the record as one JSON object. `indent` 0: compact, with "<", ">" and "&" escaped
// (what the collector gets, in a JSON list of records); otherwise pretty-printed with that
// many blanks per level and without that escaping (the debug lines of the service log).
// Invalid UTF-8 becomes U+FFFD.
void AppendRecord(const Record& r, int indent, std::string* out);

}  // namespace apilog
