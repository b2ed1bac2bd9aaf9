#include "line/api.h"

namespace line::api {

void RegisterRecords(const Deps& deps) { (void)deps; }

}  // namespace line::api
