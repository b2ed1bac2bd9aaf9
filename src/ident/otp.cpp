/*
 * Turns a Base32 secret and a clock time into short-lived codes, and packs the same secret into a
 * link and an image. A check runs from time to step number in OtpStep, from step to code in
 * OtpCode, and MatchOtp compares the codes around the current step with the one given. No state is
 * kept between calls, so the matched step is handed back to the caller.
 */
#include "ident/otp.h"

#include <png.h>
#include <qrencode.h>

#include <csetjmp>
#include <memory>
#include <vector>

#include "act/act.h"
#include "act/codec.h"
#include "crypto/crypto.h"
#include "http/form.h"

namespace ident {

namespace {

struct QrFree {
  void operator()(QRcode* q) const { QRcode_free(q); }
};

void AppendPng(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}

// libpng reports failures by longjmp: nothing in this function needs a destructor, and the
// rows and the output belong to the caller. Returns whether the image was written.
bool WritePng(png_bytepp rows, int size, std::string* out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  // A libpng error in a later call jumps back here with a nonzero value, so one branch frees both
  // structs; *out may then hold part of an image.
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, out, AppendPng, nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(size), static_cast<png_uint_32>(size), 1,
               PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

std::string NewOTPSecret() {
  std::string bytes(20, '\0');
  if (crypto::FillRandom(bytes.data(), bytes.size())) {
    act::Raise(act::Error("otp: the secure random source failed"));
  }
  return act::Base32Encode(bytes, false);
}

std::int64_t OtpStep(WallClock::time_point t) {
  std::int64_t seconds = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  return crypto::TotpStep(seconds, kOtpPeriod);
}

std::string OtpCode(std::string_view secret, std::int64_t step) {
  std::string key;
  if (secret.empty() || act::Base32Decode(secret, &key)) return {};
  return crypto::Hotp(key, static_cast<std::uint64_t>(step), crypto::Hash::kSha1, kOtpDigits);
}

std::optional<std::int64_t> MatchOtp(std::string_view secret, std::string_view code,
                                     WallClock::time_point now) {
  // A secret that does not decode gives an empty OtpCode; without this length check an empty code
  // would equal it and match.
  if (code.size() != kOtpDigits) return std::nullopt;
  const std::int64_t current = OtpStep(now);
  // At 1700000045 the current step is 56666668, so codes of the seconds 1700000010 to 1700000099
  // are accepted, the oldest step tried first.
  for (std::int64_t step = current - 1; step <= current + 1; ++step) {
    std::string want = OtpCode(secret, step);
    if (crypto::EqualConstantTime(want, code)) {
      return step;
    }
  }
  return std::nullopt;
}

std::string OTPKeyURL(std::string_view issuer, std::string_view account, std::string_view secret) {
  std::string label = std::string(issuer) + ":" + std::string(account);
  return "otpauth://totp/" + http::PathEscape(label) +
         "?algorithm=SHA1&digits=" + std::to_string(kOtpDigits) +
         "&issuer=" + http::QueryEscape(issuer) + "&period=" + std::to_string(kOtpPeriod) +
         "&secret=" + http::QueryEscape(secret);
}

act::Error QrPng(std::string_view text, int size, std::string* png) {
  // The encoder reads up to a NUL, which a string_view does not promise to have.
  const std::string input(text);
  std::unique_ptr<QRcode, QrFree> qr(
      QRcode_encodeString(input.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  if (!qr) return act::Error("qr: the text cannot be encoded");
  const int width = qr->width;
  constexpr int kQuiet = 4;
  // Whole pixels per module, quiet zone included: 37 modules in 500 pixels give 500 / 45 = 11, and
  // the offset below is (500 - 407) / 2 = 46.
  int scale = size / (width + 2 * kQuiet);
  // A small image gives up the full quiet zone first: 37 modules in 40 pixels get scale 1 and an
  // offset of 1.
  if (scale < 1) scale = size / width;
  if (scale < 1)
    return act::Error(act::Sprintf("qr: %d modules do not fit %d pixels", width, size));
  const int offset = (size - width * scale) / 2;

  // One bit a pixel, 1 = white.
  const int stride = (size + 7) / 8;
  std::vector<png_byte> pixels(static_cast<std::size_t>(stride) * size, 0xff);
  for (int y = 0; y < width * scale; ++y) {
    png_byte* row = pixels.data() + static_cast<std::size_t>(y + offset) * stride;
    for (int x = 0; x < width * scale; ++x) {
      if (qr->data[(y / scale) * width + x / scale] & 1) {
        const int px = x + offset;
        // The leftmost pixel of a byte is its highest bit: px 46 lies in byte 5 under the mask
        // 0x80 >> 6 = 0x02, and clearing that bit makes it black.
        row[px / 8] &= static_cast<png_byte>(~(0x80 >> (px % 8)));
      }
    }
  }
  std::vector<png_bytep> rows(static_cast<std::size_t>(size));
  for (int y = 0; y < size; ++y) rows[y] = pixels.data() + static_cast<std::size_t>(y) * stride;
  // AppendPng only appends, so old content would end up in front of the PNG signature.
  png->clear();
  if (!WritePng(rows.data(), size, png)) return act::Error("png: the image cannot be written");
  return {};
}

}  // namespace ident
