// The key store endpoints: their handler bodies, callable without HTTP, and the declarations
// that RegisterApi mounts.
#pragma once

#include "keystore/keystore.h"
#include "zel/api.h"

namespace keystore::api {

// GET and POST /api/bind
zel::ActionResult GetBind(const Deps& deps, zel::Args& args);
zel::ActionResult PostBind(const Deps& deps, zel::Args& args);
// GET and POST /api/keygen: the jig `jid` must be known to the ERP.
zel::ActionResult GetKeygen(const Deps& deps, zel::Args& args);
zel::ActionResult PostKeygen(const Deps& deps, zel::Args& args);
// GET, POST and DELETE /api/masterkey (administrators)
zel::ActionResult GetMasterKey(const Deps& deps, zel::Args& args);
zel::ActionResult PostMasterKey(const Deps& deps, zel::Args& args);
zel::ActionResult DeleteMasterKey(http::Request& r);
// GET and POST /api/stock/cpu (administrators)
zel::ActionResult GetStockCpu(const Deps& deps, zel::Args& args);
zel::ActionResult PostStockCpu(const Deps& deps, zel::Args& args);

// The declarations, each with its handlers bound to `deps`.
zel::APIPtr BindApi(const Deps& deps);
zel::APIPtr KeygenApi(const Deps& deps);
zel::APIPtr MasterKeyApi(const Deps& deps);
zel::APIPtr StockCpuApi(const Deps& deps);

}  // namespace keystore::api
