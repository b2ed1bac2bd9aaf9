// Decoders for what clients send: percent-escapes (and their encoders), URL-encoded forms,
// media types and multipart forms.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "act/error.h"
#include "http/headers.h"

namespace http {

// Decoded names and values. Names are in byte order; the values of one name keep the
// order in which they were given.
using Values = std::multimap<std::string, std::string, std::less<>>;

// The first value of `name`, or the empty text.
std::string FirstValue(const Values& values, std::string_view name);
// All values of `name` in order.
std::vector<std::string> AllValues(const Values& values, std::string_view name);

// Percent-decoding. The query form also turns "+" into a blank. A bad escape is an
// error "invalid URL escape \"%zz\"" and leaves `*out` unspecified.
act::Error QueryUnescape(std::string_view text, std::string* out);
act::Error PathUnescape(std::string_view text, std::string* out);

// Percent-encoding, the inverse of the above; escapes are "%XX" in upper-case hex. The
// unreserved characters (ASCII letters, digits, "-_.~") always stay. The query form writes a
// blank as "+" and escapes everything else; the path form is for a whole path, so "/" and
// "$&+,:;=@" stay too.
std::string QueryEscape(std::string_view text);
std::string PathEscape(std::string_view text);

// Parses "a=1&b=2&a=3" (a query or an application/x-www-form-urlencoded body) and adds the
// pairs to `*out`. A pair with a bad escape or a ";" is left out; the first such problem
// is returned as the error while the good pairs are still added.
act::Error ParseUrlEncoded(std::string_view text, Values* out);

// A media type such as "text/html; charset=utf-8": the type in lower case and its
// parameters under lower-case names, quoted values unquoted, "name*=UTF-8''%e2%82%ac"
// values decoded.
struct MediaType {
  std::string type;
  std::map<std::string, std::string, std::less<>> params;
};
// Parses a Content-Type (or Content-Disposition) value. Errors: "mime: no media type",
// "mime: expected token after slash", "mime: expected slash after first token",
// "mime: unexpected content after media subtype", "mime: duplicate parameter name" and
// "mime: invalid media parameter"; for the last one the type is still filled in.
act::Error ParseMediaType(std::string_view text, MediaType* out);

// One file part of a multipart form.
struct FilePart {
  std::string filename;  // the last "/"-separated element of the part's filename
  Headers header;        // the part's own header fields
  std::string content;
};

struct MultipartForm {
  Values values;                                            // parts without a file name
  std::multimap<std::string, FilePart, std::less<>> files;  // by form field name
};

// Parses a multipart/form-data body whose Content-Type is `content_type`. Parts without a
// form field name are skipped. The values of parts without a file name may hold
// `max_memory` bytes plus 10 MiB in total, at most 1000 parts are taken, beyond either
// the error is "multipart: message too large". Other errors: "request Content-Type isn't
// multipart/form-data", "no multipart boundary param in Content-Type",
// "multipart: NextPart: EOF" (no first boundary) and "unexpected EOF" (a part not closed).
act::Error ParseMultipart(std::string_view content_type, std::string_view body,
                          std::size_t max_memory, MultipartForm* out);

}  // namespace http
