// Version texts of the form major.minor.patch, as firmware and device properties give them.
#pragma once

#include <cstdint>
#include <string_view>

namespace factory {

struct Version {
  std::int64_t major = 0;
  std::int64_t minor = 0;
  std::int64_t patch = 0;
  friend bool operator==(const Version&, const Version&) = default;
};

// Reads the first "N", "N.N" or "N.N.N" found anywhere in `text` (each number as long as
// possible): "v1.2.3-rc4" gives 1.2.3, "fw 10.4" 10.4.0, "1.2.x.5" 1.2.0. Missing parts and
// texts without digits give 0; a number too large for 64 bits gives INT64_MAX. Never fails.
Version ParseVersion(std::string_view text);

}  // namespace factory
