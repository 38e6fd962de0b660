/*
 * Checks how locale and machine names are normalised and how os_command_reply gives its answers as
 * JSON text. The locale checks change LC_ALL between calls, so the reply has to follow the current
 * environment.
 */
#include <platform/webview/os_info.hpp>

#include <gtest/gtest.h>

#include <cstdlib>

namespace platform::webview {
namespace {

TEST(OsInfo, ReadsPosixLocaleNamesAsLanguageTags) {
  // The charset or modifier is dropped and _ becomes -. C and POSIX name no language, so they give
  // no tag.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"en_US.UTF-8", "en-US"}, {"de_DE@euro", "de-DE"},   {"fr", "fr"},
      {"C", std::nullopt},      {"POSIX", std::nullopt},   {"", std::nullopt},
      {"x<y>_Z", std::nullopt}, {"C.UTF-8", std::nullopt},
  };
  for (const auto& [name, tag] : cases) EXPECT_EQ(bcp47_from_posix_locale(name), tag) << name;
}

TEST(OsInfo, NamesMachinesByTheirFamily) {
  EXPECT_EQ(normalize_arch("amd64"), "x86_64");
  EXPECT_EQ(normalize_arch("arm64"), "aarch64");
  EXPECT_EQ(normalize_arch("i686"), "x86");
  EXPECT_EQ(normalize_arch("armv7l"), "arm");
  EXPECT_EQ(normalize_arch("riscv64"), "riscv64");
}

TEST(OsInfo, AnswersEachCommandAsJson) {
  EXPECT_EQ(os_command_reply("platform"), "\"linux\"");
  EXPECT_EQ(os_command_reply("os_type"), "\"linux\"");
  EXPECT_EQ(os_command_reply("family"), "\"unix\"");
  EXPECT_EQ(os_command_reply("exe_extension"), "\"\"");
  ASSERT_TRUE(os_command_reply("arch").has_value());
  EXPECT_TRUE(os_command_reply("version")->starts_with("\""));
  ::setenv("LC_ALL", "pt_BR.UTF-8", 1);
  EXPECT_EQ(os_command_reply("locale"), "\"pt-BR\"");
  ::setenv("LC_ALL", "C", 1);
  EXPECT_EQ(os_command_reply("locale"), "null");
  ::unsetenv("LC_ALL");
  // An unknown command gives no reply at all, unlike a known one without a value, which answers
  // the JSON text null.
  EXPECT_EQ(os_command_reply("hostname"), std::nullopt);
}

}  // namespace
}  // namespace platform::webview
