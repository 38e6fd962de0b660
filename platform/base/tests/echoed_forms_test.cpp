#include "platform/base/echoed_forms.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/base/base64.hpp"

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
      // A URL path keeps "/"; a URL may also carry the JSON- or XML-escaped text.
      {"M.*+?[a](b){2}|^$\\\"/k",
       {"M.%2A%2B%3F%5Ba%5D%28b%29%7B2%7D%7C%5E%24%5C%22/k", "M.%2a%2b%3f%5ba%5d%28b%29%7b2%7d%7c%5e%24%5c%22/k",
        "M.%2A%2B%3F%5Ba%5D%28b%29%7B2%7D%7C%5E%24%5C%5C%5C%22/k",
        "M.%2A%2B%3F%5Ba%5D%28b%29%7B2%7D%7C%5E%24%5C%5C%5C%22%2Fk"}},
      {"a&b</k", {"a%26amp%3Bb%26lt%3B/k", "a%26amp%3bb%26lt%3b%2fk"}},
      // As a browser encodes a URL component and a whole URL, and encoded twice.
      {"Pa$s*w+r(d) 42",
       {"Pa%24s*w%2Br(d)%2042", "Pa$s*w+r(d)%2042", "Pa$s*w+r(d)%2042", "Pa%2524s%252Aw%252Br%2528d%2529%252042",
        "Pa%2524s%252aw%252br%2528d%2529%252042", "Pa%2524s*w%252Br(d)%252042", "Pa$s*w+r(d)%252042",
        "Pa%2524s%252Aw%252Br%2528d%2529%2B42"}},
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

bool shows(const std::vector<std::string>& forms, std::string_view text) {
  return std::any_of(forms.begin(), forms.end(), [text](const std::string& f) { return text.find(f) != text.npos; });
}

// The base64 of a secret inside a longer text depends on where the secret
// starts in a 3-byte group and on its neighbours: whatever they are, one of
// the secret's forms shows in the encoding.
TEST(RedactionForms, FindTheBase64OfASecretAtEveryAlignmentInBothAlphabets) {
  const std::string secret = "RealApiKey-123";
  const std::vector<std::string> forms = redaction_forms(secret);
  for (const std::string& neighbours : {std::string("\x00\xFF\x7F", 3), std::string("xyz"), std::string("{\"k")}) {
    for (std::size_t before = 0; before < 6; ++before) {
      const std::string around = neighbours + neighbours;
      const std::string text = around.substr(0, before) + secret + around.substr(before);
      for (const std::string& encoded : {base64_encode(text), base64url_encode(text), base64url_encode(text, true)})
        EXPECT_TRUE(shows(forms, encoded)) << before << " " << encoded;
    }
  }
  // Alone, the whole padded encoding is one of them.
  EXPECT_TRUE(holds(forms, base64_encode(secret)));
  EXPECT_TRUE(holds(forms, base64url_encode(secret, true)));
  // A JSON request holds a secret with a quote escaped, and so does its base64.
  const std::string quoted = "Pass\"word-42";
  EXPECT_TRUE(shows(redaction_forms(quoted), base64_encode("{\"v\":\"Pass\\\"word-42\"}")));
}

TEST(RedactionForms, ShortBase64TextsAreNotLookedFor) {
  for (const std::string& form : base64_forms("abcdefg")) EXPECT_GE(form.size(), kMinimumBase64Form) << form;
  // Three bytes encode to four characters: too few to tell from other base64.
  EXPECT_TRUE(base64_forms("abc").empty());
  EXPECT_EQ(redaction_forms("abc"), echoed_forms("abc"));
  EXPECT_EQ(redaction_forms(""), std::vector<std::string>{""});
}

}  // namespace
}  // namespace platform::base
