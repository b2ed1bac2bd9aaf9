// Helpers for tests of code that raises failures.
#pragma once

#include <string>

#include "act/act.h"

namespace act {

// The text of the failure `fn` raises, or "" when it raises nothing.
template <class F>
std::string RaisedText(F&& fn) {
  try {
    fn();
  } catch (const Failure& f) {
    return f.what();
  }
  return "";
}

}  // namespace act
