// Small text and file helpers the modules share: ASCII trimming and case, hexadecimal
// digits, reading a whole file and an owning file descriptor.
#pragma once

#include <string>
#include <string_view>

#include "act/error.h"

namespace act {

// `s` without surrounding ASCII white space (" \t\n\v\f\r"). Trim removes it from both ends,
// TrimLeft from the start only.
std::string_view Trim(std::string_view s);
std::string_view TrimLeft(std::string_view s);

// Unicode white space: the ASCII set above, U+0085, U+00A0 and the characters with the
// White_Space property (U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool IsUnicodeSpace(char32_t c);
// `s` (UTF-8) without surrounding Unicode white space, so that text pasted from documents
// trims as expected. Bytes that are not UTF-8 are never white space.
std::string_view TrimSpace(std::string_view s);

// ASCII lower-casing: bytes outside "A"-"Z" are kept as they are, whatever the locale.
constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string AsciiLower(std::string_view s);

// Lower-case hexadecimal digits by value.
inline constexpr char kHexDigits[] = "0123456789abcdef";
// The value of a hexadecimal digit of either case, or -1 for any other character.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The whole content of the file at `path`. Errors are system errors ("open <path>: ...",
// "read <path>: ..."), so IsNotExist and IsPermission tell a missing or forbidden file.
Error ReadFile(const std::string& path, std::string* out);

// Owns a file descriptor and closes it on every way out. Move-only.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held (if any) and takes `fd`.
  void Reset(int fd = -1);
  // Closes now and returns close's result (0, or -1 with errno set); 0 when none was held.
  // For writers, whose data may fail to reach the disk only at close.
  int Close();

 private:
  int fd_ = -1;
};

}  // namespace act
