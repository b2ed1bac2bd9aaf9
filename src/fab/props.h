// Device properties: each page of a device's property space has a decoder that names its
// property numbers and turns their raw bytes into text. The table from name to code
// ("<page> <number in hex>", "3 1c" for "cpuid") is built once at start.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "act/error.h"

namespace fab {

struct PropPage {
  int page = 0;
  // The name of property `number` (1 to 255), or "" when the page has none.
  std::function<std::string(int number)> name;
  // The text of property `number` from its raw bytes.
  std::function<std::string(int number, std::string_view raw)> decode;
};

// The five pages: 1 device, 2 network, 3 MCU, 4 AP, 5 auxiliary.
const std::vector<PropPage>& PropPages();

// Builds the table from name to code by asking each page for properties 1 to 255. A name
// given twice fails with an "INT" error "INT prop already defined: <name>".
act::Error BuildPropTable(const std::vector<PropPage>& pages,
                          std::map<std::string, std::string>* table);

// The table of PropPages(), built on first use; raises the build error (which would be a
// fault of the pages above, found by their tests).
const std::map<std::string, std::string>& PropTableOrThrow();

// The text of a property, or "" for a page or number without a decoder.
std::string DecodeProp(int page, int number, std::string_view raw);

}  // namespace fab
