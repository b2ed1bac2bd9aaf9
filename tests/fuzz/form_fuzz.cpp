// Form decoding: the first line is a Content-Type value, the rest a body read as a multipart
// form under that type and as a URL-encoded form; the whole input also goes through the
// percent-decoders, whose encoders must undo them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "http/form.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t eol = input.find('\n');
  const std::string_view content_type = input.substr(0, eol);
  const std::string_view body =
      eol == std::string_view::npos ? std::string_view() : input.substr(eol + 1);

  http::MediaType media;
  if (!http::ParseMediaType(content_type, &media)) {
    FUZZ_CHECK(!media.type.empty());
  }
  http::MultipartForm form;
  if (!http::ParseMultipart(content_type, body, 4096, &form)) {
    for (const auto& [name, part] : form.files) {
      FUZZ_CHECK(!name.empty());
      FUZZ_CHECK(part.filename.find('/') == std::string::npos);
    }
  }

  http::Values values;
  (void)http::ParseUrlEncoded(body, &values);

  std::string out;
  if (!http::QueryUnescape(input, &out)) {
    std::string back;
    FUZZ_CHECK(!http::QueryUnescape(http::QueryEscape(out), &back) && back == out);
  }
  if (!http::PathUnescape(input, &out)) {
    std::string back;
    FUZZ_CHECK(!http::PathUnescape(http::PathEscape(out), &back) && back == out);
  }
  return 0;
}
