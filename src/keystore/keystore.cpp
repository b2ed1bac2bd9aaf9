/*
 * Builds the four endpoint objects from one shared set of dependencies and registers each.
 */
#include "keystore/keystore.h"

#include "keystore/api.h"

namespace keystore {

void RegisterApi(const Deps& deps) {
  zel::Register(api::MasterKeyApi(deps));
  zel::Register(api::KeygenApi(deps));
  zel::Register(api::StockCpuApi(deps));
  zel::Register(api::BindApi(deps));
}

}  // namespace keystore
