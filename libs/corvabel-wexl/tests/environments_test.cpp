/*
 * Fixes the text form of an environment file, the messages its reader gives for bad input, and how
 * the file is replaced on disk. environment_text and read_environment_text must be each other's
 * inverse, while write_environment_file puts that text into a private file named after the
 * environment.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "corvabel/wexl/collections/environments.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corvabel::wexl::collections;

TEST(EnvironmentText, IsTheFixedPrettyForm) {
  // An empty list stays on one line, without the line breaks of the pretty form.
  EXPECT_EQ(environment_text({}), "[]");
  const std::vector<StoredEnvVar> one = {{"region", "eu-west-1", true, false}};
  EXPECT_EQ(environment_text(one),
            "[\n"
            "  {\n"
            "    \"name\": \"region\",\n"
            "    \"value\": \"eu-west-1\",\n"
            "    \"enabled\": true,\n"
            "    \"isSecret\": false\n"
            "  }\n"
            "]");
}

TEST(EnvironmentText, ReadsBackWhatItWrites) {
  // Holds a quote, a backslash, a line break, a tab, a control character and a non-ASCII letter,
  // which exercise the escaping.
  const std::vector<StoredEnvVar> variables = {{"quote\"back\\slash", "line\nbreak\ttab\x01/é", false, true},
                                               {"b", "", true, true}};
  const std::string text = environment_text(variables);
  // The control character is escaped, while the slash and the accented letter are written as they
  // are.
  EXPECT_NE(text.find("\\u0001/é"), std::string::npos) << text;
  auto read = read_environment_text(text);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, variables);
}

TEST(EnvironmentText, ReaderRules) {
  struct Case {
    const char* text;
    std::string outcome;  // the error, or the first variable as "name=value enabled secret"
  };
  // The first two rows are accepted: keys in another order with an unknown one skipped, and a
  // plain array of four values in field order. The rest fix the error text with its position.
  const Case cases[] = {
      {R"( [{"isSecret": true, "enabled": false, "value": "v", "name": "n", "note": {"any": [1]}}] )", "n=v 0 1"},
      {R"([["a", "b", true, false]])", "a=b 1 0"},
      {R"([{"name": "n", "enabled": true}])", "missing field `value` at line 1 column 31"},
      {R"([{"name": "n", "name": "m", "value": "", "enabled": true, "isSecret": false}])",
       "duplicate field `name` at line 1 column 26"},
      {R"([{"name": "n", "value": "v", "enabled": "true", "isSecret": false}])",
       "invalid type: string, expected a boolean at line 1 column 46"},
      {R"([["a", "b"]])", "invalid length 2, expected struct StoredEnvVar with 4 elements at line 1 column 11"},
      {R"([5])", "invalid type: integer, expected struct StoredEnvVar at line 1 column 2"},
      {R"({})", "invalid type: map, expected a sequence at line 1 column 2"},
      {"[] x", "trailing characters at line 1 column 4"},
  };
  for (const Case& c : cases) {
    auto read = read_environment_text(c.text);
    std::string outcome;
    if (!read) {
      outcome = read.error();
    } else {
      // Taking the front is valid because the accepted rows each hold one variable.
      const StoredEnvVar& v = read->front();
      outcome = v.name + "=" + v.value + " " + std::to_string(v.enabled) + " " + std::to_string(v.is_secret);
    }
    EXPECT_EQ(outcome, c.outcome) << c.text;
  }
}

TEST(EnvironmentFile, ReplacesThePrivateFileWhole) {
  wexl_test::TestDir dir;
  const fs::path file = dir.path() / "dev.json";
  // Longer than the new "[]", so writing over it without truncation would leave a visible tail.
  wexl_test::write_file(file, "old content that is longer than the new one");
  ASSERT_TRUE(write_environment_file(dir.path(), "dev", {}));
  EXPECT_EQ(wexl_test::read_file(file), "[]");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600U);
  // No temporary file is left next to the new one.
  EXPECT_EQ(wexl_test::listing(dir.path()), (std::vector<std::string>{"dev.json"}));
  // A missing directory is reported, not created.
  auto missing = write_environment_file(dir.path() / "missing", "dev", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

}  // namespace
