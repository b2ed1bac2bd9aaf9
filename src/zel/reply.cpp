/*
 * Builds replies, encodes them and writes them to the response. Emit follows the raw flag: a JSON
 * reply is encoded as one envelope, while a raw reply sends its code as the HTTP status, its
 * message in a header and its bytes or stream as the body. Data, bytes and stream exclude one
 * another, so whatever stores one clears the other two. The fixed envelope fields are shared by
 * the whole process and merged in at encoding time. Replies can also travel inside errors, and the
 * functions at the end turn errors and failures back into replies.
 */
#include "zel/reply.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "act/act.h"
#include "act/codec.h"
#include "act/refusal.h"
#include "act/stderr.h"
#include "http/response.h"
#include "http/status.h"
#include "zel/i18n.h"
#include "zel/json.h"
#include "zel/setting.h"
#include "zel/trace.h"

namespace zel {
namespace {

// Carries a copy of a reply inside an act::Error; ReplyOf finds it again by this type.
class ReplyBody : public act::Error::Body {
 public:
  explicit ReplyBody(Reply r) : reply_(std::move(r)) {}
  std::string Text() const override { return reply_.Error(); }
  std::string TypeName() const override { return "*zel.Reply"; }
  const Reply& reply() const { return reply_; }

 private:
  Reply reply_;
};

// Atomic because it can be switched while other threads are building failure replies.
std::atomic<bool> debug_mode{false};

// The fields FixedReplyFields set, an object; never destroyed, as replies may still be
// written while the process exits.
Setting<nlohmann::json>& FixedSlot() {
  static auto* slot = new Setting<nlohmann::json>();
  return *slot;
}
// The thread's reference to them: every JSON reply reads them.
const nlohmann::json& Fixed() {
  thread_local Setting<nlohmann::json>::Held held;
  const std::shared_ptr<const nlohmann::json>& fields = FixedSlot().Get(held);
  // Until FixedReplyFields is first called there is no object in the slot; the empty one lets
  // callers loop without a null check.
  static const nlohmann::json none = nlohmann::json::object();
  return fields ? *fields : none;
}

// Gives Data() something lasting to refer to when a reply has no JSON data.
const nlohmann::json& Null() {
  static const nlohmann::json n;
  return n;
}

[[noreturn]] void RawDataFailure() {
  act::Raise(act::Error("raw reply data must be a text, a byte list or a byte stream"));
}

// Peers' numbers are read as floating point, as a generic decoder does.
void NumbersToFloat(nlohmann::json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) {
    v = v.get<double>();
  } else if (v.is_structured()) {
    // Arrays and objects both iterate over their values, so {"a":[1,{"b":2}]} ends up holding 1.0
    // and 2.0.
    for (auto& item : v) NumbersToFloat(item);
  }
}

}  // namespace

Reply::Reply(int code) : code_(code) {}

Reply Reply::Raw(int code) {
  Reply r(code);
  r.raw_ = true;
  return r;
}

Reply& Reply::WithData(const nlohmann::json& value) {
  // The flag counts at the time of this call; a later SetRaw does not convert data already stored.
  if (raw_) {
    if (value.is_string()) return WithBytes(value.get<std::string>());
    if (value.is_binary()) {
      const auto& b = value.get_binary();
      return WithBytes(std::string(b.begin(), b.end()));
    }
    RawDataFailure();
  }
  // A new object is made instead of writing through the old pointer, since copies of this reply
  // share that one.
  data_ = std::make_shared<nlohmann::json>(value);
  bytes_.reset();
  stream_.reset();
  return *this;
}

Reply& Reply::WithBytes(std::string bytes) {
  bytes_ = std::make_shared<std::string>(std::move(bytes));
  data_.reset();
  stream_.reset();
  return *this;
}

Reply& Reply::WithStream(std::shared_ptr<ByteStream> stream) {
  // Checked before anything changes, so a refused null stream leaves the earlier data in place.
  if (!stream) RawDataFailure();
  stream_ = std::move(stream);
  data_.reset();
  bytes_.reset();
  return *this;
}

Reply& Reply::WithHelp(std::string tmpl, std::vector<act::Value> args) {
  mesg_ = std::move(tmpl);
  marg_ = std::move(args);
  return *this;
}

Reply& Reply::WithMimeType(std::string mime) {
  mime_ = std::move(mime);
  return *this;
}

Reply& Reply::WithLocalizer(std::shared_ptr<const Localizer> localizer) {
  fmt_ = std::move(localizer);
  return *this;
}

// For a raw reply this can be empty until EmitRaw has filled in its default.
std::string Reply::MimeType() const { return raw_ ? mime_ : "application/json"; }

bool Reply::HasData() const { return data_ || bytes_ || stream_; }

const nlohmann::json& Reply::Data() const { return data_ ? *data_ : Null(); }

const std::string* Reply::Bytes() const { return bytes_.get(); }

