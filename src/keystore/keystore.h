// The key store: the installation secret, master keys, the CPU stock, board binding, CPU key
// derivation and hourly backups, with the endpoints /api/masterkey, /api/keygen,
// /api/stock/cpu and /api/bind.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "ident/ident.h"

namespace store {
class DB;
}

namespace keystore {

// What the key store works on, given by the program. Read-only while serving; must outlive
// every registration and action made with it.
struct Deps {
  store::DB* db = nullptr;
  const ident::Deps* ident = nullptr;  // the access checks in front of the endpoints
  std::string seal_key;                // MasterKeySealKey of the installation secret
  std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
};

// Registers the key store endpoints on the process-wide router.
void RegisterApi(const Deps& deps);

}  // namespace keystore
