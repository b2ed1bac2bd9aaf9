// Set: an unordered collection of distinct values, kept as a hash set. The JSON forms live in
// "set/set_json.h" so that this header stays light.
#pragma once

#include <concepts>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "act/value.h"

namespace set {

// Iteration order, and so the order of Slice() and String(), is unspecified.
// Not synchronised: share a Set between threads only while nobody changes it.
template <class T, class Hash = std::hash<T>, class Eq = std::equal_to<T>>
class Set {
 public:
  using value_type = T;
  using const_iterator = typename std::unordered_set<T, Hash, Eq>::const_iterator;

  Set() = default;
  Set(std::initializer_list<T> values) : items_(values) {}

  // Inserts each value.
  template <class... U>
  requires(std::constructible_from<T, U&&>&&...) void Add(U&&... values) {
    (items_.emplace(std::forward<U>(values)), ...);
  }
  // Removes each value that is present.
  template <class... U>
  requires(std::constructible_from<T, U&&>&&...) void Del(U&&... values) {
    (items_.erase(T(std::forward<U>(values))), ...);
  }
  bool Has(const T& value) const { return items_.contains(value); }
  std::size_t Len() const { return items_.size(); }

  // Inserts every member of `other`.
  void Merge(const Set& other) { items_.insert(other.items_.begin(), other.items_.end()); }

  // Members of both sets; walks the smaller one.
  Set And(const Set& other) const {
    const Set& small = Len() <= other.Len() ? *this : other;
    const Set& large = Len() <= other.Len() ? other : *this;
    Set out;
    for (const T& v : small.items_) {
      if (large.Has(v)) out.items_.insert(v);
    }
    return out;
  }
  // Members of this set that are not in `other`.
  Set Sub(const Set& other) const {
    Set out;
    for (const T& v : items_) {
      if (!other.Has(v)) out.items_.insert(v);
    }
    return out;
  }
  // Members of exactly one of the two sets.
  Set Diff(const Set& other) const {
    Set out = Sub(other);
    for (const T& v : other.items_) {
      if (!Has(v)) out.items_.insert(v);
    }
    return out;
  }

  std::vector<T> Slice() const { return std::vector<T>(items_.begin(), items_.end()); }
  // Each member in its default text form (as "%v" prints it), joined by ",".
  std::string String() const {
    std::string out;
    bool first = true;
    for (const T& v : items_) {
      if (!first) out.push_back(',');
      first = false;
      out += act::Value(v).Text();
    }
    return out;
  }

  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  friend bool operator==(const Set& a, const Set& b) { return a.items_ == b.items_; }

 private:
  std::unordered_set<T, Hash, Eq> items_;
};

}  // namespace set
