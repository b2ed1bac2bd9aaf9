/*
 * Finds the first run of up to three dotted numbers with RE2 and converts each captured group to a
 * 64-bit integer.
 */
#include "factory/semver.h"

#include <re2/re2.h>

#include <charconv>
#include <limits>

namespace factory {
namespace {

std::int64_t Number(const re2::StringPiece& digits) {
  std::int64_t v = 0;
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // from_chars leaves v unchanged on overflow, so without this line a huge number would come out
  // as 0.
  if (r.ec == std::errc::result_out_of_range) return std::numeric_limits<std::int64_t>::max();
  return r.ec == std::errc() ? v : 0;  // a group that took no part is empty
}

}  // namespace

Version ParseVersion(std::string_view text) {
  static const RE2 kPattern(R"((\d+)(?:\.(\d+))?(?:\.(\d+))?)");
  re2::StringPiece major, minor, patch;
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), kPattern, &major, &minor,
                         &patch)) {
    return {};
  }
  return {Number(major), Number(minor), Number(patch)};
}

}  // namespace factory
