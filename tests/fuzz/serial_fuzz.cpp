// Serial numbers as jigs and the ERP send them: whatever reads must print as a canonical
// text that reads back to the same record, in both forms.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "factory/serial.h"
#include "fuzz_check.h"

namespace {

bool Same(const factory::SN& a, const factory::SN& b) {
  return a.Model() == b.Model() && a.Batch() == b.Batch() && a.Sequence() == b.Sequence();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  factory::SN sn;
  if (!sn.Parse(text)) {
    FUZZ_CHECK(sn.String().size() <= 64);
    factory::SN again;
    FUZZ_CHECK(!again.Parse(sn.String()) && Same(sn, again));
    (void)sn.StringX();
  }

  factory::SN x;
  if (!x.ParseX(text)) {
    factory::SN plain;
    FUZZ_CHECK(!plain.ParseX(x.String()) && Same(x, plain));
    factory::SN checked;
    FUZZ_CHECK(!checked.ParseX(x.StringX()) && Same(x, checked));
  }
  return 0;
}
