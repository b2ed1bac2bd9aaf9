// The trace state of a trace context: vendor entries carried in the "tracestate" header.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "act/error.h"

namespace zel {

// Checked key=value entries, listed newest first. Safe for concurrent use, so code on other
// threads may add entries to a request's trace.
class TraceState {
 public:
  // Checks and stores an entry; an entry with the same key is replaced and becomes the
  // newest. The key is trimmed of surrounding white space and is a simple key (at most 256
  // bytes) or "tenant@system" (at most 241 and 14 bytes), each part starting with a digit or
  // lower-case letter and holding only those and "*-/_". The value loses trailing blanks and
  // must then be 1 to 256 printable ASCII characters other than "," and "=". A refused entry
  // is returned as an error and nothing is stored.
  act::Error Set(std::string_view key, std::string_view value);
  // The value stored under `key`, or the empty text.
  std::string Get(std::string_view key) const;
  // "key=value" entries joined with ",", newest first; empty when there are none.
  std::string String() const;
  // Takes the entries of a received "tracestate" header, whose first entry is the newest.
  // Entries that do not pass Set's checks are left out.
  void AddHeader(std::string_view header);
  void Clear();

 private:
  struct Entry {
    std::string value;
    // Insertion number; 64 bits so that the newest-first order cannot wrap around.
    std::uint64_t order;
  };

  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;  // guarded by mu_
  std::uint64_t max_ = 0;                              // guarded by mu_
};

}  // namespace zel
