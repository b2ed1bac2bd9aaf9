/*
 * Decodes and encodes the text formats of web forms: percent escapes, URL-encoded pairs, media
 * types with parameters, and multipart bodies. The Consume helpers cut what they have read off the
 * front of a view, while the multipart code keeps the whole body and moves an offset through it.
 * ParseMultipart joins the pieces: it takes the boundary from the Content-Type, then for each part
 * reads the headers, searches for the next delimiter and parses the Content-Disposition. No state
 * is kept between calls; results go into the caller's objects. An act::Error tests true on
 * failure, so a negated call means success.
 */
#include "http/form.h"

#include "act/format.h"
#include "act/strings.h"

namespace http {

namespace {

// The check runs before a part is read, so a form with exactly 1000 parts passes and the start of
// part 1001 fails.
constexpr std::size_t kMaxMultipartParts = 1000;
// 10 MiB (10485760 bytes) granted to plain values on top of the caller's max_memory.
constexpr std::size_t kExtraValueBytes = 10 << 20;

// Decodes in one pass, so "%2541" becomes "%41" and is not decoded again. On an error `out` holds
// what was decoded so far, and callers must not use it.
act::Error Unescape(std::string_view s, bool plus_is_blank, std::string* out) {
  out->clear();
  out->reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the text: in "%4" the second is missing, so the -1 leads to
      // the error. "%4a" gives 4 * 16 + 10 = 74, the letter "J".
      const int hi = i + 2 < s.size() ? act::HexDigitValue(s[i + 1]) : -1;
      const int lo = i + 2 < s.size() ? act::HexDigitValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return act::Error("invalid URL escape " + act::Quote(s.substr(i, 3)));
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_blank) {
      out->push_back(' ');
    } else {
      out->push_back(c);
    }
  }
  return {};
}

bool IsTSpecial(char c) {
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos;
}
// Bytes from 0x80 up fail whether char is signed or not: they are either negative or above 0x7f.
bool IsTokenChar(char c) { return c > 0x20 && c < 0x7f && !IsTSpecial(c); }
bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// `text` percent-escaped: bytes for which `keep` holds stay, a blank becomes "+" when
// `plus_for_blank` is set.
template <class Keep>
std::string Escape(std::string_view text, bool plus_for_blank, Keep keep) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The bytes are read as unsigned so that the shift below gives an index from 0 to 15. A two-byte
  // UTF-8 letter such as C3 A9 becomes "%C3%A9".
  for (unsigned char c : text) {
    if (keep(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ' && plus_for_blank) {
      out += '+';
    } else {
      out += {'%', kUpperHex[c >> 4], kUpperHex[c & 15]};
    }
  }
  return out;
}

// Splits a leading token off `s`.
std::string_view ConsumeToken(std::string_view* s) {
  std::size_t n = 0;
  while (n < s->size() && IsTokenChar((*s)[n])) ++n;
  std::string_view token = s->substr(0, n);
  s->remove_prefix(n);
  return token;
}

// A token or a quoted string; false when neither is there.
bool ConsumeValue(std::string_view* s, std::string* value) {
  value->clear();
  if (s->empty()) return false;
  if ((*s)[0] != '"') {
    std::string_view token = ConsumeToken(s);
    *value = token;
    return !token.empty();
  }
  for (std::size_t i = 1; i < s->size(); ++i) {
    const char c = (*s)[i];
    if (c == '"') {
      s->remove_prefix(i + 1);
      return true;
    }
    // A backslash escapes only the special characters and otherwise stays, so "C:\dir\a.txt" in
    // quotes keeps its backslashes, while \" gives a plain quote.
    if (c == '\\' && i + 1 < s->size() && IsTSpecial((*s)[i + 1])) {
      value->push_back((*s)[++i]);
    } else if (c == '\r' || c == '\n') {
      return false;
    } else {
      value->push_back(c);
    }
  }
  return false;  // no closing quote
}

