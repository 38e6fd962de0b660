/*
 * Gives tests throwaway folders and short helpers to fill and inspect them. A test creates a
 * TestDir, writes files below its path, runs the code under test, then compares contents or folder
 * names with what it expects. The folder lives as long as the TestDir object, so paths taken from
 * it must not be used afterwards.
 */
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace wexl_test {

// A fresh folder under the system's temporary folder, removed afterwards.
class TestDir {
 public:
  TestDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvabel-wexl-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  // A copy would name the same folder, and whichever object went first would delete it under the
  // other.
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;
  ~TestDir() {
    std::error_code ignored;
    // Gives the owner full access again, since a folder a test made read-only could not be
    // emptied.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A file of `size` bytes that takes no room on disk.
inline void sparse_file(const std::filesystem::path& path, off_t size) {
  write_file(path, "");
  // Growing the empty file by truncate leaves a hole that reads as zeros.
  ASSERT_EQ(::truncate(path.c_str(), size), 0) << path;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The names in a folder, sorted.
inline std::vector<std::string> listing(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  // Directory iteration has no fixed order, so tests could not compare the names without sorting.
  std::sort(names.begin(), names.end());
  return names;
}

inline const std::string kMarker =
    "version = \"1.0\"\ntype = \"corvabel-collection\"\ncreated = \"2024-01-02T03:04:05.000000000Z\"\n";

inline std::string document_text(const std::string& name) { return "version = \"1.0\"\nname = \"" + name + "\"\n"; }

}  // namespace wexl_test