std::string Reply::Mesg() const {
  if (mesg_.empty()) return std::string();
  return fmt_ ? fmt_->Format(mesg_, marg_) : act::Format(mesg_, marg_);
}

std::string Reply::Error() const {
  std::string m = Mesg();
  if (m.empty()) m = http::StatusText(code_);
  return act::Sprintf("HTTP/%d %s", code_, m);
}

std::string Reply::String() const {
  try {
    // EnvelopeText knows only JSON data, so raw replies, bytes and streams take the way through
    // MarshalJSON.
    return raw_ || bytes_ || stream_ ? MarshalJson(MarshalJSON()) : EnvelopeText(0);
  } catch (const std::exception& e) {
    return e.what();
  }
}

nlohmann::json Reply::MarshalJSON() const {
  nlohmann::json out = nlohmann::json::object();
  std::string m = Mesg();
  out["code"] = code_;
  // A raw reply is only described: its body and the fixed fields are left out.
  if (raw_) {
    out["raw"] = true;
    if (!m.empty()) out["mesg"] = m;
    if (!mime_.empty()) out["mime"] = mime_;
    return out;
  }
  if (data_) {
    out["data"] = *data_;
  } else if (bytes_) {
    out["data"] = nlohmann::json::binary(std::vector<std::uint8_t>(bytes_->begin(), bytes_->end()));
  } else if (stream_) {
    // An empty object stands in for the stream, which is not read here and so stays whole for a
    // later reader.
    out["data"] = nlohmann::json::object();
  }
  if (!m.empty()) out["mesg"] = m;
  const nlohmann::json& fixed = Fixed();
  for (auto it = fixed.begin(); it != fixed.end(); ++it) {
    // FixedReplyFields accepts any name, so the envelope's own members are protected here.
    // EnvelopeText repeats this test, and the two must agree.
    if (it.key() == "code" || it.key() == "data" || it.key() == "mesg") continue;
    out[it.key()] = it.value();
  }
  return out;
}

std::string Reply::EnvelopeText(int indent) const {
  // `members` holds pointers, so the code and the message need named values that live until
  // MarshalJsonObject returns.
  const nlohmann::json code = code_;
  const nlohmann::json mesg = Mesg();
  std::vector<std::pair<std::string_view, const nlohmann::json*>> members{{"code", &code}};
  // This tests the pointer, not the value: data set to JSON null is still written as "data": null.
  if (data_) members.emplace_back("data", data_.get());
  if (!mesg.get_ref<const std::string&>().empty()) members.emplace_back("mesg", &mesg);
  const nlohmann::json& fixed = Fixed();
  for (auto it = fixed.begin(); it != fixed.end(); ++it) {
    if (it.key() == "code" || it.key() == "data" || it.key() == "mesg") continue;
    members.emplace_back(it.key(), &it.value());
  }
  return MarshalJsonObject(std::move(members), indent);
}

act::Error Reply::UnmarshalJSON(std::string_view bytes) {
  // Catch turns the raises below into the returned error. No field is assigned before the code has
  // been accepted, so a malformed envelope leaves the reply as it was.
  return act::Catch([&] {
    nlohmann::json v;
    try {
      v = nlohmann::json::parse(bytes);
    } catch (const nlohmann::json::exception& e) {
      act::Raise(act::Error(e.what()));
    }
    if (!v.is_object()) act::Raise(act::Error("reply.Unmarshal: code missing or invalid"));
    auto code = v.find("code");
    if (code == v.end() || !code->is_number()) {
      act::Raise(act::Error("reply.Unmarshal: code missing or invalid"));
    }
    double c = code->get<double>();
    code_ = static_cast<int>(std::trunc(c));
    auto data = v.find("data");
    if (data == v.end() || data->is_null()) {
      data_.reset();
    } else {
      NumbersToFloat(*data);
      data_ = std::make_shared<nlohmann::json>(std::move(*data));
    }
    bytes_.reset();
    stream_.reset();
    auto mesg = v.find("mesg");
    if (mesg != v.end() && mesg->is_string()) {
      mesg_ = mesg->get<std::string>();
      marg_.clear();
    }
  });
}

void Reply::Emit(http::ResponseWriter& w) {
  // Otherwise a reply emitted twice could still offer the body of its first round.
  emitted_.reset();
  if (raw_) {
    EmitRaw(w);
  } else {
    EmitJson(w);
  }
}

void Reply::EmitJson(http::ResponseWriter& w) {
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  std::string body;
  // The envelope is encoded in full before the first write, so an encoding error cannot leave half
  // of it with the client.
  try {
    if (bytes_ || stream_) {
      body = MarshalJson(MarshalJSON(), 4);
    } else {
      body = EnvelopeText(4);
    }
  } catch (const std::exception& e) {
    act::Stderr("zel.Reply.Emit: %s", e.what());
    return;
  }
  body += '\n';
  const std::string* sent = &body;
  if (SampledCallOnThread()) {
    // Kept for the call log, which would otherwise encode the envelope a second time.
    emitted_ = std::make_shared<const std::string>(std::move(body));
    // `body` has been moved from, so the write must use the kept string.
    sent = emitted_.get();
  }
  if (act::Error err = w.Write(*sent)) {
    act::Stderr("zel.Reply.Emit: %s", err.Text());
  }
}

