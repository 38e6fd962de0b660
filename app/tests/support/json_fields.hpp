#pragma once

// Small readers of corvabel-ipc's JSON replies and a file writer, shared by
// the collection tests.

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <platform/json/value.hpp>
#include <platform/json/writer.hpp>

namespace corvabel_test {

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The member `key` of an object, or null when there is none.
inline const platform::json::Value& at(const platform::json::Value& object, std::string_view key) {
  static const platform::json::Value null;
  const platform::json::Value* value = object.is_object() ? object.as_object().find(key) : nullptr;
  return value != nullptr ? *value : null;
}

// A string as it is, anything else as its JSON text.
inline std::string text(const platform::json::Value& value) {
  return value.is_string() ? value.as_string() : platform::json::to_json_text(value);
}

}  // namespace corvabel_test
