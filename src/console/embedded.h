// Files carried inside the program, made at build time (cmake/embed.cmake).
#pragma once

#include <span>
#include <string_view>

namespace console {

struct EmbeddedFile {
  std::string_view name;  // relative, "/"-separated: "css/common.css"
  std::string_view data;
};

// The console's files (the gui folder of the source tree).
std::span<const EmbeddedFile> ConsoleFiles();

}  // namespace console
