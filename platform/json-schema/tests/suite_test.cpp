// The public JSON-Schema-Test-Suite (draft 2020-12), every file: each case
// either compiles and gives the expected verdict for every instance, or is
// refused at compilation for a keyword or reference form we do not support.
#include <gtest/gtest.h>

#include <platform/json/parser.hpp>
#include <platform/json/writer.hpp>
#include <platform/json_schema/validator.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace platform::json_schema {
namespace {

namespace fs = std::filesystem;

// The suite's draft 2020-12 files, kept in the repository with its licence.
fs::path suite_dir() {
  return fs::path(CORVABEL_SOURCE_DIR) / "tests" / "corpora" / "json-schema-test-suite" / "draft2020-12";
}

json::Value read_json(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  json::ParseOptions options;
  options.duplicate_keys = json::ParseOptions::DuplicateKeys::last_wins;
  auto v = json::parse(text, options);
  EXPECT_TRUE(v.has_value()) << p;
  return v ? std::move(*v) : json::Value();
}

// Files of keywords we support whose every case must compile: a refusal
// there would be a supported keyword refused, not a missing one.
constexpr std::string_view fully_supported[] = {
    "boolean_schema.json",
    "const.json",
    "enum.json",
    "format.json",
    "infinite-loop-detection.json",
    "maxItems.json",
    "maxProperties.json",
    "maximum.json",
    "minItems.json",
    "minLength.json",
    "minProperties.json",
    "minimum.json",
    "pattern.json",
    "patternProperties.json",
    "properties.json",
    "required.json",
    "type.json",
    "optional/ecmascript-regex.json",
    "optional/format/date-time.json",
    "optional/non-bmp-regex.json",
    "optional/no-schema.json",
};

TEST(JsonSchemaTestSuite, EveryCaseCompilesAndPassesOrIsRefused) {
  const fs::path dir = suite_dir();
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && e.path().extension() == ".json") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_GT(files.size(), 50u);

  std::size_t checked = 0;
  std::size_t refused = 0;
  std::size_t fully_supported_seen = 0;
  for (const auto& path : files) {
    const std::string file = fs::relative(path, dir).generic_string();
    // Format assertions belong to the files that test them; elsewhere
    // "format" is an annotation, as the suite assumes.
    const bool assertions = file.starts_with("optional/format/");
    if (std::find(std::begin(fully_supported), std::end(fully_supported), file) != std::end(fully_supported)) {
      ++fully_supported_seen;
    }
    const json::Value cases = read_json(path);
    for (const auto& c : cases.as_array()) {
      const std::string desc = c["description"].as_string();
      auto validator = Validator::compile(c["schema"], {.format_assertions = assertions});
      if (!validator) {
        EXPECT_EQ(std::find(std::begin(fully_supported), std::end(fully_supported), file), std::end(fully_supported))
            << file << " / " << desc << ": " << validator.error().message;
        EXPECT_NE(validator.error().message.find("unsupported"), std::string::npos)
            << file << " / " << desc << ": " << validator.error().message;
        ++refused;
        continue;
      }
      for (const auto& t : c["tests"].as_array()) {
        const std::string test = t["description"].as_string();
        const bool expected = t["valid"].as_bool();
        const bool valid = validator->is_valid(t["data"]);
        EXPECT_EQ(valid, expected) << file << " / " << desc << " / " << test << ": " << json::write(t["data"]);
        EXPECT_EQ(validator->validate(t["data"]).empty(), valid) << file << " / " << desc << " / " << test;
        ++checked;
      }
    }
  }
  EXPECT_EQ(fully_supported_seen, std::size(fully_supported)) << "a file of supported keywords is missing";
  std::cout << checked << " instances checked, " << refused << " cases refused\n";
}

}  // namespace
}  // namespace platform::json_schema
