#include <iostream>
#include <string>
#include <vector>

#include "act/act.h"
#include "pb.h"

int main(int argc, char** argv) {
  // Load and Play errors are printed once, by the command; the library's catch log would
  // repeat them.
  act::SetLogWriter(nullptr);
  return pb::Run(std::vector<std::string>(argv + 1, argv + argc), std::cin, std::cout, std::cerr);
}
