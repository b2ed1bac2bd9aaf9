#include "apilog/record.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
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
  std::array<std::array<char, 6>, 128> text{};  // the first `size` bytes count
  std::array<std::uint8_t, 128> size{};
  std::array<bool, 256> plain{};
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

static_assert(std::endian::native == std::endian::little, "words are read low byte first");

constexpr std::uint64_t kOnes = 0x0101010101010101;
constexpr std::uint64_t kHighs = 0x8080808080808080;

// The high bit of each byte of `w` that is zero; exact for the lowest such byte, while a
// borrow may mark bytes above it too.
constexpr std::uint64_t ZeroBytes(std::uint64_t w) { return (w - kOnes) & ~w & kHighs; }

// The high bit of each byte that may not stand for itself: 0x80 and above, under 0x20, the
// quote, the backslash, "<", ">" and "&"; exact for the lowest such byte, which is all the
// callers take from it. Two tests find the five characters: the quote and "&" differ in one
// bit, and "<", ">" and the backslash in two; the latter test also takes "^", "|" and "~",
// which the escape table then writes as themselves. Without the HTML escapes, "<", ">" and "&"
// are written as themselves the same way.
constexpr std::uint64_t SpecialBytes(std::uint64_t w) {
  static_assert(('"' | 0x04) == '&' && ('<' | 0x62) == 0x7E && ('>' | 0x62) == 0x7E &&
                ('\\' | 0x62) == 0x7E);
  return (((w - kOnes * 0x20) | w) & kHighs) | ZeroBytes((w | kOnes * 0x04) ^ (kOnes * '&')) |
         ZeroBytes((w | kOnes * 0x62) ^ (kOnes * 0x7E));
}

// The `n` (1 to 7) bytes at `b` as the low bytes of a word, without reading past them: two
// overlapping loads, or three single bytes.
inline std::uint64_t LoadShort(const char* b, std::size_t n) {
  if (n >= 4) {
    std::uint32_t lo, hi;
    std::memcpy(&lo, b, 4);
    std::memcpy(&hi, b + n - 4, 4);
    return lo | std::uint64_t{hi} << (8 * (n - 4));
  }
  const auto at = [b](std::size_t k) { return std::uint64_t{static_cast<unsigned char>(b[k])}; };
  return at(0) | at(n / 2) << (8 * (n / 2)) | at(n - 1) << (8 * (n - 1));
}

// The next bytes of `s` from `i` (below its size) as the low `*m` bytes of a word: eight, or the
// last few, read from the word that ends at the end, or pieced; and which of them are special.
inline std::uint64_t NextWord(std::string_view s, std::size_t i, std::size_t* m,
                              std::uint64_t* special) {
  const std::size_t n = s.size();
  std::uint64_t w;
  if (n - i >= 8) {
    std::memcpy(&w, s.data() + i, 8);
    *m = 8;
    *special = SpecialBytes(w);
    return w;
  }
  *m = n - i;
  if (n >= 8) {
    std::memcpy(&w, s.data() + n - 8, 8);
    w >>= 8 * (8 - *m);
  } else {
    w = LoadShort(s.data() + i, *m);
  }
  *special = SpecialBytes(w) & ((std::uint64_t{1} << (8 * *m)) - 1);
  return w;
}

