#include "apilog/record.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string_view>

#include "act/codec.h"
#include "act/strings.h"
#include "http/request.h"
#include "zel/json.h"
#include "zel/reply.h"
#include "zel/trace.h"

namespace apilog {
namespace {

bool IsAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

template <std::size_t N>
bool Listed(const std::string_view (&names)[N], std::string_view name) {
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// Whether MaskFields would change anything.
bool HasSecretFields(const nlohmann::json& v) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (Listed(kSecretFields, it.key()) ? !it.value().is_null() : HasSecretFields(it.value())) {
        return true;
      }
    }
  } else if (v.is_array()) {
    for (const nlohmann::json& e : v) {
      if (HasSecretFields(e)) return true;
    }
  }
  return false;
}

void MaskFields(nlohmann::json& v) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (Listed(kSecretFields, it.key()) && !it.value().is_null()) {
        it.value() = kMasked;
      } else {
        MaskFields(it.value());
      }
    }
  } else if (v.is_array()) {
    for (nlohmann::json& e : v) MaskFields(e);
  }
}

// What each byte below 0x80 becomes inside a JSON string: itself (size 1) or its escape;
// and for every byte whether it stands for itself (plain), which most do.
struct EscapeTable {
  std::array<std::array<char, 6>, 128> text{};
  std::array<std::uint8_t, 128> size{};
  std::array<bool, 256> plain{};
  bool html = false;
};

// The letter of the two-character escape of `c`, or 0 when it has none.
constexpr char NamedEscape(unsigned c) {
  switch (c) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    default:
      return 0;
  }
}

constexpr EscapeTable MakeEscapes(bool html) {
  EscapeTable t;
  t.html = html;
  for (unsigned c = 0; c < 128; ++c) {
    auto& e = t.text[c];
    if (const char named = NamedEscape(c)) {
      e[0] = '\\';
      e[1] = named;
      t.size[c] = 2;
    } else if (c < 0x20 || (html && (c == '<' || c == '>' || c == '&'))) {
      e = {'\\', 'u', '0', '0', act::kHexDigits[c >> 4], act::kHexDigits[c & 0xF]};
      t.size[c] = 6;
    } else {
      e[0] = static_cast<char>(c);
      t.size[c] = 1;
      t.plain[c] = true;
    }
  }
  return t;
}

constexpr EscapeTable kEscapes = MakeEscapes(false);
constexpr EscapeTable kHtmlEscapes = MakeEscapes(true);

constexpr std::uint64_t kOnes = 0x0101010101010101;
constexpr std::uint64_t kHighs = 0x8080808080808080;

// Whether one of the eight bytes is `c`.
constexpr bool HasByte(std::uint64_t w, unsigned char c) {
  const std::uint64_t x = w ^ (kOnes * c);
  return ((x - kOnes) & ~x & kHighs) != 0;
}

// Whether one of the eight bytes does not stand for itself: a test of a whole word at a
// time, as most of a record is plain text.
constexpr bool HasSpecial(std::uint64_t w, bool html) {
  // Bytes of 0x80 and above first; below them, the subtraction finds those under 0x20.
  if ((w & kHighs) != 0 || ((w - kOnes * 0x20) & ~w & kHighs) != 0) return true;
  if (HasByte(w, '"') || HasByte(w, '\\')) return true;
  return html && (HasByte(w, '<') || HasByte(w, '>') || HasByte(w, '&'));
}

