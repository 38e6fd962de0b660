#include "corvabel/aws_auth/ini_document.hpp"

#include <gtest/gtest.h>

namespace corvabel::aws_auth {
namespace {

// Sections rendered as "[name]k=v;k=v" ("[]" for the nameless one), joined by "|".
std::string render(const IniDocument& doc) {
  std::string out;
  for (const auto& s : doc.sections) {
    if (!out.empty()) out += "|";
    out += "[" + s.name.value_or("") + "]";
    for (std::size_t i = 0; i < s.pairs.size(); ++i) out += (i ? ";" : "") + s.pairs[i].first + "=" + s.pairs[i].second;
  }
  return out;
}

TEST(IniDocument, ReadsTheDialect) {
  struct Case {
    std::string text;
    std::string rendered;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"\xEF\xBB\xBF[default]\nregion=eu-west-1\n", "[default]region=eu-west-1"},
      {"top = 1\n[ a b ]\r\nk : v \n", "[]top=1|[a b]k=v"},
      {"; c\n# c\n  # indented\n[s] ; after header\nk = a;b#c\n", "[s]k=a;b#c"},
      {"[s]\nq = \"quoted value\"\nr = 'single'\nu = \"unbalanced'\n", "[s]q=quoted value;r=single;u=\"unbalanced'"},
      {"[s]\ne = a\\tb\\\\c\\;d\nw = C:\\Users\\x\n", "[s]e=a\tb\\c;d;w=C:\\Users\\x"},
      {"[s]\nk =\n  sub = v\n", "[s]k=;sub=v"},
      {"[s]\nk = 1\n[s]\nk = 2\n", "[s]k=1|[s]k=2"},
      {"[s]\nurl = http://h:1/p?a=b\n", "[s]url=http://h:1/p?a=b"},
  };
  for (const Case& c : cases) {
    auto doc = parse_ini(c.text);
    ASSERT_TRUE(doc) << c.text << ": " << doc.error().text();
    EXPECT_EQ(render(*doc), c.rendered) << c.text;
  }
}

TEST(IniDocument, ErrorsGiveThePositionNeverTheText) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"[default]\naws_secret_access_key wJalrXUtnFEMI\n", "expected `key = value` at line 2"},
      {"[default\n", "unterminated section header at line 1"},
      {"[a] secretish\n", "unexpected text after section header at line 1"},
      {"[a]\n= value\n", "missing key at line 2"},
  };
  for (const Case& c : cases) {
    auto doc = parse_ini(c.text);
    ASSERT_FALSE(doc) << c.text;
    EXPECT_EQ(doc.error().text(), c.error);
  }
}

}  // namespace
}  // namespace corvabel::aws_auth
