// The lines the framework and the program write to standard error (start-up failures, bad
// flags, refused callers, answers that could not be written). Logging goes through Log; these
// few lines are part of what operators see of the process itself.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "act/act.h"
#include "act/format.h"

namespace act {

// Formats one line and writes it to standard error in a single write, adding a line feed
// when missing, so that the lines of concurrent requests never interleave.
template <class... A>
void Stderr(std::string_view tmpl, A&&... args) {
  std::string line = Sprintf(tmpl, std::forward<A>(args)...);
  if (line.empty() || line.back() != '\n') line += '\n';
  StdErr()->Write(line);
}

}  // namespace act
