// One log record and its text format.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "act/error.h"
#include "kesh/value.h"

namespace kesh {

// Attributes by name, in ascending byte order of the names.
using Attrs = std::map<std::string, AttrValue, std::less<>>;

// One record. A record belongs to the call that made it; handlers take it by value, so no
// two threads ever share one.
struct LogItem {
  std::chrono::system_clock::time_point When;  // time of the call
  std::string Mesg;                            // message after placeholder filling
  Attrs Attr;

  // Appends the record's text to `out`:
  //   - 20240315_143005.123+0800: message
  //     name: value
  //     list: |
  //       item
  //     callstack:
  //     - (file:line) function
  // A message of several lines is written as "|" and the lines indented by two blanks; a byte
  // string as the lines of its hex dump. References are read now.
  void AppendTo(std::string* out) const;

  // Writes the record's text to the file descriptor, with a single write(2) unless the
  // descriptor takes it in parts.
  act::Error Flush(int fd) const;
};

// Writes all of `text` to `fd`, continuing after partial writes and interrupts. A failure
// reads "<context>: <system text>".
act::Error WriteAll(int fd, std::string_view text, std::string_view context = "write");
// The same, returning 0 or the errno value.
int WriteFully(int fd, std::string_view text);

// The canonical hex dump of `bytes`, one entry per 16 bytes:
// "00000000  73 74 61 74 69 6f 6e 20  53 2d 31 32 0a 00 ff 7e  |station S-12...~|".
Lines HexDump(const act::Bytes& bytes);

}  // namespace kesh
