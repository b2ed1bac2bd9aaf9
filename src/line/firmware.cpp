#include "line/api.h"

namespace line::api {

void RegisterFirmware(const Deps& deps) { (void)deps; }

}  // namespace line::api
