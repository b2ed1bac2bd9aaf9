// Content types by file-name extension: the one table the file server and the console share.
#pragma once

#include <string_view>

namespace http {

// The type the file server sends for a file name by its extension (the text from the last
// "." of the last path element, compared in lower case): types of text carry
// "; charset=utf-8". The empty text for an unknown extension or none.
std::string_view TypeByExtension(std::string_view name);

// The console's type for a file name, from the same table: the short form for the kinds of
// file the console holds (HTML, style sheets, scripts as "application/javascript", JPEG and
// PNG images), "application/octet-stream" for any other name.
std::string_view ConsoleTypeByExtension(std::string_view name);

}  // namespace http
