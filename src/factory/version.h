// The version text of the running program, fixed by the build: "V<build>.<revision>", with
// "/<branch>" unless the branch is master. It is the service's `version`, what `-version`
// prints and part of the User-Agent of outgoing requests.
#pragma once

#include <string>

namespace factory {

// Sets the version text from the build's three values. Called once by the program at start,
// before any thread reads it.
void SysVer(const std::string& build, const std::string& revision, const std::string& branch);
// The version text; "V0.unknown" until the program sets it.
const std::string& SysVer();

}  // namespace factory
