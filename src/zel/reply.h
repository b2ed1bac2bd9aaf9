// Reply: the answer of every endpoint and the error value of most operations.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "act/act.h"

namespace http {
class ResponseWriter;
}

namespace zel {

class Localizer;

// A readable byte source for raw replies that stream their body (a file, an upstream body).
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Fills `buf` with up to buf.size() bytes; returns 0 at the end. Raises on failure.
  virtual std::size_t Read(std::span<char> buf) = 0;
};

// A status code with HTTP meaning, a message template with its arguments, data, and for raw
// replies (files, images, YAML) a media type. JSON replies are sent as the envelope
// {"code", "data", "mesg", fixed fields} with HTTP status 200; raw replies use the code as
// HTTP status and carry their message in the header "X-Zel-Mesg".
//
// A Reply is a value; copies share their data. It converts to an act::Error (AsError), so it
// can be raised and caught like any error and found again with ReplyOf.
class Reply {
 public:
  // A JSON reply with this code and nothing else set.
  explicit Reply(int code = 200);
  // A raw reply with this code.
  static Reply Raw(int code);

  // For a JSON reply, stores the value unchanged. For a raw reply, a text or a binary value
  // is stored as its bytes; anything else raises the raw-data failure.
  Reply& WithData(const nlohmann::json& value);
  // Bytes: kept as they are (a JSON envelope writes them as Base64 text).
  Reply& WithBytes(std::string bytes);
  // A byte stream, copied to the client when a raw reply is emitted.
  Reply& WithStream(std::shared_ptr<ByteStream> stream);
  Reply& WithHelp(std::string tmpl, std::vector<act::Value> args = {});
  template <class... A>
  Reply& WithHelpf(std::string tmpl, A&&... args) {
    return WithHelp(std::move(tmpl), {act::Value(std::forward<A>(args))...});
  }
  Reply& WithMimeType(std::string mime);
  Reply& WithLocalizer(std::shared_ptr<const Localizer> localizer);
  void SetRaw(bool raw) { raw_ = raw; }

  int Code() const { return code_; }
  bool IsRaw() const { return raw_; }
  const std::shared_ptr<const Localizer>& GetLocalizer() const { return fmt_; }
  // mime for a raw reply, "application/json" otherwise.
  std::string MimeType() const;
  const std::string& Template() const { return mesg_; }
  const std::vector<act::Value>& Args() const { return marg_; }
  bool HasData() const;
  // The JSON data (null when none or when the data are bytes or a stream).
  const nlohmann::json& Data() const;
  // The data as bytes when they are bytes, else nullptr.
  const std::string* Bytes() const;
  const std::shared_ptr<ByteStream>& Stream() const { return stream_; }

  // The formatted message: by the localiser when there is one, else plainly.
  std::string Mesg() const;
  // "HTTP/<code> <message>", with the code's reason phrase when the message is empty.
  std::string Error() const;
  // The compact JSON form; the encoder's error text when encoding fails.
  std::string String() const;
  // The envelope as a JSON value (without HTML-safe escaping, which happens when written).
  nlohmann::json MarshalJSON() const;
  // Reads a peer's envelope: "code" (a number, truncated), "data", "mesg". Errors are
  // returned: the decoder's, or "reply.Unmarshal: code missing or invalid".
  act::Error UnmarshalJSON(std::string_view bytes);

  // Writes the reply to the response.
  void Emit(http::ResponseWriter& w);
  // The body the last Emit wrote, kept when the reply is not raw and the call being served
  // has a sampled trace (SampledCallOnThread), so that the exit hook (the call log) need not
  // encode the envelope again; null otherwise.
  const std::shared_ptr<const std::string>& Emitted() const { return emitted_; }

  act::Error AsError() const;

 private:
  void EmitJson(http::ResponseWriter& w);
  // MarshalJSON's text (indented by `indent`, 0 for compact), for a reply that is not raw
  // and has no bytes or stream: written without copying the data into an envelope object.
  std::string EnvelopeText(int indent) const;
  void EmitRaw(http::ResponseWriter& w);

  std::shared_ptr<nlohmann::json> data_;  // JSON data; null pointer = none
  std::shared_ptr<std::string> bytes_;    // raw bytes; null pointer = none
  std::shared_ptr<ByteStream> stream_;
  std::shared_ptr<const Localizer> fmt_;
  std::shared_ptr<const std::string> emitted_;
  std::string mesg_;
  std::string mime_;
  std::vector<act::Value> marg_;
  int code_;
  bool raw_ = false;
};

// The reply an error carries, or nullptr.
const Reply* ReplyOf(const act::Error& err);

// The reply for a domain error: a refusal answers with its message and the code of its kind
// (400 invalid, 404 not found, 403 forbidden, 409 conflict), a carried reply as it stands;
// any other error raises (the standard failure reply).
Reply ReplyFor(const act::Error& err);

// Adds or replaces fields of every JSON envelope ("service", "version", ...). Fields named
// "code", "data" or "mesg" are never written.
void FixedReplyFields(const nlohmann::json& fields);

// When on, the standard failure reply carries the failure's text.
void SetDebugMode(bool on);
bool DebugMode();

// The standard failure replies; each builds, emits and returns a reply.
Reply ApiPanicHandler(http::ResponseWriter& w, const act::Value& failure);
Reply RawPanicHandler(http::ResponseWriter& w, const act::Value& failure);

inline constexpr std::string_view kTechnicalIssue =
    "Request failed due to a technical issue. Please retry later or contact support.";

}  // namespace zel
