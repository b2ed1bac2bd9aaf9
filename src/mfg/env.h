// The expression environment of a playbook: names that adapt expressions and checks see as
// globals, each a JSON value or a native function.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "script/script.h"

namespace mfg {

// A native function of the environment; see script::Native for how it is called. It may
// raise (act::Raise or any exception): the evaluation that called it then fails.
using EnvFunc = script::Native;

// Not synchronised: filled by the program before playing and written by the player
// ("__step__", the check functions) while it plays.
class Envs {
 public:
  struct Entry {
    std::shared_ptr<const nlohmann::json> value;  // set for a value
    EnvFunc func;                                 // set for a function
    std::uint64_t version = 0;                    // the Envs version that set it
  };

  // Sets `name` to a value or a function, replacing what it was.
  void Set(const std::string& name, const nlohmann::json& value);
  void SetFunc(const std::string& name, EnvFunc func);
  // The entry of `name`, or nullptr.
  const Entry* Find(const std::string& name) const;
  const std::map<std::string, Entry>& entries() const { return entries_; }
  // Grows with every change, so that an interpreter knows when to copy the names again.
  std::uint64_t version() const { return version_; }

 private:
  std::map<std::string, Entry> entries_;
  std::uint64_t version_ = 1;
};

}  // namespace mfg
