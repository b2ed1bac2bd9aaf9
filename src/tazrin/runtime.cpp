/*
 * Holds the process's one Runtime, built on the first call to Rt().
 */
#include "tazrin/runtime.h"

namespace tazrin {

Runtime& Rt() {
  static Runtime runtime;
  return runtime;
}

}  // namespace tazrin
