#include "act/stack.h"

#include <boost/stacktrace.hpp>

#include "act/format.h"

namespace act {
namespace {

// Frames of the language runtime and of the stack walker itself say nothing about the
// service's own code.
constexpr std::string_view kRuntimePrefixes[] = {
    "act::",       "boost::",   "std::",           "__gnu_cxx::", "__libc_", "_start",
    "__cxa",       "_Unwind",   "__sanitizer::",   "__asan",      "__ubsan", "start_thread",
    "clone",       "testing::",
};

bool Filtered(std::string_view name, std::span<const std::string_view> extra) {
  if (name.empty()) return true;
  // Names of template instances start with their return type ("void std::__invoke_impl<…>").
  std::size_t paren = name.find('(');
  std::size_t blank = name.find(' ');
  std::string_view bare = blank < paren ? name.substr(blank + 1) : name;
  auto matches = [&](std::string_view p) { return name.starts_with(p) || bare.starts_with(p); };
  for (std::string_view p : kRuntimePrefixes) {
    if (matches(p)) return true;
  }
  for (std::string_view p : extra) {
    if (matches(p)) return true;
  }
  return false;
}

}  // namespace

Stack Stack::Capture(int skip) {
  // Skip this function and the capturing constructor's own frame.
  boost::stacktrace::stacktrace st(static_cast<std::size_t>(skip) + 1, 256);
  auto frames = std::make_shared<std::vector<void*>>();
  frames->reserve(st.size());
  for (const auto& f : st) frames->push_back(const_cast<void*>(f.address()));
  Stack s;
  s.frames_ = std::move(frames);
  return s;
}

std::vector<std::string> Stack::Lines(std::span<const std::string_view> extra_prefixes) const {
  std::vector<std::string> lines;
  if (!frames_) return lines;
  for (void* addr : *frames_) {
    boost::stacktrace::frame f(addr);
    std::string name = f.name();
    if (Filtered(name, extra_prefixes)) continue;
    lines.push_back(Sprintf("(%s:%d) %s", f.source_file(), f.source_line(), name));
  }
  return lines;
}

}  // namespace act