// Hands the JSON string form of `s` (without its quotes) to `put` in pieces: runs of
// characters that need nothing at once, escapes, U+FFFD for each byte of invalid UTF-8.
template <class Put>
void Escape(std::string_view s, const EscapeTable& t, Put&& put) {
  std::size_t run = 0;  // start of the characters not yet handed on
  std::size_t i = 0;
  for (;;) {
    for (std::uint64_t w; i + 8 <= s.size(); i += 8) {
      std::memcpy(&w, s.data() + i, 8);
      if (HasSpecial(w, t.html)) break;
    }
    while (i < s.size() && t.plain[static_cast<unsigned char>(s[i])]) ++i;
    if (i == s.size()) break;
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      put(s.substr(run, i - run));
      put(std::string_view(t.text[c].data(), t.size[c]));
      run = ++i;
      continue;
    }
    char32_t cp;
    bool ok;
    const std::size_t n = act::DecodeRune(s, i, &cp, &ok);
    if (ok && cp != 0x2028 && cp != 0x2029) {
      i += n;
      continue;
    }
    put(s.substr(run, i - run));
    put(!ok ? std::string_view("\xEF\xBF\xBD") : cp == 0x2028 ? "\\u2028" : "\\u2029");
    run = i += n;
  }
  put(s.substr(run));
}

// No byte becomes more than this many: a control character's "\u00XX".
constexpr std::size_t kMaxEscape = 6;
// Up to this size a string is written into room for its longest form, in one pass; a longer
// one is measured first, so that no outsized room is cleared for it.
constexpr std::size_t kOnePass = 4096;

// A JSON string: `"`, `\` and control characters escaped, U+2028 and U+2029 escaped, invalid
// UTF-8 replaced by U+FFFD; with `html`, "<", ">" and "&" escaped as well. Written in place:
// a record is mostly such strings.
void AppendString(std::string_view s, bool html, std::string* out) {
  const EscapeTable& t = html ? kHtmlEscapes : kEscapes;
  std::size_t size = 2 + kMaxEscape * s.size();
  if (s.size() > kOnePass) {
    size = 2;
    Escape(s, t, [&size](std::string_view piece) { size += piece.size(); });
  }
  const std::size_t at = out->size();
  out->resize(at + size);
  char* p = out->data() + at;
  *p++ = '"';
  Escape(s, t, [&p](std::string_view piece) {
    if (piece.empty()) return;  // its data may be null
    std::memcpy(p, piece.data(), piece.size());
    p += piece.size();
  });
  *p++ = '"';
  out->resize(static_cast<std::size_t>(p - out->data()));
}

// Writes the members of one JSON object, compact or indented.
class ObjectWriter {
 public:
  ObjectWriter(std::string* out, int indent, int depth)
      : out_(out), indent_(indent), depth_(depth), html_(indent == 0) {
    out_->push_back('{');
  }

  // A member named by the record itself: its name needs no escaping.
  void Text(std::string_view key, std::string_view value) {
    Key(key, false);
    AppendString(value, html_, out_);
  }
  void Number(std::string_view key, std::int64_t value) {
    Key(key, false);
    char digits[24];
    const auto end = std::to_chars(std::begin(digits), std::end(digits), value).ptr;
    out_->append(digits, end);
  }
  // Named by the record, with members named by the call.
  void Map(std::string_view key, const std::map<std::string, std::string>& m) {
    Key(key, false);
    ObjectWriter inner(out_, indent_, depth_ + 1);
    for (const auto& [k, v] : m) {
      inner.Key(k, true);
      AppendString(v, html_, out_);
    }
    inner.Close();
  }
  void Close() {
    if (any_) Break(depth_);
    out_->push_back('}');
  }

 private:
  void Key(std::string_view key, bool escape) {
    if (any_) out_->push_back(',');
    any_ = true;
    Break(depth_ + 1);
    if (escape) {
      AppendString(key, html_, out_);
      out_->append(indent_ > 0 ? ": " : ":");
      return;
    }
    out_->push_back('"');
    out_->append(key);
    out_->append(indent_ > 0 ? "\": " : "\":");
  }
  void Break(int depth) {
    if (indent_ == 0) return;
    out_->push_back('\n');
    out_->append(static_cast<std::size_t>(indent_ * depth), ' ');
  }

  std::string* out_;
  const int indent_;
  const int depth_;
  const bool html_;
  bool any_ = false;
};

