// Playbooks in the earlier, script-checked format. Each load makes an interpreter and runs
// the document's check scripts, so the bounds here are tight: a runaway script costs the
// run a tenth of a second, not the service's second. A document that loads must write a
// text that loads again.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fab/playbook.h"
#include "fuzz_check.h"

namespace {

constexpr script::Limits kLimits{.time = std::chrono::milliseconds(100), .memory = 16 << 20};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  fab::Playbook pb(kLimits);
  if (pb.Load(text, "", {{"jig", "J1"}})) return 0;
  fab::Playbook again(kLimits);
  FUZZ_CHECK(!again.Load(pb.ToYaml()));
  return 0;
}
