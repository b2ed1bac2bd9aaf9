// A bounded queue for many producers and consumers in which no operation ever waits: a push
// to a full queue and a pop from an empty one fail at once. (D. Vyukov's bounded MPMC queue:
// each cell carries a sequence number that tells whose turn it is.)
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace apilog {

template <class T>
class Ring {
 public:
  // `capacity` is rounded up to a power of two (at least 2).
  explicit Ring(std::size_t capacity) {
    std::size_t n = 2;
    while (n < capacity) n *= 2;
    mask_ = n - 1;
    cells_ = std::make_unique<Cell[]>(n);
    for (std::size_t i = 0; i < n; ++i) cells_[i].seq.store(i, std::memory_order_relaxed);
  }
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  std::size_t capacity() const { return mask_ + 1; }

  // Moves `v` in and returns true, or returns false (leaving `v` alone) when the queue is
  // full.
  bool TryPush(T& v) {
    std::size_t pos = tail_.load(std::memory_order_relaxed);
    Cell* c;
    for (;;) {
      c = &cells_[pos & mask_];
      const std::size_t seq = c->seq.load(std::memory_order_acquire);
      const auto dif = static_cast<std::intptr_t>(seq) - static_cast<std::intptr_t>(pos);
      if (dif == 0) {
        if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
      } else if (dif < 0) {
        return false;
      } else {
        pos = tail_.load(std::memory_order_relaxed);
      }
    }
    c->value = std::move(v);
    c->seq.store(pos + 1, std::memory_order_release);
    return true;
  }

  // Moves the oldest element out into `*out` and returns true, or returns false when there
  // is none ready (a push in progress counts as none).
  bool TryPop(T* out) {
    std::size_t pos = head_.load(std::memory_order_relaxed);
    Cell* c;
    for (;;) {
      c = &cells_[pos & mask_];
      const std::size_t seq = c->seq.load(std::memory_order_acquire);
      const auto dif = static_cast<std::intptr_t>(seq) - static_cast<std::intptr_t>(pos + 1);
      if (dif == 0) {
        if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
      } else if (dif < 0) {
        return false;
      } else {
        pos = head_.load(std::memory_order_relaxed);
      }
    }
    // A moved-from element must hold nothing (as strings, maps and smart pointers do), since
    // it stays in its cell until the cell is reused.
    *out = std::move(c->value);
    c->seq.store(pos + mask_ + 1, std::memory_order_release);
    return true;
  }

 private:
  struct Cell {
    std::atomic<std::size_t> seq{0};
    T value{};
  };

  std::unique_ptr<Cell[]> cells_;
  std::size_t mask_ = 0;
  alignas(64) std::atomic<std::size_t> tail_{0};  // next position to push
  alignas(64) std::atomic<std::size_t> head_{0};  // next position to pop
};

}  // namespace apilog