// Whether a quoted secret name followed by a colon occurs: most calls carry none, and a look
// for them costs far less than decoding.
bool HasSecretArgs(std::string_view args) {
  for (std::string_view name : kSecretArgs) {
    for (std::size_t at = args.find(name); at != std::string::npos; at = args.find(name, at + 1)) {
      if (at > 0 && args[at - 1] == '"' && args.substr(at + name.size(), 2) == "\":") return true;
    }
  }
  return false;
}

}  // namespace

std::int64_t NowNano() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Record MakeRecord(const zel::TraceContext& ctx) {
  Record r;
  r.traceparent = ctx.Traceparent();
  r.prev_span = ctx.ParentSpanId();
  if (const auto& svc = ctx.Service()) {
    r.environ = svc->Environ;
    r.svcname = svc->Name;
    r.svcaddr = svc->Address;
  }
  r.http_route = ctx.Route();
  if (const http::Request* req = ctx.Request()) {
    r.http_method = req->method;
    r.api_path = req->path;
    r.cli_addr = req->remote_addr;
    r.user_agent = req->headers.Get("User-Agent");
  }
  for (const auto& [name, value] : ctx.Attrs()) {
    if (!name.empty() && IsAsciiAlnum(name[0])) {
      r.props[name] = value;
      continue;
    }
    // The marker is one character, which may take several bytes; a name that is nothing
    // but the marker (or nothing at all) becomes the empty name.
    std::size_t skip = 0;
    if (!name.empty()) {
      char32_t cp;
      bool ok;
      skip = act::DecodeRune(name, 0, &cp, &ok);
    }
    r.indexes[name.substr(skip)] = value;
  }
  if (const auto& args = ctx.Args()) r.args = MaskArgs(args());
  // Also a stream's envelope (a file, an upstream body): it carries nothing of the stream.
  if (const zel::Reply* reply = ctx.Reply()) r.reply = ReplyText(*reply);
  r.start_nano = ctx.StartTime();
  r.spent_nano = ctx.EndTime() - ctx.StartTime();
  r.logged_nano = NowNano();
  r.sampled = ctx.Flags() != 0;
  return r;
}

std::string ReplyText(const zel::Reply& reply) {
  // Most replies carry nothing to mask: the text sent, or written from their parts.
  if (!HasSecretFields(reply.Data())) {
    const std::string* sent = reply.EmittedText();
    return sent ? *sent : reply.String();
  }
  try {
    nlohmann::json envelope = reply.MarshalJSON();
    if (auto data = envelope.find("data"); data != envelope.end()) MaskFields(*data);
    return zel::MarshalJson(envelope);
  } catch (const std::exception& e) {
    return e.what();
  }
}

std::string MaskArgs(const std::string& args) {
  if (!HasSecretArgs(args)) return args;
  nlohmann::json v = nlohmann::json::parse(args, nullptr, false);
  if (!v.is_object()) return args;
  for (std::string_view name : kSecretArgs) {
    auto it = v.find(name);
    if (it == v.end()) continue;
    if (it->is_array()) {
      for (nlohmann::json& e : *it) e = kMasked;
    } else {
      *it = kMasked;
    }
  }
  try {
    return zel::MarshalJson(v);
  } catch (const std::exception& e) {
    return e.what();
  }
}

void AppendRecord(const Record& r, int indent, std::string* out) {
  ObjectWriter w(out, indent, 0);
  w.Text("traceparent", r.traceparent);
  w.Text("prev_span", r.prev_span);
  w.Text("environ", r.environ);
  w.Text("svcname", r.svcname);
  w.Text("svcaddr", r.svcaddr);
  w.Text("http_method", r.http_method);
  w.Text("http_route", r.http_route);
  w.Text("api_path", r.api_path);
  w.Text("cli_addr", r.cli_addr);
  w.Text("user_agent", r.user_agent);
  w.Map("indexes", r.indexes);
  w.Map("props", r.props);
  w.Text("args", r.args);
  w.Text("reply", r.reply);
  w.Number("start_nano", r.start_nano);
  w.Number("spent_nano", r.spent_nano);
  w.Number("logged_nano", r.logged_nano);
  w.Close();
}

}  // namespace apilog
