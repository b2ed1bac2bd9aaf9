// Handler: what an endpoint does for one HTTP method — its parameters, its action chain, how
// it answers failures, who may call it and how often, and how the catalogue describes it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "act/act.h"
#include "zel/args.h"
#include "zel/param.h"
#include "zel/reply.h"

namespace http {
struct Request;
class ResponseWriter;
}  // namespace http

namespace zel {

class NetRange;

// What an action hands back.
class ActionResult {
 public:
  enum class Kind { kNothing, kReply, kNext, kError, kOther };

  // Nothing: the action has answered by itself.
  ActionResult() = default;
  ActionResult(Reply reply) : kind_(Kind::kReply), reply_(std::move(reply)) {}
  // Go on with the next action, using this argument set from now on.
  ActionResult(Args& next) : kind_(Kind::kNext), next_(&next) {}
  // An error answers 500 with its text; an error that carries a reply answers that reply.
  ActionResult(act::Error err);
  // Anything else is a programming error, answered 500 "<path>: invalid action reply '<type>'".
  static ActionResult Other(act::Value value);

  Kind kind() const { return kind_; }
  Reply& reply() { return reply_; }
  Args* next() const { return next_; }
  const act::Error& error() const { return err_; }
  const act::Value& other() const { return other_; }

 private:
  Kind kind_ = Kind::kNothing;
  Reply reply_;
  Args* next_ = nullptr;
  act::Error err_;
  act::Value other_;
};

using Action = std::function<ActionResult(Args& args, http::ResponseWriter& w, http::Request& r)>;

// A tag of a handler for the catalogue: a type ("tag", ...) and a text.
struct Tag {
  std::string Type;
  std::string Text;
  Tag WithType(std::string type) const { return Tag{std::move(type), Text}; }
};

// A token bucket: `rate` tokens a second up to `burst`, full at creation. Safe for
// concurrent use.
class RateLimiter {
 public:
  RateLimiter(int burst, double rate);
  // Takes a token when one is there.
  bool Allow();

 private:
  std::mutex mu_;
  double tokens_;  // guarded by mu_
  std::chrono::steady_clock::time_point last_;  // guarded by mu_
  const double burst_;
  const double rate_;
};

// The failure path of a handler: emits and returns the reply for a failure.
using PanicHandler = std::function<Reply(http::ResponseWriter& w, const act::Value& failure)>;

// Receives (failure text, stack lines) when an action raises. Default: the text as one line
// on standard error, then each stack line as "- <line>".
using FailureHook = std::function<void(const std::string& text, const std::vector<std::string>& stack)>;
void SetFailureLogHook(FailureHook hook);
void CallFailureLogHook(const std::string& text, const std::vector<std::string>& stack);

// Built during program initialisation and read-only afterwards (but for the rate limiter's
// state), so any number of requests may use one handler at once.
class Handler {
 public:
  // A handler for a verb ("GET", "POST", ... or "*" for any method not listed).
  explicit Handler(std::string verb);

  // Adds parameters; a name already present raises "duplicated param: <name>".
  template <class... P>
  Handler& WithParams(const P&... params) {
    (AddParam(params.Clone()), ...);
    return *this;
  }
  Handler& WithActions(std::vector<Action> actions);
  template <class... A>
  Handler& WithHelp(std::string tmpl, A&&... args) {
    help_ = std::move(tmpl);
    harg_ = {act::Value(std::forward<A>(args))...};
    return *this;
  }
  // Replaces the tags.
  Handler& WithTags(const std::vector<Tag>& tags);
  Handler& WithReplySpec(std::vector<Reply> replies);
  // Answers with raw replies, and failures with RawPanicHandler.
  Handler& WithRawReply();
  Handler& WithAccessControl(std::shared_ptr<const NetRange> range, bool xff);
  // A token bucket when rate > 0 (tokens a second, `burst` at most, negative taken as 0);
  // otherwise no limit.
  Handler& WithRateLimit(int burst, double rate);
  Handler& IsHidden();

  const std::string& Method() const { return verb_; }
  bool IsRaw() const { return rawr_; }
  bool Hidden() const { return hide_; }
  const std::map<std::string, std::vector<std::string>>& Tags() const { return tags_; }
  const std::vector<Reply>& ReplySpec() const { return spec_; }
  const std::map<std::string, ParamPtr>& Params() const { return pars_; }
  // The help text formatted with its arguments and split into paragraphs.
  std::vector<std::string> Help(const Localizer* localizer) const;

  bool IsRemoteAllowed(const http::Request& r) const;
  // True when the limiter refuses a token now (taking one when it can).
  bool IsRateLimited() const;

  // Parses every declared parameter into `args`, keeps the rest as extras; the messages of
  // the first refused parameter, or none.
  std::vector<ParametricMessage> ValidateArgs(Values values, Args& args) const;
  // Runs the action chain; the reply that answered, or none when an action answered itself.
  std::optional<Reply> Exec(Args& args, http::ResponseWriter& w, http::Request& r) const;
  // Serves a 501 reply: from the first reply specimen when there is one, else as it is.
  Reply TryServeMock(http::ResponseWriter& w, Reply reply) const;
  // Logs a failure with its stack lines through the failure hook and answers it through the
  // failure path.
  Reply HandlePanic(http::ResponseWriter& w, const act::Value& failure,
                    const std::vector<std::string>& stack) const;

 private:
  void AddParam(ParamPtr p);

  PanicHandler errh_;
  std::map<std::string, ParamPtr> pars_;
  std::map<std::string, std::vector<std::string>> tags_;
  std::string help_;
  std::string verb_;
  std::vector<act::Value> harg_;
  std::vector<Action> exec_;
  std::vector<Reply> spec_;
  bool hide_ = false;
  std::shared_ptr<RateLimiter> rate_;
  bool rawr_ = false;
  std::shared_ptr<const NetRange> acl_nr_;
  bool acl_xff_ = false;
};

inline Handler NewVerbHandler(std::string verb) { return Handler(std::move(verb)); }

}  // namespace zel
