#include "platform/base/echoed_forms.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace platform::base {
namespace {

bool holds(const std::vector<std::string>& forms, std::string_view form) {
  return std::find(forms.begin(), forms.end(), form) != forms.end();
}

TEST(EchoedForms, EachEscapingAnEchoCanApply) {
  struct Case {
    std::string secret;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"Quote\"Only", {"Quote\\\"Only", "Quote%22Only", "Quote&quot;Only", "Quote&#34;Only"}},
      {"Back\\slash", {"Back\\\\slash", "Back%5Cslash", "Back%5cslash"}},
      {"a/b c&d<e>'", {"a\\/b c&d<e>'", "a%2Fb%20c%26d%3Ce%3E%27", "a%2fb+c%26d%3ce%3e%27", "a/b c&amp;d&lt;e&gt;'",
                       "a/b c&amp;d&lt;e&gt;&apos;", "a/b c&amp;d&lt;e&gt;&#39;"}},
      {"tab\there\n\x01", {"tab\\there\\n\\u0001"}},
      // Non-ASCII as a UTF-8 writer keeps it and as an ASCII-only one escapes it.
      {"pässwörd\xF0\x9F\x94\x91", {"pässwörd\xF0\x9F\x94\x91", "p\\u00e4ssw\\u00f6rd\\ud83d\\udd11"}},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> forms = echoed_forms(c.secret);
    ASSERT_FALSE(forms.empty());
    EXPECT_EQ(forms.front(), c.secret);
    for (const std::string& form : c.expected) EXPECT_TRUE(holds(forms, form)) << c.secret << " lacks " << form;
    for (std::size_t i = 0; i < forms.size(); ++i)
      EXPECT_EQ(std::count(forms.begin(), forms.end(), forms[i]), 1) << forms[i];
  }
}

TEST(EchoedForms, PlainTextHasOneFormAndBadUtf8NoEscapedOne) {
  EXPECT_EQ(echoed_forms("AKIDEXAMPLE-1_2.3~"), std::vector<std::string>{"AKIDEXAMPLE-1_2.3~"});
  EXPECT_EQ(echoed_forms(""), std::vector<std::string>{""});
  const std::vector<std::string> bad = echoed_forms("x\xFFy");
  EXPECT_TRUE(holds(bad, "x%FFy"));
  EXPECT_FALSE(std::any_of(bad.begin(), bad.end(), [](const std::string& f) { return f.find("\\u") != f.npos; }));
}

}  // namespace
}  // namespace platform::base
