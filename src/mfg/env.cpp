/*
 * Keeps named values and functions in one table, where setting a name replaces its entry of either
 * kind and gives it the next version number.
 */
#include "mfg/env.h"

#include <nlohmann/json.hpp>

namespace mfg {

void Envs::Set(const std::string& name, const nlohmann::json& value) {
  entries_[name] = Entry{std::make_shared<const nlohmann::json>(value), nullptr, ++version_};
}

void Envs::SetFunc(const std::string& name, EnvFunc func) {
  entries_[name] = Entry{nullptr, std::move(func), ++version_};
}

const Envs::Entry* Envs::Find(const std::string& name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

}  // namespace mfg
