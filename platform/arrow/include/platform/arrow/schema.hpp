#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/arrow/data_type.hpp"

namespace platform::arrow {

// Text-to-text metadata of a field or schema. Kept sorted by key, so two maps
// with the same entries are equal whatever order they were given in.
using Metadata = std::map<std::string, std::string>;

struct Field {
  std::string name;
  DataType type = TypeId::Utf8;
  bool nullable = true;
  Metadata metadata;

  friend bool operator==(const Field&, const Field&) = default;
};

struct Schema {
  std::vector<Field> fields;
  Metadata metadata;

  friend bool operator==(const Schema&, const Schema&) = default;
};

using SchemaPtr = std::shared_ptr<const Schema>;

}  // namespace platform::arrow