// "; name=value" at the start of `s`; false when it is not there.
bool ConsumeParam(std::string_view* s, std::string* name, std::string* value) {
  // Works on a copy and moves `s` only after a complete parameter, so on failure the caller still
  // sees the text from the ";" on. The name is lowercased, the value keeps its case.
  std::string_view rest = act::TrimLeft(*s);
  if (rest.empty() || rest[0] != ';') return false;
  rest = act::TrimLeft(rest.substr(1));
  *name = act::AsciiLower(ConsumeToken(&rest));
  if (name->empty()) return false;
  rest = act::TrimLeft(rest);
  if (rest.empty() || rest[0] != '=') return false;
  rest = act::TrimLeft(rest.substr(1));
  if (!ConsumeValue(&rest, value)) return false;
  *s = rest;
  return true;
}

// RFC 2231 extended value: charset'language'percent-encoded.
bool DecodeExtended(std::string_view v, std::string* out) {
  // For utf-8'en'%41 the quotes stand at 5 and 8: the charset is "utf-8", the language is skipped
  // and the rest decodes to "A". Other charsets are refused, since no conversion is done here.
  const std::size_t a = v.find('\'');
  if (a == std::string_view::npos) return false;
  const std::size_t b = v.find('\'', a + 1);
  if (b == std::string_view::npos) return false;
  const std::string charset = act::AsciiLower(v.substr(0, a));
  if (charset != "us-ascii" && charset != "utf-8") return false;
  return !Unescape(v.substr(b + 1), false, out);
}

// Accepts a lone token as well as type/subtype, because Content-Disposition values such as
// "form-data" are parsed by the same code.
act::Error CheckMediaType(std::string_view s) {
  std::string_view rest = s;
  if (ConsumeToken(&rest).empty()) return act::Error("mime: no media type");
  if (rest.empty()) return {};
  if (rest[0] != '/') return act::Error("mime: expected slash after first token");
  rest.remove_prefix(1);
  if (ConsumeToken(&rest).empty()) return act::Error("mime: expected token after slash");
  if (!rest.empty()) return act::Error("mime: unexpected content after media subtype");
  return {};
}

// The part after the last "/", as a file name needs it.
std::string BaseName(std::string_view name) {
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  if (name == "/") return "/";
  const std::size_t slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

// Skips blanks and one line end at `*pos`; false when something else is there.
bool SkipLineEnd(std::string_view body, std::size_t* pos) {
  // A local offset is used so that `*pos` stays put on failure, and the caller can go on searching
  // from there.
  std::size_t p = *pos;
  while (p < body.size() && (body[p] == ' ' || body[p] == '\t')) ++p;
  if (body.substr(p, 2) == "\r\n") {
    *pos = p + 2;
    return true;
  }
  if (body.substr(p, 1) == "\n") {
    *pos = p + 1;
    return true;
  }
  return false;
}

// Reads the header block of a part starting at `*pos`, up to and including its empty line.
act::Error ReadPartHeader(std::string_view body, std::size_t* pos, Headers* header) {
  std::size_t p = *pos;
  for (;;) {
    const std::size_t eol = body.find('\n', p);
    // Every header line, the empty one included, must end in "\n"; a body that stops earlier is
    // cut short.
    if (eol == std::string_view::npos) return act::Error("unexpected EOF");
    std::string_view line = body.substr(p, eol - p);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    p = eol + 1;
    if (line.empty()) break;
    // An indented first line has no field to continue, so it falls through to the colon check like
    // any other line.
    if ((line[0] == ' ' || line[0] == '\t') && !header->empty()) {
      // A folded line continues the previous field.
      Headers::Field last = header->fields().back();
      header->Del(last.first);
      header->Add(last.first, last.second + " " + std::string(act::Trim(line)));
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return act::Error("malformed MIME header line: " + std::string(line));
    }
    header->Add(std::string(act::Trim(line.substr(0, colon))),
                std::string(act::Trim(line.substr(colon + 1))));
  }
  *pos = p;
  return {};
}

}  // namespace

std::string FirstValue(const Values& values, std::string_view name) {
  // A missing name and a name with an empty value both give "", so callers that must tell them
  // apart have to search the map themselves.
  auto it = values.find(name);
  return it == values.end() ? std::string() : it->second;
}

std::vector<std::string> AllValues(const Values& values, std::string_view name) {
  std::vector<std::string> out;
  auto [first, last] = values.equal_range(name);
  for (auto it = first; it != last; ++it) out.push_back(it->second);
  return out;
}

