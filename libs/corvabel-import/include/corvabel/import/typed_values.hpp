#pragma once

// Which attributes of a file's items an import reads as DynamoDB typed
// values: a one-key object keyed by a type tag ({"S": ...}, {"M": ...}, at any
// depth) is read as the value it spells, so a plain export of a map shaped
// like one, of a set or of binary data comes back otherwise than it left.
// Both imports (the table import and a request document's) say so with the
// same note:
//
//   TypedValueReads reads;
//   for (const auto& item : items) reads.look_at(item);
//   if (!reads.empty()) warnings.push_back(reads.note());
//
// An item whose every attribute is such an object is a typed export and
// reads as meant: it names nothing.

#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include <corvabel/core/wexl/value/value.hpp>
#include <platform/json/value.hpp>

namespace corvabel::import {

class TypedValueReads {
 public:
  // One item of the source as written, before any key is normalised.
  void look_at(const platform::json::Object& item);
  // The same for a request-document value; one that is no map names nothing.
  void look_at(const core::wexl::value::Value& item);

  [[nodiscard]] bool empty() const noexcept { return attributes_.empty(); }
  // The items that hold one.
  [[nodiscard]] std::uint64_t items() const noexcept { return items_; }
  // "one-key objects such as {"S": ...} were read as DynamoDB typed values in
  // "a", "b"": the attributes by name.
  [[nodiscard]] std::string message() const;
  // "typed-values-read: " and the message.
  [[nodiscard]] std::string note() const;

 private:
  template <class Shape, class Map>
  void look_at_members(const Map& members);

  std::set<std::string, std::less<>> attributes_;
  std::uint64_t items_ = 0;
};

}  // namespace corvabel::import