// Hands the JSON string form of `s` from `i` on (without quotes) to `out` as it goes: plain
// bytes a word at a time (Word), whole UTF-8 characters (Bytes), and escapes from the table
// (Escaped); U+FFFD for each byte of invalid UTF-8. With `json_string`, `s` is JSON text and
// `i` inside one of its strings: that string's closing quote ends the run (an escaped
// character never does). Returns where the run ended, past the closing quote.
template <class Out>
std::size_t Escape(std::string_view s, std::size_t i, const EscapeTable& t, bool json_string,
                   Out& out) {
  const char* const b = s.data();
  const std::size_t n = s.size();
  while (i < n) {
    std::size_t m;
    std::uint64_t special;
    const std::uint64_t w = NextWord(s, i, &m, &special);
    if (special == 0) {
      out.Word(w, m);
      i += m;
      continue;
    }
    const std::size_t plain = static_cast<std::size_t>(std::countr_zero(special)) / 8;
    out.Word(w, plain);
    i += plain;
    const unsigned char c = static_cast<unsigned char>(b[i]);
    if (c < 0x80) {
      out.Escaped(t.text[c], t.size[c]);
      ++i;
      if (json_string && c == '"') return i;
      // The escaped character: a quote or backslash among them neither ends the string nor
      // escapes what follows.
      if (json_string && c == '\\' && i < n && static_cast<unsigned char>(b[i]) < 0x80) {
        const unsigned char e = static_cast<unsigned char>(b[i++]);
        out.Escaped(t.text[e], t.size[e]);
      }
      continue;
    }
    char32_t cp;
    bool ok;
    const std::size_t len = act::DecodeRune(s, i, &cp, &ok);
    if (ok && cp != 0x2028 && cp != 0x2029) {
      out.Bytes(b + i, len);
    } else {
      const std::string_view text = !ok ? "\xEF\xBF\xBD" : cp == 0x2028 ? "\\u2028" : "\\u2029";
      out.Bytes(text.data(), text.size());
    }
    i += len;
  }
  return i;
}

// No byte becomes more than this many: a control character's "\u00XX".
constexpr std::size_t kMaxEscape = 6;
// Up to this size a string gets room for its longest form; a longer one is measured, so
// that no outsized room is cleared for it.
constexpr std::size_t kOnePass = 4096;

// Room past the end for what EscapedWriter copies beyond what it writes: a whole word.
constexpr std::size_t kSpareRoom = 8;

// Counts what Escape writes.
struct EscapedSize {
  std::size_t size = 0;
  void Word(std::uint64_t, std::size_t n) { size += n; }
  void Bytes(const char*, std::size_t n) { size += n; }
  void Escaped(const std::array<char, kMaxEscape>&, std::size_t n) { size += n; }
};

// Writes what Escape hands on at a cursor. A word and an escape are copied whole, though fewer
// of their bytes may count: a fixed size costs less than a call. What lies beyond them is
// written over next; the room has as much to spare at its end (kSpareRoom).
struct EscapedWriter {
  char* p;
  // The low `n` bytes of `w`.
  void Word(std::uint64_t w, std::size_t n) {
    std::memcpy(p, &w, 8);
    p += n;
  }
  void Bytes(const char* b, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) *p++ = b[k];
  }
  void Escaped(const std::array<char, kMaxEscape>& e, std::size_t n) {
    std::memcpy(p, e.data(), kMaxEscape);
    p += n;
  }
};

bool IsJsonBlank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Escapes JSON text in its compact form: the blanks between its tokens left out, the rest,
// strings with their quotes, escaped as Escape does.
template <class Out>
void EscapeCompact(std::string_view json, const EscapeTable& t, Out& out) {
  const std::size_t n = json.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(json[i]);
    if (c == '"') {
      out.Escaped(t.text[c], t.size[c]);
      i = Escape(json, i + 1, t, true, out);
    } else if (IsJsonBlank(static_cast<char>(c))) {
      // Indentation comes in runs.
      do ++i;
      while (i < n && json[i] == ' ');
    } else if (t.plain[c]) {
      out.Bytes(json.data() + i++, 1);
    } else {
      Escape(json.substr(i++, 1), 0, t, false, out);
    }
  }
}

// The most bytes the JSON string of `s` takes, quotes included; with `compact`, of JSON text
// `s` made compact (EscapeCompact).
std::size_t StringRoom(std::string_view s, const EscapeTable& t, bool compact = false) {
  if (s.size() <= kOnePass) return 2 + kMaxEscape * s.size();
  EscapedSize measured{.size = 2};
  if (compact) {
    EscapeCompact(s, t, measured);
  } else {
    Escape(s, 0, t, false, measured);
  }
  return measured.size;
}

