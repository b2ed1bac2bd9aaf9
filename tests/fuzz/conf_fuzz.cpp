// The YAML configuration and the station file: the same text is read as both, and a
// configuration that decodes is settled against a fixed file place (nothing is opened).
#include <cstddef>
#include <cstdint>
#include <string>

#include "tazrin/conf.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string yaml(reinterpret_cast<const char*>(data), size);

  tazrin::config c = tazrin::Defaults();
  if (!tazrin::DecodeConfig(yaml, &c)) tazrin::Settle("/etc/tazrin/tazrin.yaml", &c);

  tazrin::StationTable stations;
  (void)tazrin::DecodeStations(yaml, &stations);
  return 0;
}
