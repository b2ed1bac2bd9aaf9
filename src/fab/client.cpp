/*
 * Builds the errors of command executors and their texts. Each class function passes its fixed
 * class to Make, which wraps a shared, constant Error in an act::Error; Text joins class and
 * argument only when asked.
 */
#include "fab/client.h"

#include <memory>

#include "act/strings.h"

namespace fab {

// Trimming here makes an argument of blanks count as empty, so Text uses the default for it.
Error::Error(std::string cls, std::string_view arg)
    : class_(std::move(cls)), arg_(act::TrimSpace(arg)) {}

std::string Error::Text() const {
  if (!arg_.empty()) return class_ + " " + arg_;
  const char* fallback = "";
  if (class_ == "NAK") fallback = "unknown command";
  if (class_ == "NET") fallback = "network error";
  if (class_ == "ERR") fallback = "command execution failed";
  if (class_ == "EXP") fallback = "command execution timeout";
  if (class_ == "INT") fallback = "internal error";
  return class_ + " " + fallback;
}

namespace {
act::Error Make(const char* cls, std::string_view arg) {
  return act::Error(std::make_shared<const Error>(cls, arg));
}
}  // namespace

act::Error NakError(std::string_view arg) { return Make("NAK", arg); }
act::Error NetError(std::string_view arg) { return Make("NET", arg); }
act::Error ErrError(std::string_view arg) { return Make("ERR", arg); }
act::Error ExpError(std::string_view arg) { return Make("EXP", arg); }
act::Error IntError(std::string_view arg) { return Make("INT", arg); }

}  // namespace fab
