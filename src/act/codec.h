// Small text codecs shared by the modules: Base64, Base32 and UTF-8 characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "act/error.h"

namespace act {

// Standard Base64 (RFC 4648 alphabet) with padding.
std::string Base64Encode(std::string_view bytes);
inline std::string Base64Encode(const std::vector<std::uint8_t>& bytes) {
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
// Decodes padded standard Base64 into `out`. Returns the offset of the first offending byte,
// or -1 when the whole text decoded.
std::ptrdiff_t Base64Decode(std::string_view text, std::vector<std::uint8_t>* out);

// Base64 with the URL alphabet and no padding. Decoding also takes padded input and fails
// ("illegal base64 data") on any other character.
std::string Base64UrlEncode(std::string_view bytes);
Error Base64UrlDecode(std::string_view text, std::string* out);

// RFC 4648 Base32. Encoding pads with "=" to a multiple of 8 characters when `pad` is set.
std::string Base32Encode(std::string_view bytes, bool pad = true);
// Decoding: surrounding white space is removed, the text upper-cased and padded with
// "=" to a multiple of 8 before decoding. Fails with "illegal base32 data".
Error Base32Decode(std::string_view text, std::string* out);

// Decodes the UTF-8 character at s[i] into `*r` and returns its length. An invalid sequence
// (overlong, surrogate, beyond U+10FFFF, cut short) gives length 1, U+FFFD and *ok = false.
std::size_t DecodeRune(std::string_view s, std::size_t i, char32_t* r, bool* ok);
// Appends `r` as UTF-8; surrogates and values beyond U+10FFFF become U+FFFD.
void AppendRune(std::string& out, char32_t r);

}  // namespace act
