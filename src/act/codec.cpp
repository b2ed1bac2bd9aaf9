/*
 * Converts bytes to and from base64 and base32 text, and reads and writes UTF-8 one code point at
 * a time. The padded base64 pair works on whole groups of three bytes and four characters, while
 * the URL-alphabet base64 and the base32 functions shift bits through an accumulator and take out
 * a unit once enough are pending. The functions share only the constant alphabets. Failure is
 * reported as a position, an Error or a flag, depending on the decoder, and output bytes decoded
 * before a bad character stay in place, so callers should use them only after success.
 */
#include "act/codec.h"

#include <cctype>

#include "act/strings.h"

namespace act {
namespace {

// A character's index is its digit value for both encoding and decoding, so the order must not
// change.
constexpr std::string_view kB64Url =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kB32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Base64Decode repeats this mapping as character ranges; the two must change together.
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  auto in = [&](std::size_t k) {
    // Going through unsigned char keeps bytes from 0x80 up from sign-extending into the
    // neighbouring bits.
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k]));
  };
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (in(i) << 16) | (in(i + 1) << 8) | in(i + 2);
    out += {kBase64[v >> 18], kBase64[(v >> 12) & 63], kBase64[(v >> 6) & 63], kBase64[v & 63]};
  }
  // A lone last byte fills two characters: 0x66 gives digits 25 and 32, so "Zg==".
  if (i + 1 == bytes.size()) {
    const std::uint32_t v = in(i) << 16;
    out += {kBase64[v >> 18], kBase64[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const std::uint32_t v = (in(i) << 16) | (in(i + 1) << 8);
    out += {kBase64[v >> 18], kBase64[(v >> 12) & 63], kBase64[(v >> 6) & 63], '='};
  }
  return out;
}

// Returns -1 on success, else the index of the first bad character, or the start of an incomplete
// last group. Empty input succeeds with empty output.
std::ptrdiff_t Base64Decode(std::string_view in, std::vector<std::uint8_t>* out) {
  const auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  out->clear();
  out->reserve(in.size() / 4 * 3);
  for (std::size_t i = 0; i < in.size(); i += 4) {
    if (in.size() - i < 4) return static_cast<std::ptrdiff_t>(i);
    const bool last = i + 4 == in.size();
    int pad = 0;
    // Padding counts only at the end of the last group; any other '=' reaches value() and is
    // reported as a bad character.
    if (last && in[i + 3] == '=') pad = in[i + 2] == '=' ? 2 : 1;
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const int d = k < 4 - static_cast<std::size_t>(pad) ? value(in[i + k]) : 0;
      if (d < 0) return static_cast<std::ptrdiff_t>(i + k);
      v = (v << 6) | static_cast<std::uint32_t>(d);
    }
    out->push_back(static_cast<std::uint8_t>(v >> 16));
    if (pad < 2) out->push_back(static_cast<std::uint8_t>(v >> 8));
    if (pad < 1) out->push_back(static_cast<std::uint8_t>(v));
  }
  return -1;
}

std::string Base64UrlEncode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    // Older bits fall off the top of the accumulator harmlessly, since only the low `bits` bits
    // are still pending.
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kB64Url[(acc >> bits) & 0x3f]);
    }
  }
  // Left-aligns the leftover bits: 0xFF emits 63, then its last two bits become 48, giving "_w".
  if (bits > 0) out.push_back(kB64Url[(acc << (6 - bits)) & 0x3f]);
  return out;
}

Error Base64UrlDecode(std::string_view text, std::string* out) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // One character over a multiple of four carries just 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return Error("illegal base64 data: bad length");
  out->clear();
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    std::size_t v = kB64Url.find(c);
    if (v == std::string_view::npos) return Error("illegal base64 data");
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return {};
}

std::string Base32Encode(std::string_view bytes, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 4) / 5 * 8);
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kB32[(acc >> bits) & 31];
    }
  }
  if (bits > 0) out += kB32[(acc << (5 - bits)) & 31];
  // Rounds up to whole groups of eight, so "MY" becomes "MY======".
  if (pad) out.resize((out.size() + 7) / 8 * 8, '=');
  return out;
}

Error Base32Decode(std::string_view text, std::string* out) {
  std::string s(Trim(text));
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  while (s.size() % 8 != 0) s.push_back('=');
  std::size_t end = s.find('=');
  if (end == std::string::npos) end = s.size();
  // Valid unpadded lengths within the last group of 8 are 0, 2, 4, 5 and 7.
  static constexpr bool kValidTail[8] = {true, false, true, false, true, true, false, true};
  // Tails of 1, 3 or 6 characters would leave 5 or more unused bits, a whole superfluous
  // character. After the first '=' only more '=' may follow.
  if (!kValidTail[end % 8] || s.find_first_not_of('=', end) != std::string::npos) {
    return Error("illegal base32 data");
  }
  out->clear();
  std::uint64_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < end; ++i) {
    std::size_t v = kB32.find(s[i]);
    if (v == std::string_view::npos) return Error("illegal base32 data");
    acc = (acc << 5) | v;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return {};
}

// Requires i < s.size(). Malformed input yields U+FFFD with a length of 1, so a caller can resume
// at the next byte; `ok` tells this from a genuine U+FFFD.
std::size_t DecodeRune(std::string_view s, std::size_t i, char32_t* r, bool* ok) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  *ok = true;
  if (c < 0x80) {
    *r = c;
    return 1;
  }
  std::size_t n = 0;
  char32_t cp = 0, min = 0;
  if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  }
  if (n == 0 || i + n > s.size()) {
    *ok = false, *r = 0xFFFD;
    return 1;
  }
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) {
      *ok = false, *r = 0xFFFD;
      return 1;
    }
    // For E2 82 AC, cp goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  // `min` rejects overlong forms: C0 80 yields 0, below 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    *ok = false, *r = 0xFFFD;
    return 1;
  }
  *r = cp;
  return n;
}

void AppendRune(std::string& out, char32_t r) {
  // Surrogates and out-of-range values are replaced, so the appended bytes are well-formed UTF-8.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

}  // namespace act