void Reply::EmitRaw(http::ResponseWriter& w) {
  // The default is stored, so MimeType() reports it afterwards: a 200 gets the binary type, a 404
  // plain text.
  if (mime_.empty()) mime_ = code_ < 400 ? "application/octet-stream" : "text/plain; charset=utf-8";
  w.Header().Set("Content-Type", mime_);
  std::string m = Mesg();
  if (!m.empty()) {
    if (!act::ValidUtf8(m)) m = act::Base64Encode(m);
    // Header values cannot hold line breaks.
    std::string h = m;
    for (char& c : h) {
      if (c == '\r' || c == '\n') c = ' ';
    }
    w.Header().Set("X-Zel-Mesg", h);
    // An error without data sends its message as the body too. It takes `m` and not `h`, so line
    // breaks survive there.
    if (code_ >= 400 && !HasData()) bytes_ = std::make_shared<std::string>(m);
  }
  w.Header().Set("X-Content-Type-Options", "nosniff");
  // The headers have to be complete by now, as the status line goes out ahead of the body.
  w.WriteHeader(code_);
  act::Error err;
  if (bytes_) {
    err = w.Write(*bytes_);
  } else if (stream_) {
    // The status is already settled, so a failure while copying can only end the copy and be
    // logged. Catch collects both a raise from Read and a write error raised by Assert. A stream
    // of 70000 bytes needs at least three filled reads, then one returning 0.
    err = act::Catch([&] {
      char buf[32768];
      for (;;) {
        std::size_t n = stream_->Read(buf);
        if (n == 0) break;
        act::Assert(w.Write(std::string_view(buf, n)));
      }
    });
  }
  if (err) act::Stderr("zel.RawReply: %s", err.Text());
}

act::Error Reply::AsError() const { return act::Error(std::make_shared<ReplyBody>(*this)); }

// The pointer leads into the error's body and must not be used after that body is gone.
const Reply* ReplyOf(const act::Error& err) {
  const ReplyBody* b = err.As<ReplyBody>();
  return b ? &b->reply() : nullptr;
}

Reply ReplyFor(const act::Error& err) {
  if (const act::Refusal* r = err.As<act::Refusal>()) {
    int code = 400;
    switch (r->kind()) {
      case act::Refusal::Kind::kInvalid:
        code = 400;
        break;
      case act::Refusal::Kind::kNotFound:
        code = 404;
        break;
      case act::Refusal::Kind::kForbidden:
        code = 403;
        break;
      case act::Refusal::Kind::kConflict:
        code = 409;
        break;
    }
    return Reply(code).WithHelp(r->tmpl(), r->args());
  }
  // A carried reply is copied out with its own code and message; anything else is raised again for
  // the caller's failure handling.
  if (const Reply* reply = ReplyOf(err)) return *reply;
  act::Raise(err);
}

void FixedReplyFields(const nlohmann::json& fields) {
  // Merges into a copy, because other threads may be reading the published object. Setting
  // "service" and later "version" keeps both; setting "service" again replaces its value.
  FixedSlot().Update([&](const std::shared_ptr<const nlohmann::json>& old) {
    auto merged = std::make_shared<nlohmann::json>(old ? *old : nlohmann::json::object());
    for (auto it = fields.begin(); it != fields.end(); ++it) (*merged)[it.key()] = it.value();
    return std::shared_ptr<const nlohmann::json>(std::move(merged));
  });
}

void SetDebugMode(bool on) { debug_mode.store(on); }
bool DebugMode() { return debug_mode.load(); }

Reply ApiPanicHandler(http::ResponseWriter& w, const act::Value& failure) {
  std::string lang = w.Header().Get("Content-Language");
  // Only letters, digits and hyphens pass: "zh-CN" is used, while an empty value or a list such as
  // "en, fr" falls back to English.
  bool valid =
      !lang.empty() &&
      lang.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-") ==
          std::string::npos;
  if (!valid) lang = "en";
  Reply r(500);
  r.WithHelp(std::string(kTechnicalIssue))
      .WithData(DebugMode() ? failure.Text() : std::string())
      .WithLocalizer(LocalizerFor(lang));
  r.Emit(w);
  return r;
}

Reply RawPanicHandler(http::ResponseWriter& w, const act::Value& failure) {
  Reply r = Reply::Raw(500);
  // The failure is an argument and not the template, so percent signs in its text are not read as
  // placeholders.
  r.WithHelp("%v", {failure});
  r.Emit(w);
  return r;
}

}  // namespace zel
