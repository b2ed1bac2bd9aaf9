/*
 * Turns a log record into its indented text and writes text to a file descriptor. The text is
 * built completely in memory first, attribute by attribute, and only then handed to the write
 * loop, so a record normally reaches the descriptor in one piece. Values that are neither text,
 * lines nor bytes are resolved while the text is built.
 */
#include "kesh/item.h"

#include <unistd.h>

#include <cerrno>

#include "act/strings.h"
#include "kesh/local_time.h"

namespace kesh {
namespace {

constexpr std::string_view kCallstack = "callstack";

void AppendItems(std::string* out, const Lines& items, std::string_view indent) {
  for (const std::string& item : items) {
    *out += indent;
    *out += item;
    out->push_back('\n');
  }
}

// The lines a value is written as when it does not fit on its key's line.
Lines ValueLines(const AttrValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return Lines{*s};
  if (const auto* l = std::get_if<Lines>(&v)) return *l;
  if (const auto* b = std::get_if<act::Bytes>(&v)) return HexDump(*b);
  // The recursion ends once Resolve yields one of the three kinds above.
  return ValueLines(Resolve(v));
}

void AppendValue(std::string* out, const AttrValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) {
    *out += *s;
    out->push_back('\n');
  } else if (const auto* l = std::get_if<Lines>(&v)) {
    *out += "|\n";
    AppendItems(out, *l, "    ");
  } else if (const auto* b = std::get_if<act::Bytes>(&v)) {
    *out += "|\n";
    AppendItems(out, HexDump(*b), "    ");
  } else {
    AppendValue(out, Resolve(v));
  }
}

// One character per byte, so the text column keeps step with the bytes.
char Printable(std::uint8_t b) { return b < 0x20 || b > 0x7e ? '.' : static_cast<char>(b); }

}  // namespace

void LogItem::AppendTo(std::string* out) const {
  *out += "- ";
  detail::AppendRecordTime(out, When);
  *out += ": ";
  if (PlainLine(Mesg)) {
    *out += Mesg;
    out->push_back('\n');
  } else if (Lines mesg = SplitLines(Mesg); mesg.size() == 1) {
    *out += mesg[0];
    out->push_back('\n');
  } else {
    *out += "|\n";
    AppendItems(out, mesg, "  ");
  }
  // Held back and written last; in map order it would land among the other names.
  const AttrValue* callstack = nullptr;
  for (const auto& [name, value] : Attr) {
    if (name == kCallstack) {
      callstack = &value;
      continue;
    }
    *out += "  ";
    *out += name;
    *out += ": ";
    AppendValue(out, value);
  }
  if (callstack != nullptr) {
    *out += "  callstack:\n";
    AppendItems(out, ValueLines(*callstack), "  - ");
  }
}

act::Error LogItem::Flush(int fd) const {
  std::string text;
  AppendTo(&text);
  return WriteAll(fd, text);
}

int WriteFully(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      // Interrupted before anything was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return errno;
    }
    // After 60 of 100 bytes, the next round writes the remaining 40.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

act::Error WriteAll(int fd, std::string_view text, std::string_view context) {
  if (int code = WriteFully(fd, text)) return act::ErrnoError(std::string(context), code);
  return {};
}

Lines HexDump(const act::Bytes& bytes) {
  Lines lines;
  for (std::size_t off = 0; off < bytes.size(); off += 16) {
    std::string line;
    line.reserve(80);
    // Eight hex digits, highest first: offset 16 gives "00000010".
    for (int shift = 28; shift >= 0; shift -= 4) {
      line.push_back(act::kHexDigits[(off >> shift) & 0xf]);
    }
    line += "  ";
    std::string chars;
    // Runs to 16 even on a short last line, where three blanks replace each absent "xx " and keep
    // the text column aligned.
    for (std::size_t i = 0; i < 16; ++i) {
      if (off + i < bytes.size()) {
        std::uint8_t b = bytes[off + i];
        line.push_back(act::kHexDigits[b >> 4]);
        line.push_back(act::kHexDigits[b & 0xf]);
        line.push_back(' ');
        chars.push_back(Printable(b));
      } else {
        line += "   ";
      }
      if (i == 7) line.push_back(' ');
    }
    line += " |" + chars + "|";
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace kesh
