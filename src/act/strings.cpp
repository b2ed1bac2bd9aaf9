/*
 * Trims and lower-cases text, reads whole files and closes descriptors. The trimming functions
 * return views into their argument, so the caller must keep that text alive. ReadFile holds its
 * descriptor in an Fd, which closes it on each return path.
 */
#include "act/strings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "act/codec.h"

namespace act {

namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";

}  // namespace

std::string_view TrimLeft(std::string_view s) {
  const std::size_t b = s.find_first_not_of(kSpace);
  return b == std::string_view::npos ? std::string_view() : s.substr(b);
}

std::string_view Trim(std::string_view s) {
  s = TrimLeft(s);
  // For an empty `s` the search gives npos, and npos + 1 wraps to 0, so the result is empty too.
  return s.substr(0, s.find_last_not_of(kSpace) + 1);
}

bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  char32_t r;
  bool ok;
  while (!s.empty()) {
    const std::size_t n = DecodeRune(s, 0, &r, &ok);
    if (!ok || !IsUnicodeSpace(r)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Back over continuation bytes to the start of the last character (at most 4 bytes).
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    const std::size_t n = DecodeRune(s, start, &r, &ok);
    // The character must end exactly where `s` ends. For " \x80" the scan back reaches the blank,
    // which decodes to one byte of two, so trimming stops instead of cutting off the stray byte.
    if (!ok || start + n != s.size() || !IsUnicodeSpace(r)) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

Error ReadFile(const std::string& path, std::string* out) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return ErrnoError("open " + path, errno);
  std::string text;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A signal may interrupt a read before any data arrives; that is retried, not reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoError("read " + path, errno);
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  *out = std::move(text);
  return {};
}

// `fd` must not be the descriptor already held, since that one is closed first.
void Fd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int Fd::Close() {
  if (fd_ < 0) return 0;
  // Release runs before close, so the destructor cannot close the same number again, even when
  // close fails.
  return ::close(Release());
}

}  // namespace act
