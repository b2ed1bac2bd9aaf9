#include "tazrin/runtime.h"

#include <condition_variable>
#include <mutex>

namespace tazrin {

Runtime& Rt() {
  static Runtime runtime;
  return runtime;
}

bool SleepFor(std::stop_token stop, std::chrono::steady_clock::duration d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace tazrin
