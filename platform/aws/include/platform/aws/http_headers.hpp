#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::aws {

// One header field as sent or received; names keep the case they were given.
struct HttpHeader {
  std::string name;
  std::string value;
};

// An ordered list of header fields whose look-ups ignore ASCII case, as HTTP
// requires. Repeated names are kept (SigV4 joins their values with ',').
class HttpHeaders {
 public:
  // The first value under `name`, or none.
  std::optional<std::string_view> get(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  // Replaces every field called `name` by one field with `value`.
  void set(std::string_view name, std::string_view value);
  // Appends a field, keeping earlier ones of the same name.
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);

  const std::vector<HttpHeader>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  void clear() { fields_.clear(); }

 private:
  std::vector<HttpHeader> fields_;
};

bool iequals_ascii(std::string_view a, std::string_view b);

}  // namespace platform::aws
