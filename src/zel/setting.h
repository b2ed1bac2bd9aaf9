// Process-wide settings that every request reads, each thread through its own reference.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace zel {

// A value set rarely (at start) and read by every request. Each thread holds its own
// reference and only reads a shared version number to see whether it changed. Loading an
// atomic shared pointer, or taking a reader lock, writes to shared cache lines instead, which
// the I/O threads then pass back and forth at every request: some 400 ns a load with two
// threads on two cores, against 30 ns for one thread alone.
//
//   const std::shared_ptr<const T>& Current() {
//     thread_local Setting<T>::Held held;
//     return TheSetting().Get(held);
//   }
template <class T>
class Setting {
 public:
  void Store(std::shared_ptr<const T> value) {
    Update([&](const std::shared_ptr<const T>&) { return std::move(value); });
  }
  // Replaces the value by `change(value)`, with no other change in between.
  template <class Change>
  void Update(Change change) {
    std::lock_guard lock(mu_);
    value_ = change(value_);
    version_.fetch_add(1, std::memory_order_release);
  }
  std::shared_ptr<const T> Load() const {
    std::lock_guard lock(mu_);
    return value_;
  }

  // A thread's reference, as of a version.
  struct Held {
    std::uint64_t version = 0;
    std::shared_ptr<const T> value;
  };
  // The value as `held` (the calling thread's) has it, refreshed first when the setting
  // changed since. Valid until the thread's next Get with `held`.
  const std::shared_ptr<const T>& Get(Held& held) const {
    return Get(held, [](const std::shared_ptr<const T>& v) { return v; });
  }
  // The same, with the thread's reference made by `own` from the shared one.
  template <class Own>
  const std::shared_ptr<const T>& Get(Held& held, Own own) const {
    if (version_.load(std::memory_order_acquire) != held.version) {
      std::lock_guard lock(mu_);
      held.value = own(value_);
      held.version = version_.load(std::memory_order_relaxed);
    }
    return held.value;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const T> value_;         // guarded by mu_
  std::atomic<std::uint64_t> version_{1};  // changed under mu_
};

}  // namespace zel