// Writes the JSON string of `s` at `p`, into room StringRoom made: `"`, `\` and control
// characters escaped, U+2028 and U+2029 escaped, invalid UTF-8 replaced by U+FFFD; with the
// HTML table, "<", ">" and "&" escaped as well. Returns the end.
char* WriteString(std::string_view s, const EscapeTable& t, char* p) {
  *p++ = '"';
  EscapedWriter out{p};
  // Most strings of a record are plain throughout: their words are copied here, and Escape
  // takes over from the first byte that is not.
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t m;
    std::uint64_t special;
    const std::uint64_t w = NextWord(s, i, &m, &special);
    if (special != 0) {
      Escape(s, i, t, false, out);
      break;
    }
    out.Word(w, m);
    i += m;
  }
  *out.p++ = '"';
  return out.p;
}

// As WriteString, the JSON text `json` made compact.
char* WriteCompactString(std::string_view json, const EscapeTable& t, char* p) {
  *p++ = '"';
  EscapedWriter out{p};
  EscapeCompact(json, t, out);
  *out.p++ = '"';
  return out.p;
}

// Adds up the room the members of a record's object may take, so that the record is written
// into one buffer sized once, rather than checking for room at every piece.
class ObjectRoom {
 public:
  ObjectRoom(const EscapeTable& t, int indent) : t_(t), indent_(indent) {}

  void Text(std::string_view key, std::string_view value) {
    Member(key);
    size_ += StringRoom(value, t_);
  }
  void Json(std::string_view key, std::string_view json) {
    Member(key);
    size_ += StringRoom(json, t_, true);
  }
  void Number(std::string_view key, std::int64_t) {
    Member(key);
    size_ += 20;  // "-9223372036854775808"
  }
  void Map(std::string_view key, const std::map<std::string, std::string>& m) {
    Member(key);
    size_ += Braces();
    for (const auto& [k, v] : m) {
      Member(k);
      size_ += StringRoom(v, t_);
    }
  }
  // With the record's own braces.
  std::size_t Size() const { return size_ + Braces() + kSpareRoom; }

 private:
  // A separator, a line break and indent (a map's members are two levels deep), the name
  // escaped, its quotes, the colon and a blank.
  void Member(std::string_view name) {
    size_ += 2 + 2 * static_cast<std::size_t>(indent_) + StringRoom(name, t_) + 2;
  }
  std::size_t Braces() const { return 3 + 2 * static_cast<std::size_t>(indent_); }

  const EscapeTable& t_;
  const int indent_;
  std::size_t size_ = 0;
};

// Writes the members of one JSON object, compact or indented, at a cursor into room that
// ObjectRoom made; an object within shares the cursor.
class ObjectWriter {
 public:
  ObjectWriter(char*& p, const EscapeTable& t, int indent, int depth)
      : p_(p), t_(t), indent_(indent), depth_(depth) {
    *p_++ = '{';
  }

  // Members named by the record itself: their names need no escaping, and their sizes are
  // known where they are written.
  template <std::size_t N>
  void Text(const char (&key)[N], std::string_view value) {
    Name(key);
    p_ = WriteString(value, t_, p_);
  }
  // JSON text, as a string of its compact form.
  template <std::size_t N>
  void Json(const char (&key)[N], std::string_view json) {
    Name(key);
    p_ = WriteCompactString(json, t_, p_);
  }
  template <std::size_t N>
  void Number(const char (&key)[N], std::int64_t value) {
    Name(key);
    p_ = std::to_chars(p_, p_ + 20, value).ptr;
  }
  // Named by the record, with members named by the call.
  template <std::size_t N>
  void Map(const char (&key)[N], const std::map<std::string, std::string>& m) {
    Name(key);
    ObjectWriter inner(p_, t_, indent_, depth_ + 1);
    for (const auto& [k, v] : m) {
      inner.Separate();
      inner.p_ = WriteString(k, t_, inner.p_);
      inner.Colon();
      p_ = WriteString(v, t_, p_);
    }
    inner.Close();
  }
  void Close() {
    if (any_) Break(depth_);
    *p_++ = '}';
  }

