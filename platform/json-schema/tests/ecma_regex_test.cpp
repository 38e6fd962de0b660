#include "ecma_regex.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace platform::json_schema::detail {
namespace {

bool search(std::string_view pattern, std::string_view text) {
  auto re = EcmaRegex::compile(pattern);
  EXPECT_TRUE(re.has_value()) << pattern << ": " << (re ? "" : re.error());
  return re && re->search(text);
}

// The patterns of the embedded request-document schema's grammar.
constexpr std::string_view path_piece = R"([A-Za-z_][A-Za-z0-9_]*(?:\.[^.\[\]}]+|\[[0-9]+\])*)";
const std::string expression = std::string(R"(\$\{(?:cast\()") + std::string(path_piece) +
                               R"(,[ \t]*'(?:string|integer|number|boolean)'\)|)" + std::string(path_piece) + R"()\})";
const std::string literal_piece = R"((?:[^$]|\$\$|\$(?![$\{])))";
const std::string template_string = "^" + expression + R"((?![\s\S]))";
const std::string interpolated_string =
    "^" + literal_piece + "*" + expression + "(?:" + literal_piece + "|" + expression + R"()*(?![\s\S]))";
const std::string dynamic_key = "^(?!x-)" + interpolated_string.substr(1);
constexpr std::string_view name_chars = R"([/\\:*?"<>|\u0000-\u001f\u007f-\u009f])";
constexpr std::string_view name_edges =
    R"(^[\u0009-\u000d\u0020\u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]|[\u0009-\u000d\u0020\u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000.](?![\s\S]))";

TEST(EcmaRegex, EcmaMeaningsWhereIcuDiffers) {
  struct Case {
    std::string_view pattern;
    std::string_view text;
    bool match;
  };
  const Case cases[] = {
      // "." stops only at ECMA line terminators.
      {"^.$", "\n", false},
      {"^.$", "\r", false},
      {"^.$", "\xE2\x80\xA8", false},  // U+2028
      {"^.$", "\xC2\x85", true},       // U+0085 is no line terminator in ECMA
      {"^.$", "\x0B", true},
      {"^.$", "\xF0\x9F\x98\x80", true},  // one astral code point
      // "\s" is ECMA white space: U+FEFF yes, U+0085 no.
      {R"(^\s$)", "\xEF\xBB\xBF", true},
      {R"(^\s$)", "\xC2\x85", false},
      {R"(^\s$)", "\xE3\x80\x80", true},  // U+3000
      {R"(^\S$)", "\xC2\x85", true},
      {R"(^[\S]$)", " ", false},
      {R"(^[^\s]$)", "\xC2\xA0", false},
      // "\d" and "\w" are ASCII.
      {R"(^\d$)", "\xD9\xA3", false},  // Arabic-Indic three
      {R"(^\w$)", "\xC3\xA9", false},
      {R"(^\W$)", "\xC3\xA9", true},
      {R"(\bfoo\b)",
       "\xC3\xA9"
       "foo",
       true},  // é is no word character for ECMA
      // "$" is the very end, not before a final newline.
      {"^a$", "a\n", false},
      {"^a$", "a", true},
      {"(?![\\s\\S])", "", true},
      {"^abc(?![\\s\\S])", "abc\n", false},
      // Escapes.
      {R"(^\u0041\x42\t$)", "AB\t", true},
      {R"(^\ud83d\ude00$)", "\xF0\x9F\x98\x80", true},
      {R"(^\u{1F600}$)", "\xF0\x9F\x98\x80", true},
      {R"(^\cJ$)", "\n", true},
      {R"(^\v$)", "\x0B", true},
      {R"(^\v$)", "\n", false},
      {R"(^[\u0085\u3000]+$)", "\xC2\x85\xE3\x80\x80", true},
      {R"(^[\b]$)", "\x08", true},
      // Class syntax ICU reads differently.
      {"^[[]$", "[", true},
      {"^[a&&b]$", "&", true},
      {"^[a-]$", "-", true},
      {"^[\\d-z]$", "-", true},
      {"[]", "a", false},
      {"^[^]$", "\n", true},
      {"^a{2}$", "aa", true},
      {"^a{,2}$", "a{,2}", true},
      {"^x}$", "x}", true},
      {"#a b", "#a b", true},
      // Searching, not matching whole.
      {"b", "abc", true},
      {"(?!x-)^", "x-a", false},
      {"^(?!x-)", "xa", true},
      // Named groups and back-references.
      {"^(?<q>['\"]).*\\k<q>$", "'a'", true},
      {"^(?<q>['\"]).*\\k<q>$", "'a\"", false},
      {"^(?<$q_1>x)\\k<$q_1>$", "xx", true},
      {"^(a)\\1$", "aa", true},
      {"^(a)\\1$", "ab", false},
      // A reference to a group that took no part matches empty, also one
      // that comes before its group.
      {"^(a)?\\1b$", "b", true},
      {"^(a)?\\1b$", "ab", false},
      {"^(a)?\\1b$", "aab", true},
      {"^\\1(a)$", "a", true},
      {"^(?:(a)|b)\\1$", "b", true},
      // An empty class matches nothing, also under a quantifier.
      {"^a[]*b$", "ab", true},
      {"^a[]*b$", "axb", false},
      {"^a[]+b$", "ab", false},
  };
  for (const auto& c : cases) EXPECT_EQ(search(c.pattern, c.text), c.match) << c.pattern << " on " << c.text;
}