act::Error QueryUnescape(std::string_view text, std::string* out) {
  return Unescape(text, true, out);
}
act::Error PathUnescape(std::string_view text, std::string* out) {
  return Unescape(text, false, out);
}

// A blank becomes "+", so a real plus has to be escaped: "a b+c" gives "a+b%2Bc", which
// QueryUnescape turns back.
std::string QueryEscape(std::string_view text) { return Escape(text, true, IsUnreserved); }

// "/" stays, so a whole path can be passed at once: "a/b c?" gives "a/b%20c%3F". A blank is %20,
// because PathUnescape leaves "+" alone.
std::string PathEscape(std::string_view text) {
  return Escape(text, false, [](unsigned char c) {
    return IsUnreserved(c) ||
           std::string_view("$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// Keeps going after a bad pair and returns the first error, so `out` may be filled even on
// failure. "a=1&b;c=2&d=%zz&e=5" stores a and e and reports the semicolon.
act::Error ParseUrlEncoded(std::string_view text, Values* out) {
  act::Error first;
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      if (!first) first = act::Error("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    // Only the first "=" separates, so "a=1=2" has the value "1=2". Without one, the whole pair is
    // the name and the value is empty.
    const std::size_t eq = pair.find('=');
    std::string name, value;
    act::Error err = QueryUnescape(pair.substr(0, eq), &name);
    if (!err && eq != std::string_view::npos) err = QueryUnescape(pair.substr(eq + 1), &value);
    if (err) {
      if (!first) first = err;
      continue;
    }
    out->emplace(std::move(name), std::move(value));
  }
  return first;
}

// On a bad type or a repeated parameter `out` ends up empty; on a malformed parameter the type
// stays set and only the parameters are empty. Callers must look at the error first.
act::Error ParseMediaType(std::string_view text, MediaType* out) {
  out->type.clear();
  out->params.clear();
  const std::size_t semi = text.find(';');
  const std::string_view base = text.substr(0, semi);
  std::string type = act::AsciiLower(act::Trim(base));
  if (act::Error err = CheckMediaType(type)) return err;
  out->type = std::move(type);

  // Parameters with a "*" in their name (RFC 2231) are gathered per base name and
  // stitched together at the end.
  std::map<std::string, std::map<std::string, std::string, std::less<>>> starred;
  std::map<std::string, std::string, std::less<>> params;
  // Starts at the first ";" itself, because ConsumeParam expects to find it; without one the rest
  // is empty and the loop does not run.
  std::string_view rest = text.substr(base.size());
  while (!(rest = act::TrimLeft(rest)).empty()) {
    std::string name, value;
    if (!ConsumeParam(&rest, &name, &value)) {
      if (act::Trim(rest) == ";") break;  // a trailing ";" is harmless
      return act::Error("mime: invalid media parameter");
    }
    const std::size_t star = name.find('*');
    // "title*0" and "title*1*" both go to the group "title" but keep their full names as keys,
    // which the stitching below looks up.
    auto& map = star == std::string::npos ? params : starred[name.substr(0, star)];
    auto [it, inserted] = map.emplace(name, value);
    // The same parameter twice with the same value is accepted; differing values leave no way to
    // choose.
    if (!inserted && it->second != value) {
      out->type.clear();
      return act::Error("mime: duplicate parameter name");
    }
  }
  for (auto& [name, pieces] : starred) {
    // A single "name*" wins over numbered pieces, and when it decodes it also replaces a plain
    // "name". When it does not, the plain value stays.
    if (auto single = pieces.find(name + "*"); single != pieces.end()) {
      std::string decoded;
      if (DecodeExtended(single->second, &decoded)) params[name] = decoded;
      continue;
    }
    std::string joined;
    bool valid = false;
    // Pieces are taken from 0 upwards until a number is missing, whatever their order in the text.
    // With title*0*=utf-8'en'%41 and title*1=b the result is "Ab".
    for (int n = 0;; ++n) {
      const std::string simple = name + "*" + std::to_string(n);
      if (auto it = pieces.find(simple); it != pieces.end()) {
        joined += it->second;
        valid = true;
        continue;
      }
      auto it = pieces.find(simple + "*");
      if (it == pieces.end()) break;
      valid = true;
      std::string decoded;
      // Only piece 0 carries the charset and language; later ones are plain percent escapes. A
      // piece that fails to decode is left out of the joined value.
      if (n == 0 ? DecodeExtended(it->second, &decoded) : !Unescape(it->second, false, &decoded)) {
        joined += decoded;
      }
    }
    if (valid) params[name] = joined;
  }
  out->params = std::move(params);
  return {};
}

// Parts are added to `out` as they are read, so after an error it can hold the earlier ones. Names
// and contents are copied, hence `body` need not outlive the call.
act::Error ParseMultipart(std::string_view content_type, std::string_view body,
                          std::size_t max_memory, MultipartForm* out) {
  MediaType media;
  if (content_type.empty() || ParseMediaType(content_type, &media) ||
      media.type != "multipart/form-data") {
    return act::Error("request Content-Type isn't multipart/form-data");
  }
  auto boundary = media.params.find("boundary");
  if (boundary == media.params.end()) {
    return act::Error("no multipart boundary param in Content-Type");
  }
  const std::string dash = "--" + boundary->second;

  // The first delimiter line ends the preamble.
  std::size_t pos = 0;
  for (;;) {
    const std::size_t at = body.find(dash, pos);
    if (at == std::string_view::npos) return act::Error("multipart: NextPart: EOF");
    pos = at + dash.size();
    // The boundary counts only at the start of a line; the same text elsewhere in the preamble is
    // passed over, and so is a line where something else follows it.
    if (at == 0 || body[at - 1] == '\n') {
      if (body.substr(pos, 2) == "--") return {};  // a form without parts
      if (SkipLineEnd(body, &pos)) break;
    }
  }

  // One budget shared by all values of the form, not a limit for each: with max_memory 1000 they
  // may total 10486760 bytes. Parts with a filename do not draw on it.
  std::size_t value_budget = max_memory + kExtraValueBytes;
  for (std::size_t parts = 0;; ++parts) {
    if (parts == kMaxMultipartParts) return act::Error("multipart: message too large");
    Headers header;
    if (act::Error err = ReadPartHeader(body, &pos, &header)) return err;

    // The content ends at the next delimiter: at a line start, followed by "--" or a line end.
    const std::size_t content_start = pos;
    std::size_t content_end = 0;
    bool last = false;
    for (std::size_t search = content_start;;) {
      const std::size_t at = body.find(dash, search);
      if (at == std::string_view::npos) return act::Error("unexpected EOF");
      // Set before the checks so that a rejected match resumes one byte further on and the loop
      // always advances.
      search = at + 1;
      // A delimiter directly at the content start is allowed without a preceding "\n" check: it is
      // a part with no content.
      if (at != content_start && body[at - 1] != '\n') continue;
      std::size_t after = at + dash.size();
      if (body.substr(after, 2) == "--") {
        last = true;
      } else if (!SkipLineEnd(body, &after)) {
        continue;
      }
      content_end = at;
      // The line end before a delimiter belongs to the delimiter. For "abc\r\n" the end moves from
      // 5 to 4 to 3, leaving "abc"; the comparisons keep it from passing the start when the
      // content is empty.
      if (content_end > content_start) --content_end;  // the "\n"
      if (content_end > content_start && body[content_end - 1] == '\r') --content_end;
      pos = after;
      break;
    }
    const std::string_view content = body.substr(content_start, content_end - content_start);

    MediaType disposition;
    const bool named = !ParseMediaType(header.Get("Content-Disposition"), &disposition) &&
                       disposition.type == "form-data";
    // A missing parameter reads as "", so a part without a name, or with another disposition, is
    // skipped without an error.
    const std::string name = named ? disposition.params["name"] : std::string();
    if (!name.empty()) {
      const std::string filename = disposition.params["filename"];
      // The filename alone decides between value and file; an empty one, filename="", counts as a
      // value.
      if (filename.empty()) {
        if (content.size() > value_budget) return act::Error("multipart: message too large");
        value_budget -= content.size();
        out->values.emplace(name, std::string(content));
      } else {
        // The header is moved away here, which is possible only because the disposition has
        // already been parsed from it.
        out->files.emplace(name,
                           FilePart{BaseName(filename), std::move(header), std::string(content)});
      }
    }
    // Anything after the closing delimiter is ignored.
    if (last) return {};
  }
}

}  // namespace http
