// Call stacks as "(file:line) function" lines.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace act {

// A captured call stack. Capturing records return addresses only; file names, lines and
// function names are looked up when Lines() is called, so raising stays cheap.
class Stack {
 public:
  Stack() = default;
  // Captures the stack of the calling thread, leaving out the `skip` innermost frames
  // (Capture itself is never included).
  static Stack Capture(int skip = 0);
  // One "(%s:%d) %s" line per frame, innermost first, without frames whose function name
  // starts with one of the runtime's prefixes, "act::", or one of `extra_prefixes`.
  std::vector<std::string> Lines(std::span<const std::string_view> extra_prefixes = {}) const;
  bool empty() const { return frames_ == nullptr; }

 private:
  std::shared_ptr<const std::vector<void*>> frames_;
};

}  // namespace act