TEST(EcmaRegex, RefusesWhatIsNoEcmaPattern) {
  for (std::string_view bad : {"(", ")", "a)", "[a", "\\", "\\a", "[z-a]", "a**", "a*??", "\\u{110000}", "(a)\\2",
                               "\\k<q>(?<p>a)", "(?<1a>a)", "(?<q>a)(?<q>b)"}) {
    EXPECT_FALSE(EcmaRegex::compile(bad).has_value()) << bad;
  }
}

TEST(EcmaRegex, SchemaGrammarPatterns) {
  EXPECT_TRUE(search(template_string, "${a.b[0]}"));
  EXPECT_TRUE(search(template_string, "${cast(a.b, 'integer')}"));
  EXPECT_FALSE(search(template_string, "${a} "));
  EXPECT_FALSE(search(template_string, "${a}\n"));
  EXPECT_TRUE(search(interpolated_string, "x-${a}-$$-$y"));
  EXPECT_FALSE(search(interpolated_string, "$${a}"));
  EXPECT_FALSE(search(interpolated_string, "plain $$ text"));
  EXPECT_TRUE(search(dynamic_key, "k${a}"));
  EXPECT_FALSE(search(dynamic_key, "x-${a}"));
  EXPECT_TRUE(search(name_chars, "a/b"));
  EXPECT_TRUE(search(name_chars, "a\xC2\x85"));
  EXPECT_FALSE(search(name_chars, "a b"));
  EXPECT_TRUE(search(name_edges, "\xE3\x80\x80name"));
  EXPECT_TRUE(search(name_edges, "name."));
  EXPECT_TRUE(search(name_edges, "name\xC2\x85"));
  EXPECT_FALSE(search(name_edges, "na me"));
}

