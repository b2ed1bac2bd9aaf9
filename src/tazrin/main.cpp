// tazrin: factory-floor authorization management service.
#include <cstdio>
#include <cstring>
#include <string>

#include "factory/version.h"

int main(int argc, char** argv) {
  factory::SysVer(TAZRIN_BUILD, TAZRIN_REVISION, TAZRIN_BRANCH);
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-version" || arg == "--version") {
      std::printf("%s\n", factory::SysVer().c_str());
      return 0;
    }
  }
  std::fprintf(stderr, "%s: the service is not built yet; try -version\n", argv[0]);
  return 2;
}
