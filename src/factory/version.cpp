/*
 * Keeps the version text in a function-local static, so the default is ready even for a caller
 * that runs during static initialisation.
 */
#include "factory/version.h"

#include "act/format.h"

namespace factory {

namespace {
std::string& Text() {
  static std::string text = "V0.unknown";
  return text;
}
}  // namespace

void SysVer(const std::string& build, const std::string& revision, const std::string& branch) {
  std::string v = act::Sprintf("V%s.%s", build, revision);
  if (branch != "master") v += "/" + branch;
  Text() = std::move(v);
}

const std::string& SysVer() { return Text(); }

}  // namespace factory
