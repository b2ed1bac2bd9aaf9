// Playbooks in the current format, as jigs upload them: a document that loads must write a
// text that loads again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "mfg/playbook.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  mfg::Playbook pb;
  if (pb.Load(text, {{"jig", "J1"}})) return 0;
  mfg::Playbook again;
  FUZZ_CHECK(!again.Load(pb.ToYaml()));
  return 0;
}