// The literal text a pattern's top level requires lets a search fail (or,
// for "^" and literals alone, succeed) without the matcher; what sits in
// groups, classes, under a quantifier or beside a top-level "|" requires nothing.
TEST(EcmaRegex, LiteralHintsRequireOnlyWhatEveryMatchHolds) {
  struct Case {
    std::string_view pattern;
    std::string_view prefix;
    std::string_view required;
    bool prefix_is_pattern;
  };
  const Case cases[] = {
      {"^x-", "x-", "", true},
      {R"(^s3:\/\/)", "s3://", "", true},
      {"^ab*", "a", "", false},
      {"^ab{2}c", "a", "", false},
      {"^a{b", "a{b", "", true},  // a "{" that quantifies nothing is a literal
      {"abc+de", "", "ab", false},
      {"^(?!x-)k", "", "k", false},
      {R"(^(?:[^$]|\$\$)*\$\{(?:a|b)\}x)", "", "${", false},
      {"^arn:aws[a-z-]*:dynamodb:[^:]+", "arn:aws", ":dynamodb:", false},
      {"[ab]c(d|e)fg.h", "", "fg", false},
      {R"([\]x]yz)", "", "yz", false},
      {"^a|bcd", "", "", false},
      {"(a|b)|c", "", "", false},
      {"^\u00e9t\u00e9", "", "t", false},  // non-ASCII characters break a run
      {R"(^a\x62)", "", "", false},        // escapes of other lengths: no hint at all
      {R"(^a\d)", "a", "", false},
      {"", "", "", false},
      {"^", "", "", false},
  };
  for (const auto& c : cases) {
    const LiteralHints hints = literal_hints(c.pattern);
    EXPECT_EQ(hints.prefix, c.prefix) << c.pattern;
    EXPECT_EQ(hints.required, c.required) << c.pattern;
    EXPECT_EQ(hints.prefix_is_pattern, c.prefix_is_pattern) << c.pattern;
  }
  // Searches through the hints agree with the matcher's answers.
  EXPECT_TRUE(search("^x-", "x-a"));
  EXPECT_FALSE(search("^x-", "ax-"));
  EXPECT_FALSE(search("^x-", "x"));
  EXPECT_TRUE(search("^ab*", "a"));
  EXPECT_TRUE(search("abc+de", "xabcccde"));
  EXPECT_FALSE(search("abc+de", "xabde"));
  EXPECT_TRUE(search("^a|bcd", "xbcd"));
  EXPECT_FALSE(search(dynamic_key, "key"));
  EXPECT_TRUE(search(dynamic_key, "\xFF${a}"));  // a malformed byte keeps the "${" after it
}

TEST(EcmaRegex, MegabyteInputsFinishAndRunawayPatternsFail) {
  const std::string big(1 << 20, 'a');
  std::string dollars;
  for (int i = 0; i < (1 << 19); ++i) dollars += "$$";
  for (const std::string& p : {template_string, interpolated_string, dynamic_key, std::string(name_chars),
                               std::string(name_edges), std::string(path_piece)}) {
    auto re = EcmaRegex::compile(p);
    ASSERT_TRUE(re.has_value()) << p;
    (void)re->search(big);
    (void)re->search(dollars);
  }
  // A long string with one expression at the end still matches.
  EXPECT_TRUE(search(interpolated_string, big + "${x}"));
  // Exponential backtracking hits the step bound and fails the pattern.
  EXPECT_FALSE(search("^(a+)+$", std::string(40, 'a') + "!"));
  EXPECT_FALSE(search("^(a|aa)+$", std::string(5000, 'a') + "!"));
}

// Answers are remembered per pattern: the same text searched again, under
// another pattern, or under a pattern compiled after an earlier one was
// dropped (in the memory it held, often) gets that pattern's own answer.
TEST(EcmaRegex, RepeatedSearchesKeepEachPatternsAnswer) {
  auto ends_a = EcmaRegex::compile("[a]$");
  auto ends_b = EcmaRegex::compile("[b]$");
  ASSERT_TRUE(ends_a && ends_b);
  for (int round = 0; round < 2; ++round) {
    EXPECT_TRUE(ends_a->search("ba"));
    EXPECT_FALSE(ends_b->search("ba"));
    EXPECT_FALSE(ends_a->search("ab"));
    EXPECT_TRUE(ends_b->search("ab"));
  }
  for (int round = 0; round < 8; ++round) {
    const bool a = round % 2 == 0;
    auto dropped_next = EcmaRegex::compile(a ? "[a]$" : "[b]$");
    ASSERT_TRUE(dropped_next);
    EXPECT_EQ(dropped_next->search("xa"), a) << round;
  }
}

// A lazy loop whose body can match nothing ends once an iteration makes no
// progress, as ECMA's empty check does, instead of running into the step
// bound on a three-character input.
TEST(EcmaRegex, LazyLoopsOverEmptyMatchesEnd) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"((?:a|(?<!\\s))?)*?\u00e9", "a \xC3\xA9"},
      {"^(?:a|(?<!\\s))*?b", "aab"},
      {"^(?:a|)+?b$", "aab"},
      {"^(?:(?:a|(?<! ))*?)*?b", "aab"},
  };
  for (const auto& [pattern, text] : cases) EXPECT_TRUE(search(pattern, text)) << pattern;
  EXPECT_FALSE(search("^(?:a|(?<!\\s))*?b", std::string(1000, 'a') + " b"));
}

}  // namespace
}  // namespace platform::json_schema::detail