 private:
  template <std::size_t N>
  void Name(const char (&key)[N]) {
    Separate();
    *p_++ = '"';
    std::memcpy(p_, key, N - 1);
    p_ += N - 1;
    *p_++ = '"';
    Colon();
  }
  // What goes before a member's name, and after it.
  void Separate() {
    if (any_) *p_++ = ',';
    any_ = true;
    Break(depth_ + 1);
  }
  void Colon() {
    *p_++ = ':';
    if (indent_ > 0) *p_++ = ' ';
  }
  void Break(int depth) {
    if (indent_ == 0) return;
    *p_++ = '\n';
    const auto n = static_cast<std::size_t>(indent_ * depth);
    std::memset(p_, ' ', n);
    p_ += n;
  }

  char*& p_;
  const EscapeTable& t_;
  const int indent_;
  const int depth_;
  bool any_ = false;
};

// The record's members, in their order, to one of the above.
template <class Members>
void RecordMembers(const Record& r, Members& m) {
  m.Text("traceparent", r.traceparent);
  m.Text("prev_span", r.prev_span);
  m.Text("environ", r.environ);
  m.Text("svcname", r.svcname);
  m.Text("svcaddr", r.svcaddr);
  m.Text("http_method", r.http_method);
  m.Text("http_route", r.http_route);
  m.Text("api_path", r.api_path);
  m.Text("cli_addr", r.cli_addr);
  m.Text("user_agent", r.user_agent);
  m.Map("indexes", r.indexes);
  m.Map("props", r.props);
  m.Text("args", r.args);
  if (r.reply_sent) {
    m.Json("reply", *r.reply_sent);
  } else {
    m.Text("reply", r.reply);
  }
  m.Number("start_nano", r.start_nano);
  m.Number("spent_nano", r.spent_nano);
  m.Number("logged_nano", r.logged_nano);
}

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
  if (const zel::Reply* reply = ctx.Reply()) {
    // Most replies carry nothing to mask: the body sent, when kept, is taken as it is.
    if (reply->Emitted() && !HasSecretFields(reply->Data())) {
      r.reply_sent = reply->Emitted();
    } else {
      r.reply = ReplyText(*reply);
    }
  }
  r.start_nano = ctx.StartTime();
  r.spent_nano = ctx.EndTime() - ctx.StartTime();
  r.logged_nano = NowNano();
  r.sampled = ctx.Flags() != 0;
  return r;
}

std::string ReplyText(const zel::Reply& reply) {
  if (!HasSecretFields(reply.Data())) return reply.String();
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
  const EscapeTable& t = indent == 0 ? kHtmlEscapes : kEscapes;
  ObjectRoom room(t, indent);
  RecordMembers(r, room);
  // Written into the thread's scratch room and copied from there: the room is several times
  // the record, and making it in `out` would clear it first. An outsized record gets room of
  // its own, so that no thread keeps that much.
  constexpr std::size_t kKeptRoom = 64 * 1024;
  thread_local std::unique_ptr<char[]> kept;
  std::unique_ptr<char[]> own;
  char* begin;
  if (room.Size() > kKeptRoom) {
    own = std::make_unique_for_overwrite<char[]>(room.Size());
    begin = own.get();
  } else {
    if (!kept) kept = std::make_unique_for_overwrite<char[]>(kKeptRoom);
    begin = kept.get();
  }
  char* p = begin;
  ObjectWriter w(p, t, indent, 0);
  RecordMembers(r, w);
  w.Close();
  assert(p <= begin + room.Size());
  out->append(begin, p);
}

}  // namespace apilog
