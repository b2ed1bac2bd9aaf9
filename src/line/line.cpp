/*
 * Derives the default firmware key from a secret and registers the three endpoint groups with the
 * same `Deps`.
 */
#include "line/line.h"

#include "crypto/crypto.h"
#include "line/api.h"

namespace line {

std::string DefaultFirmwareKey(std::string_view secret) {
  return crypto::HexEncode(crypto::HmacSha256(secret, "tazrin firmware default key"));
}

void RegisterApi(const Deps& deps) {
  api::RegisterRecords(deps);
  api::RegisterPlaybooks(deps);
  api::RegisterFirmware(deps);
}

}  // namespace line
