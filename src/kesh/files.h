// File-system helpers of the log writer.
#pragma once

#include <string>
#include <string_view>

#include "act/error.h"

namespace kesh::detail {

// `path` made absolute against the working directory and normalised ("a/../b" -> "b"), with
// no trailing "/"; an empty path counts as ".".
act::Error Absolute(std::string_view path, std::string* out);

// Creates `dir` and its missing parents (mode 0755 before the umask).
act::Error MakeDirs(const std::string& dir);

// The folder part of `path` ("/" for "/x").
std::string Parent(const std::string& path);

}  // namespace kesh::detail
