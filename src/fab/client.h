// Errors of the executors that run playbook commands: a class and an argument text.
#pragma once

#include <string>
#include <string_view>

#include "act/error.h"

namespace fab {

class Error : public act::Error::Body {
 public:
  Error(std::string cls, std::string_view arg);

  // "<class> <argument>" with the argument trimmed of white space, the class's default text
  // standing in for an empty argument ("EXP command execution timeout").
  std::string Text() const override;
  const std::string& Class() const { return class_; }
  const std::string& Arg() const { return arg_; }

 private:
  std::string class_;
  std::string arg_;
};

// One constructor per class; each gives an act::Error whose body is a fab::Error.
act::Error NakError(std::string_view arg);  // "NAK": unknown command
act::Error NetError(std::string_view arg);  // "NET": network error
act::Error ErrError(std::string_view arg);  // "ERR": command execution failed
act::Error ExpError(std::string_view arg);  // "EXP": command execution timeout
act::Error IntError(std::string_view arg);  // "INT": internal error

}  // namespace fab
