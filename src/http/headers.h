// Header fields: case-insensitive names, several values per name, kept in the order given.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// True when `a` and `b` are equal ignoring ASCII case.
bool EqualFold(std::string_view a, std::string_view b);

// A list of header fields. Names are kept as given and compared without regard to ASCII
// case; a name may occur several times, each occurrence holding one value, in the order
// the fields were received or added.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;
  using const_iterator = std::vector<Field>::const_iterator;

  // The first value of `name`, or nullptr.
  const std::string* Find(std::string_view name) const;
  // The first value of `name`, or the empty text.
  std::string Get(std::string_view name) const;
  // All values of `name` in order.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const { return Find(name) != nullptr; }

  // Appends one more value of `name`.
  void Add(std::string name, std::string value);
  // Replaces all values of `name` by `value`; the field keeps the place of its first
  // occurrence (or is appended).
  void Set(std::string name, std::string value);
  void Del(std::string_view name);
  void Clear() { fields_.clear(); }

  const std::vector<Field>& fields() const { return fields_; }
  const_iterator begin() const { return fields_.begin(); }
  const_iterator end() const { return fields_.end(); }
  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace http
