// tazrin: factory-floor authorization management service.
#include <cstdio>
#include <cstring>
#include <string>

#include "act/format.h"

namespace {

// "V<build>.<revision>", with "/<branch>" unless the branch is master.
std::string VersionText() {
  std::string v = act::Sprintf("V%s.%s", TAZRIN_BUILD, TAZRIN_REVISION);
  if (std::strcmp(TAZRIN_BRANCH, "master") != 0) v += "/" TAZRIN_BRANCH;
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-version" || arg == "--version") {
      std::printf("%s\n", VersionText().c_str());
      return 0;
    }
  }
  std::fprintf(stderr, "%s: the service is not built yet; try -version\n", argv[0]);
  return 2;
}
