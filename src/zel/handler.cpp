/*
 * Holds the settings of one endpoint and applies them to requests. ValidateArgs fills an Args, and
 * Exec hands it from action to action until one answers, with 501 replies diverted to
 * TryServeMock. HandlePanic logs a failure through a hook shared by the whole process, then
 * answers through the handler's own failure path. The rate limiter's bucket and that hook are the
 * state that changes while requests run, and each has its own mutex.
 */
#include "zel/handler.h"

#include <cstdio>

#include "act/act.h"
#include "http/request.h"
#include "http/response.h"
#include "zel/checker.h"
#include "zel/i18n.h"
#include "zel/ipnet.h"

namespace zel {
namespace {

std::mutex hook_mu;
FailureHook failure_hook;  // guarded by hook_mu; empty = the default

void DefaultFailureHook(const std::string& text, const std::vector<std::string>& stack) {
  std::string out = text + "\n";
  for (const auto& line : stack) out += "- " + line + "\n";
  act::StdErr()->Write(out);
}

}  // namespace

ActionResult::ActionResult(act::Error err) {
  // A carried reply is looked for first, so such an error keeps its own status instead of becoming
  // a 500.
  if (const Reply* r = ReplyOf(err)) {
    kind_ = Kind::kReply;
    reply_ = *r;
  } else if (err) {
    kind_ = Kind::kError;
    err_ = std::move(err);
  }
}

ActionResult ActionResult::Other(act::Value value) {
  ActionResult r;
  // An error wrapped in a value is answered as an error, not reported as an invalid action reply.
  if (value.kind() == act::Value::Kind::kError) return ActionResult(value.AsError());
  r.kind_ = Kind::kOther;
  r.other_ = std::move(value);
  return r;
}

// A burst of 0, or a negative one taken as 0, caps the bucket at zero, so Allow then refuses every
// call.
RateLimiter::RateLimiter(int burst, double rate)
    : tokens_(burst < 0 ? 0 : burst),
      last_(std::chrono::steady_clock::now()),
      burst_(burst < 0 ? 0 : burst),
      rate_(rate) {}

bool RateLimiter::Allow() {
  std::lock_guard lock(mu_);
  auto now = std::chrono::steady_clock::now();
  double elapsed = std::chrono::duration<double>(now - last_).count();
  last_ = now;
  // The refill is computed on demand from the time since the last call. With burst 5, rate 2 and 1
  // token left, a call 1.5 s later gets min(5, 1 + 3) = 4 and leaves 3. A refused call keeps the
  // fraction it has earned, so frequent polling loses nothing.
  tokens_ = std::min(burst_, tokens_ + elapsed * rate_);
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

void SetFailureLogHook(FailureHook hook) {
  std::lock_guard lock(hook_mu);
  failure_hook = std::move(hook);
}

void CallFailureLogHook(const std::string& text, const std::vector<std::string>& stack) {
  FailureHook hook;
  {
    std::lock_guard lock(hook_mu);
    // The hook is copied under the lock and called after its release, so a slow hook holds up
    // nobody and a hook may itself call SetFailureLogHook without deadlock.
    hook = failure_hook;
  }
  if (hook) {
    hook(text, stack);
  } else {
    DefaultFailureHook(text, stack);
  }
}

Handler::Handler(std::string verb) : errh_(ApiPanicHandler), verb_(std::move(verb)) {}

void Handler::AddParam(ParamPtr p) {
  const std::string& name = p->Name();
  // map::emplace would quietly keep the earlier parameter, so a repeated name has to be raised
  // here.
  if (pars_.contains(name)) act::Raise(act::Error("duplicated param: " + name));
  pars_.emplace(name, std::move(p));
}

Handler& Handler::WithActions(std::vector<Action> actions) {
  exec_ = std::move(actions);
  return *this;
}

Handler& Handler::WithTags(const std::vector<Tag>& tags) {
  tags_.clear();
  // Types with the same Key share one list, which keeps the given order and any repeats.
  for (const Tag& t : tags) tags_[Key(t.Type)].push_back(t.Text);
  return *this;
}

Handler& Handler::WithReplySpec(std::vector<Reply> replies) {
  spec_ = std::move(replies);
  return *this;
}

Handler& Handler::WithRawReply() {
  rawr_ = true;
  errh_ = RawPanicHandler;
  return *this;
}

Handler& Handler::WithAccessControl(std::shared_ptr<const NetRange> range, bool xff) {
  acl_nr_ = std::move(range);
  acl_xff_ = xff;
  return *this;
}

Handler& Handler::WithRateLimit(int burst, double rate) {
  // Copies of a handler share one bucket through the pointer. A later call with a rate of 0 or
  // less removes the limit.
  rate_ = rate > 0 ? std::make_shared<RateLimiter>(burst, rate) : nullptr;
  return *this;
}

Handler& Handler::IsHidden() {
  hide_ = true;
  return *this;
}

std::vector<std::string> Handler::Help(const Localizer* localizer) const {
  return Segment(FormatWith(localizer, help_, harg_));
}

bool Handler::IsRemoteAllowed(const http::Request& r) const {
  return !acl_nr_ || acl_nr_->IsTrustedRequest(r, acl_xff_);
}

// Call this once per request: an accepted call uses up a token, so asking twice counts the request
// twice.
bool Handler::IsRateLimited() const { return rate_ && !rate_->Allow(); }

std::vector<ParametricMessage> Handler::ValidateArgs(Values values, Args& args) const {
  // The map is sorted by name, so the first refusal reported follows name order, not the order of
  // declaration. Arguments parsed before it stay in args.
  for (const auto& [name, param] : pars_) {
    ParseResult res = param->Parse(values);
    if (!res.messages.empty()) return std::move(res.messages);
    if (!res.values.empty()) args.Set(name, std::move(res.values));
    // Parsed names are removed so that only undeclared ones are left to become extras.
    values.erase(name);
  }
  args.SetExtras(std::move(values));
  return {};
}

std::optional<Reply> Handler::Exec(Args& args, http::ResponseWriter& w, http::Request& r) const {
  if (exec_.empty()) {
    Reply reply = rawr_ ? Reply::Raw(501) : Reply(501);
    reply.WithHelp("Not Implemented").WithLocalizer(args.GetLocalizer());
    return TryServeMock(w, std::move(reply));
  }
  // Only the address of the current argument set is kept, so a set returned by an action must
  // outlive the rest of the chain.
  Args* current = &args;
  for (const Action& action : exec_) {
    ActionResult res = action(*current, w, r);
    switch (res.kind()) {
      case ActionResult::Kind::kNothing:
        return std::nullopt;
      case ActionResult::Kind::kReply: {
        Reply reply = std::move(res.reply());
        reply.WithLocalizer(current->GetLocalizer());
        // A 501 from an action means "not implemented yet" and is diverted before anything is
        // emitted.
        if (reply.Code() == 501) return TryServeMock(w, std::move(reply));
        reply.SetRaw(rawr_);
        reply.Emit(w);
        return reply;
      }
      case ActionResult::Kind::kNext:
        current = res.next();
        continue;
      case ActionResult::Kind::kError: {
        Reply reply(500);
        reply.WithHelpf("%s", res.error().Text());
        reply.Emit(w);
        return reply;
      }
      case ActionResult::Kind::kOther: {
        Reply reply(500);
        reply.WithHelpf("%s: invalid action reply '%T'", r.path, res.other());
        reply.Emit(w);
        return reply;
      }
    }
  }
  // Reached when even the last action asked for a next one, so nothing has answered yet.
  Reply reply(500);
  reply.WithHelp("action chain broken");
  reply.Emit(w);
  return reply;
}

Reply Handler::TryServeMock(http::ResponseWriter& w, Reply reply) const {
  if (spec_.empty()) {
    reply.Emit(w);
    return reply;
  }
  const Reply& spec = spec_.front();
  Reply mock = spec.IsRaw() ? Reply::Raw(spec.Code()) : Reply(spec.Code());
  if (spec.IsRaw()) {
    if (const std::string* b = spec.Bytes()) {
      mock.WithBytes(*b);
    } else {
      mock.WithData(spec.Data());  // raises the raw-data failure for anything but text
    }
  } else if (spec.HasData()) {
    if (const std::string* b = spec.Bytes()) {
      mock.WithBytes(*b);
    } else {
      mock.WithData(spec.Data());
    }
  }
  std::string message = spec.Mesg();
  // Messages are sent in the language of their template, so the note reads the same for
  // every language; the localiser still decides the digit grouping of the reply.
  std::string note = "Mock data. Backend not implemented";
  if (const auto& l = reply.GetLocalizer()) mock.WithLocalizer(l);
  // The message is passed as an argument, not as the template, so a percent sign in it prints as
  // it stands. "OK" becomes "OK (Mock data. Backend not implemented)".
  mock.WithHelpf("%s", message.empty() ? note : message + " (" + note + ")");
  mock.Emit(w);
  return mock;
}

Reply Handler::HandlePanic(http::ResponseWriter& w, const act::Value& failure,
                           const std::vector<std::string>& stack) const {
  // Logging comes first, so the failure is on record even if answering it raises.
  CallFailureLogHook(failure.Text(), stack);
  return errh_(w, failure);
}

}  // namespace zel
