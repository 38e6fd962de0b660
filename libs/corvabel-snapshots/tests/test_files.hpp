#pragma once

// Export files as a full-table export writes them: gzip JSON Lines or CSV.

#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace snapshot_test {

inline bool write_gzip(const std::filesystem::path& path, const std::string& text) {
  gzFile file = gzopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool ok = gzwrite(file, text.data(), static_cast<unsigned>(text.size())) == static_cast<int>(text.size());
  return gzclose(file) == Z_OK && ok;
}

// `count` items with a number, a text, a nested map and a list.
inline std::string jsonl_items(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += R"({"pk":"item#)" + std::to_string(i) + R"(","n":)" + std::to_string(i * 3) + R"(,"name":"O'Brien )" +
            std::to_string(i) + R"(","tags":["a","b"],"info":{"x":)" + std::to_string(i) + "}}\n";
  }
  return text;
}

inline std::string csv_items(int count) {
  std::string text = "pk,n,name\n";
  for (int i = 0; i < count; ++i) {
    text += "item#" + std::to_string(i) + "," + std::to_string(i * 3) + ",\"O'Brien, " + std::to_string(i) + "\"\n";
  }
  return text;
}

}  // namespace snapshot_test
