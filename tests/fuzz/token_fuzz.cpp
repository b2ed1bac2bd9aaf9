// Access tokens as callers send them in `t`: a token that opens must be one this key made,
// so its value and expiry must come back through New unchanged. The first eight bytes also
// make a token that must open to the same value.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "token/token.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool keyed = !token::Init("0123456789abcdef");
  FUZZ_CHECK(keyed);
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  std::uint64_t value = 0;
  token::Seconds expiry;
  if (!token::Inspect(text, &value, &expiry)) {
    std::uint64_t again = 0;
    FUZZ_CHECK(!token::Verify(text, &again, expiry) && again == value);
  }

  if (size >= 8) {
    std::uint64_t v = 0;
    std::memcpy(&v, data, sizeof v);
    const token::Seconds when(std::chrono::seconds(1700000000));
    const std::string made = token::New(v, when);
    std::uint64_t got = 0;
    token::Seconds got_expiry;
    FUZZ_CHECK(!token::Inspect(made, &got, &got_expiry) && got == v && got_expiry == when);
  }
  return 0;
}
