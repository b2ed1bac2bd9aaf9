// tazrin-pb: loads, lists and plays playbooks from the command line, so a person can try a
// document and a test can check a loader without the service. See README.md.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace pb {

// Exit codes.
inline constexpr int kOk = 0;
inline constexpr int kFailed = 1;    // the document does not load, or playing it failed
inline constexpr int kUsage = 2;     // bad command line or unreadable file
inline constexpr int kNoAnswer = 3;  // the answers ran out

// Runs one command (`args` without the program name). Standard input is `in` (documents
// read from "-", the operator's answers when playing interactively); results go to `out`,
// messages and the interactive dialogue to `err`.
int Run(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
        std::ostream& err);

}  // namespace pb
