// Our validator against two independent ones: Python's jsonschema
// (Draft202012Validator with FormatChecker) and ajv (draft 2020-12 with
// ajv-formats, pinned in tests/node/package-lock.json), over hand-written
// schemas per keyword and thousands of instances derived from their
// examples; our patterns against ECMAScript's own RegExp; and the
// json-schema-check driver as a process.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <platform/json/number.hpp>
#include <platform/json/parser.hpp>
#include <platform/json/writer.hpp>
#include <platform/json_schema/validator.hpp>

#include "ecma_regex.hpp"
#include "values.hpp"

namespace platform::json_schema {
namespace {

namespace fs = std::filesystem;

// Both roots come from macros set by the build. Fixtures and the reference scripts are read from
// the source tree, while the driver binary, the node tools and the scratch directories sit under
// the binary tree.
const fs::path source_dir = fs::path(CORVABEL_SOURCE_DIR) / "platform" / "json-schema";
const fs::path binary_dir = fs::path(CORVABEL_BINARY_DIR) / "platform" / "json-schema";

// A file that cannot be opened reads as an empty string, so a missing file shows up later as a
// parse failure or an output mismatch rather than here.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A parse error is recorded as a non-fatal failure and a default-constructed Value is returned, so
// the calling test keeps running and has to check the shape of what it got. For repeated keys the
// last one wins, as in Python's json module and JavaScript's JSON.parse.
json::Value parse_json(std::string_view text) {
  json::ParseOptions options;
  options.duplicate_keys = json::ParseOptions::DuplicateKeys::last_wins;
  auto v = json::parse(text, options);
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().to_string());
  return v ? std::move(*v) : json::Value();
}

// Inside single quotes a POSIX shell treats nothing as special except the closing quote. An
// embedded quote therefore closes the string, adds an escaped quote and opens it again: it's
// becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Runs a shell command; its standard output, or absent when it fails.
std::optional<std::string> run_capture(const std::string& command) {
  // Only standard output goes through the pipe. Standard error stays that of the test process, so
  // messages from a failing tool still reach the test log.
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buf[65536];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  // The loop above drains the pipe to its end first, so the child is not cut off while writing.
  // The status is nonzero for a failing exit code, a signal or an error of pclose itself, and then
  // any partial output is dropped.
  const int status = ::pclose(pipe);
  if (status != 0) return std::nullopt;
  return out;
}

// A directory that lives as long as the object. The process id in its name keeps test processes
// running at the same time apart, and two objects alive in one process need different names.
class ScratchDir {
 public:
  explicit ScratchDir(std::string_view name) : path_(binary_dir / fmt::format("{}-{}", name, ::getpid())) {
    // Process ids are reused, so a directory left by an earlier run that was killed may already
    // exist under this name. It is emptied before use.
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~ScratchDir() {
    // The error_code overload reports failure without throwing a filesystem error, which would
    // terminate the program if it left a destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Instances derived from the hand-written ones by random edits, with values
// drawn from pools that sit on the edges the schemas care about.
class InstanceGenerator {
 public:
  // The fixed seed makes runs repeatable with the same build. The standard fixes the output of
  // mt19937 but not that of uniform_int_distribution, so another standard library may generate
  // different instances from the same seed.
  explicit InstanceGenerator(std::uint32_t seed) : rng_(seed) {
    for (const char* n : {"0",
                          "-0",
                          "1",
                          "1.0",
                          "1.5",
                          "-1",
                          "2",
                          "2.5",
                          "3",
                          "10",
                          "1e2",
                          "100",
                          "0.5",
                          "0.49",
                          "10.01",
                          "9223372036854775807",
                          "9223372036854775808",
                          "-9223372036854775808",
                          "-9223372036854775809",
                          "1000000",
                          "1000001"}) {
      // The literals are all valid JSON numbers, so the result is dereferenced unchecked; an entry
      // added to this list must be valid too. Some pairs differ only in spelling, such as 1 and
      // 1.0, and others, such as 9223372036854775807 and 9223372036854775808, differ in value but
      // share a double.
      numbers_.push_back(*json::Value::number(n));
    }
    // Besides plain words, the pool holds template-like text, characters outside ASCII, strings
    // with spaces at an end, and date-times on both sides of validity: 2024-02-29 exists,
    // 2023-02-29 does not.
    strings_ = {"",
                "a",
                "ab",
                "abc",
                "A1",
                "x-",
                "x-a",
                "pk",
                "S",
                "N",
                "X",
                "region",
                "name",
                "${a}",
                "${a.b[0]}",
                "${cast(a, 'integer')}",
                "$${a}",
                "a-${b}-$$",
                "k${a}",
                "x-${a}",
                "s3://b/k",
                "1.0",
                "1.",
                "\U0001F600",
                "\u00e9",
                " lead",
                "trail ",
                "dot.",
                "a/b",
                "collection",
                "COLLECTION",
                "\u3000x",
                "x\u0085",
                "corvabel-collection",
                "2024-01-02T03:04:05Z",
                "2024-01-02T03:04:05.123+01:30",
                "2024-02-29T00:00:00Z",
                "2023-02-29T00:00:00Z",
                "2024-01-02 03:04:05Z",
                "2024-01-02T03:04:05+0100",
                "2024-01-02t03:04:05z",
                "2024-13-02T03:04:05Z",
                "2024-01-02T24:04:05Z"};
    keys_ = {"a",    "b",        "ab",    "A1",     "e",   "c",     "one",     "any",      "not",  "all",
             "name", "type",     "units", "x-note", "x-",  "k${a}", "x-${a}",  "version",  "t",    "i",
             "s3",   "defaults", "ops",   "region", "yes", "no",    "created", "metadata", "tags", "extra"};
  }

  // Applies one to three edits to a copy, leaving the seed usable for further derivations. Each
  // edit works on the result of the one before, so a later edit can remove or replace what an
  // earlier one added.
  json::Value derive(const json::Value& seed) {
    json::Value v = seed;
    const int edits = 1 + pick(3);
    for (int i = 0; i < edits; ++i) edit(v);
    return v;
  }

  json::Value random_value(int depth) {
    // Cases 5 and 6 build containers and can be drawn only while depth is above zero. Each nested
    // call lowers depth by one, so recursion ends in scalars. Numbers own two cases and so come up
    // twice as often as strings.
    switch (pick(depth > 0 ? 7 : 5)) {
      case 0:
        return nullptr;
      case 1:
        return pick(2) == 0;
      case 2:
      case 3:
        return numbers_[pick(numbers_.size())];
      case 4:
        return strings_[pick(strings_.size())];
      case 5: {
        json::Array a;
        for (std::size_t n = pick(4); n > 0; --n) a.push_back(random_value(depth - 1));
        return a;
      }
      default: {
        json::Object o;
        // Between zero and three members are set, each with a key from the pool. C++ does not fix
        // which argument is evaluated first, so the order of the random draws here depends on the
        // compiler.
        for (std::size_t n = pick(4); n > 0; --n) o.set(keys_[pick(keys_.size())], random_value(depth - 1));
        return o;
      }
    }
  }

 private:
  // Returns an index from 0 to n - 1. n must be at least 1, because n - 1 would wrap around for
  // zero; callers check that a container is not empty before picking from it.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  // Lists the node itself and then everything below it, so the list is never empty. The pointers
  // lead into the live tree and may dangle once a container changes, which is why edit collects
  // anew on each call and makes one change.
  static void collect(json::Value& v, std::vector<json::Value*>& out) {
    out.push_back(&v);
    if (auto* a = v.if_array()) {
      for (auto& item : *a) collect(item, out);
    } else if (auto* o = v.if_object()) {
      for (auto& m : *o) collect(m.value, out);
    }
  }

  // Picks one node, with every node of the tree equally likely, and changes it in place.
  // Containers have their contents changed two times in three; otherwise, and always for scalars,
  // control reaches the last line, which replaces the node.
  void edit(json::Value& root) {
    std::vector<json::Value*> nodes;
    collect(root, nodes);
    json::Value& v = *nodes[pick(nodes.size())];
    if (auto* o = v.if_object(); o && pick(3) != 0) {
      if (!o->empty() && pick(2) == 0) {
        o->erase((*o)[pick(o->size())].key);
      } else {
        o->set(keys_[pick(keys_.size())], random_value(2));
      }
      return;
    }
    if (auto* a = v.if_array(); a && pick(3) != 0) {
      // For an array that is not empty, duplicating, erasing and appending each get a third of the
      // draws: one in three, then half of the remaining two thirds. An empty array can only be
      // appended to.
      if (!a->empty() && pick(3) == 0) {
        a->push_back(json::Value((*a)[pick(a->size())]));  // a duplicate for uniqueItems
      } else if (!a->empty() && pick(2) == 0) {
        a->erase(a->begin() + static_cast<std::ptrdiff_t>(pick(a->size())));
      } else {
        a->push_back(random_value(2));
      }
      return;
    }
    // When the picked node is the root, the whole instance is replaced, often by a value of
    // another type, which exercises the type checks at the top of a schema.
    v = random_value(2);
  }

  // All draws go through pick and advance this one engine, so adding, removing or reordering a
  // call changes every instance generated after it.
  std::mt19937 rng_;
  std::vector<json::Value> numbers_;
  std::vector<std::string> strings_;
  std::vector<std::string> keys_;
};

// Every number of `v`, canonical text and nearest double.
void collect_numbers(const json::Value& v, std::vector<std::pair<std::string, double>>& out) {
  if (v.is_number()) {
    // A number for which to_double gives nothing is recorded as 0, so it counts as sharing a
    // double with zero and with other such numbers.
    out.emplace_back(detail::canonical_number(v.number_text()), v.to_double().value_or(0));
  } else if (const auto* a = v.if_array()) {
    for (const auto& item : *a) collect_numbers(item, out);
  } else if (const auto* o = v.if_object()) {
    for (const auto& m : *o) collect_numbers(m.value, out);
  }
}

// True when a reader that goes through doubles cannot tell a number of the
// instance from a different number of the schema (2^63 and 2^63 - 1 are one
// double): its verdict on that instance says nothing about exactness.
// `fractions_only` looks only at instance numbers written with a fraction or
// an exponent (Python reads integers exactly).
bool conflated_by_doubles(const json::Value& instance, const json::Value& schema, bool fractions_only) {
  std::vector<std::pair<std::string, double>> ours;
  std::vector<std::pair<std::string, double>> theirs;
  // Numbers are taken from the whole schema, whichever keyword holds them. The answer is therefore
  // cautious: an instance can be set aside because of a schema number that never applies to it.
  collect_numbers(schema, theirs);
  if (fractions_only) {
    // The filter depends on how the number is written, which the collected pairs no longer show,
    // so the instance is walked here with an explicit stack. 1.0 and 1e2 are kept and 100 is
    // passed over.
    std::vector<const json::Value*> stack{&instance};
    while (!stack.empty()) {
      const json::Value* v = stack.back();
      stack.pop_back();
      if (v->is_number() && v->number_text().find_first_of(".eE") != std::string_view::npos) {
        ours.emplace_back(detail::canonical_number(v->number_text()), v->to_double().value_or(0));
      }
      if (const auto* a = v->if_array()) {
        for (const auto& item : *a) stack.push_back(&item);
      } else if (const auto* o = v->if_object()) {
        for (const auto& m : *o) stack.push_back(&m.value);
      }
    }
  } else {
    collect_numbers(instance, ours);
  }
  for (const auto& [text, d] : ours) {
    for (const auto& [other_text, other_d] : theirs) {
      // Both halves matter. 1.0 and 1 share a double and also their canonical text, so they are
      // truly equal and not conflated. 9223372036854775808 and 9223372036854775807 share a double
      // but differ in text, so they are.
      if (d == other_d && text != other_text) return true;
    }
  }
  return false;
}

using LocatedSet = std::multiset<std::pair<std::string, std::string>>;

// Python's jsonschema drops the location of a false subschema's error (it
// reports the parent's), so those findings are compared by verdict only.
LocatedSet without_false(LocatedSet s) {
  // Erasing returns the next iterator, which keeps the loop valid after a removal. The set is
  // taken by value, so the caller's copy stays complete for its failure message.
  for (auto it = s.begin(); it != s.end();) it = it->second == "false" ? s.erase(it) : std::next(it);
  return s;
}

// Patterns and strings where ECMAScript and ICU readings could part ways.
const std::vector<std::string> regex_patterns = {
    "^.$",
    "\\s",
    "\\S",
    "^\\s+$",
    "\\d",
    "^\\w+$",
    "\\W",
    "\\bx\\b",
    "\\Bx",
    "^a$",
    "a$",
    "^[^]$",
    "[]",
    "(?![\\s\\S])",
    "^(?!x-)",
    "(?!x-)^.",
    "[\\u0085\\u3000]",
    "^[\\u0009-\\u000d\\u0020\\u0085\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029]",
    "[/\\\\:*?\"<>|\\u0000-\\u001f\\u007f-\\u009f]",
    "^\\u{1F600}$",
    "^\\ud83d\\ude00$",
    "^[\\ud83d\\ude00]$",
    "^[a-]$",
    "^[\\d-]$",
    "[\\b]",
    "^\\cJ$",
    "^\\v$",
    "\\x41",
    "^[[]",
    "^[a&&b]+$",
    "^(?<q>['\"]).*\\k<q>$",
    "^(a)\\1$",
    "^\\$\\{[A-Za-z_][A-Za-z0-9_]*(?:\\.[^.\\[\\]}]+|\\[[0-9]+\\])*\\}(?![\\s\\S])",
    "^(?:[^$]|\\$\\$|\\$(?![$\\{]))*\\$\\{[a-z]+\\}(?:[^$]|\\$\\$|\\$(?![$\\{]))*(?![\\s\\S])",
    "^[cC][oO][lL]{2}",
    "x{2,3}",
    "^\\p{Lu}",
    "\\P{L}",
    "[^\\s\\d]",
    "^[\\S\\n]+$",
    "^.{3}$",
    "(a)?\\1b",
    "^\\1(a)$",
    "^(?:(a)|b)\\1$",
    "^(?<x_1>a)?\\k<x_1>b$",
    "a[]*b",
    "^a[]+b",
    "((?:a|(?<!\\s))?)*?\u00e9",
    "^(?:a|(?<!\\s))*?b",
    "^(?:a|)+?b$",
    // Literal text a match must hold, which searches test before the matcher runs.
    "^x-",
    "^s3:\\/\\/",
    "abc+de",
    "^ab*",
    "ab{2}c",
    "^a|bcd",
    "(a|b)c\\$\\{",
    "^arn:aws[a-z-]*:dynamodb:[^:]+$"};
// Every pattern is searched in every string, and results are matched by position. The list
// includes the four ECMAScript line terminators that a dot does not match, U+FEFF, which its \s
// matches, U+0085, which its \s does not, and U+0663, a digit outside the ASCII range of \d.
const std::vector<std::string> regex_strings = {"",
                                                "b",
                                                "ab",
                                                "aab",
                                                "a \u00e9",
                                                "a",
                                                "aa",
                                                "A",
                                                "\n",
                                                "\r",
                                                "\u2028",
                                                "\u2029",
                                                "\u0085",
                                                "\u000b",
                                                "\u000c",
                                                "\u3000",
                                                "\ufeff",
                                                "\u00a0",
                                                "\u1680",
                                                "\U0001F600",
                                                "\U0001F600x",
                                                "\u00e9",
                                                "\u00c9",
                                                "x",
                                                "x-",
                                                "x-a",
                                                "xa",
                                                " x ",
                                                "a\n",
                                                "\u0663",
                                                "abc",
                                                "[",
                                                "-",
                                                "\b",
                                                "\t",
                                                "xx",
                                                "xxx",
                                                "'a'",
                                                "\"a'",
                                                "${a}",
                                                "${a.b[0]}",
                                                "${a} ",
                                                "a$${b}",
                                                "a-${b}-$$",
                                                "$$",
                                                "collection",
                                                "Coll",
                                                "\u001f",
                                                "\u009f",
                                                "\u007f",
                                                "a/b",
                                                "a b",
                                                "\n\n",
                                                "A\nB",
                                                "\u00e9\u00e9\u00e9",
                                                "\U0001F600\U0001F600\U0001F600",
                                                "xabcccde",
                                                "xabde",
                                                "abbc",
                                                "xbcd",
                                                "s3://b",
                                                "bc${",
                                                "arn:aws-cn:dynamodb:r",
                                                "arn:aws:dynamodb:"};

class JsonSchemaDifferentialIntegration : public ::testing::Test {};

// All cases are generated first and written to one file, each reference tool runs once over that
// file, and only then are the verdicts compared. Starting a process per instance would be far
// slower. Results carry no names, so schemas, instances, patterns and strings must keep the same
// order on both sides.
TEST_F(JsonSchemaDifferentialIntegration, VerdictsAndFindingsMatchPythonAndAjv) {
  const json::Value fixtures = parse_json(read_file(source_dir / "tests" / "differential" / "schemas.json"));
  ASSERT_TRUE(fixtures.is_array());

  // Keeps what the comparison needs after the tools have run. The position of an entry and of its
  // instances is the index into the tools' output. date_time marks fixtures for which ajv is
  // allowed to be more lenient.
  struct Entry {
    std::string name;
    bool date_time = false;
    Validator validator;
    json::Value schema;
    json::Array instances;
  };
  std::vector<Entry> entries;
  InstanceGenerator gen(20260417);
  json::Array validations;
  for (const auto& f : fixtures.as_array()) {
    auto v = Validator::compile(f["schema"]);
    ASSERT_TRUE(v.has_value()) << f["name"].as_string() << ": " << v.error().message;
    Entry e{f["name"].as_string(), f["dateTime"].if_bool().value_or(false), std::move(*v), f["schema"], {}};
    const auto& seeds = f["instances"].as_array();
    e.instances = seeds;
    // Seeds are used in turn, so with three of them the first two get 67 derived instances and the
    // last gets 66. A fixture needs at least one seed, since the index is taken modulo their
    // number.
    for (int i = 0; i < 200; ++i) e.instances.push_back(gen.derive(seeds[static_cast<std::size_t>(i) % seeds.size()]));
    for (int i = 0; i < 20; ++i) e.instances.push_back(gen.random_value(3));
    // The instances are copied into the case file data because the entry keeps its own array for
    // the comparison. Both lists grow once per fixture, which keeps their indexes equal.
    validations.push_back(json::Object{{"schema", f["schema"]}, {"instances", json::Array(e.instances)}});
    entries.push_back(std::move(e));
  }
  json::Array patterns(regex_patterns.begin(), regex_patterns.end());
  json::Array strings(regex_strings.begin(), regex_strings.end());
  const json::Value cases(json::Object{{"validations", json::Value(std::move(validations))},
                                       {"regex", json::Object{{"patterns", json::Value(std::move(patterns))},
                                                              {"strings", json::Value(std::move(strings))}}}});

  ScratchDir scratch("differential");
  const fs::path case_file = scratch.path() / "cases.json";
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before the tools open it.
  std::ofstream(case_file, std::ios::binary) << json::write(cases);

  const auto python_out =
      run_capture(fmt::format("python3 {} {}", shell_quote((source_dir / "tests" / "python" / "check.py").string()),
                              shell_quote(case_file.string())));
  ASSERT_TRUE(python_out.has_value()) << "python3 with jsonschema failed";
  const auto node_out =
      run_capture(fmt::format("{} {} {}", shell_quote((source_dir / "tests" / "node" / "run.sh").string()),
                              shell_quote((binary_dir / "node-tools").string()), shell_quote(case_file.string())));
  ASSERT_TRUE(node_out.has_value()) << "node with ajv failed";
  const json::Value python = parse_json(*python_out);
  const json::Value node = parse_json(*node_out);

  int reported = 0;
  auto report = [&](const std::string& what) {
    // Only the first 25 mismatches are printed, because one wrong keyword can fail on hundreds of
    // instances. The test fails from the first one on.
    if (++reported <= 25) ADD_FAILURE() << what;
  };
  for (std::size_t s = 0; s < entries.size(); ++s) {
    const Entry& e = entries[s];
    for (std::size_t i = 0; i < e.instances.size(); ++i) {
      const json::Value& instance = e.instances[i];
      const auto findings = e.validator.validate(instance);
      const bool ours = findings.empty();
      const std::string where = fmt::format("{}: {}", e.name, json::write(instance));
      // The two entry points must give the same verdict. This needs no reference tool, so it runs
      // even for instances that are excused below.
      if (e.validator.is_valid(instance) != ours) report("is_valid and validate disagree on " + where);

      // Python reads fractions as doubles; its integers are exact.
      if (!conflated_by_doubles(instance, e.schema, true)) {
        const bool py = python["verdicts"][s][i].as_bool();
        if (py != ours) report(fmt::format("python says {} on {}", py, where));
        LocatedSet mine;
        LocatedSet theirs;
        // Findings are compared as pairs of instance location and keyword, without order but with
        // repeats counted. The keyword location is not part of this comparison.
        for (const auto& f : findings) mine.emplace(f.instance_location, f.keyword);
        for (const auto& f : python["findings"][s][i].as_array()) theirs.emplace(f[0].as_string(), f[1].as_string());
        if (without_false(mine) != without_false(theirs)) {
          std::string text;
          for (const auto& [l, k] : mine) text += fmt::format(" ({} {})", l, k);
          text += " | python:";
          for (const auto& [l, k] : theirs) text += fmt::format(" ({} {})", l, k);
          report(fmt::format("findings differ on {}:{}", where, text));
        }
      }
      // ajv reads every number as a double, and its date-time accepts what
      // RFC 3339 does not (a space for "T", offsets without a colon).
      const bool ajv = node["verdicts"][s][i].as_bool();
      // The date-time excuse works in one direction: ajv may accept what we reject, but its
      // rejecting what we accept is still reported. It covers any rejection in such a fixture,
      // whatever keyword caused it, so there the comparison with Python carries the weight.
      const bool ajv_excused = conflated_by_doubles(instance, e.schema, false) || (e.date_time && ajv && !ours);
      if (ajv != ours && !ajv_excused) report(fmt::format("ajv says {} on {}", ajv, where));
    }
  }

  for (std::size_t p = 0; p < regex_patterns.size(); ++p) {
    const json::Value& results = node["regex"][p];
    if (results.is_null()) continue;  // not an ECMAScript pattern in Unicode mode
    auto re = detail::EcmaRegex::compile(regex_patterns[p]);
    if (!re) {
      // The RegExp accepted this pattern, so a compile error on our side is itself a mismatch. The
      // loop then moves on, as there is nothing to search with.
      report(fmt::format("pattern {} does not compile: {}", regex_patterns[p], re.error()));
      continue;
    }
    for (std::size_t i = 0; i < regex_strings.size(); ++i) {
      if (re->search(regex_strings[i]) != results[i].as_bool()) {
        report(fmt::format("pattern {} on {}: RegExp says {}", regex_patterns[p],
                           json::write(json::Value(regex_strings[i])), results[i].as_bool()));
      }
    }
  }
}

// A status of -1 means the process did not exit normally, for example because a signal ended it,
// so it cannot be confused with a real exit code of 0 to 255.
struct ProcessResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Input, schema and both output streams pass through fixed file names in dir. A second call with
// the same directory overwrites them, so calls must not overlap, and the results are read back
// into strings before returning.
ProcessResult run_driver(const fs::path& dir, const std::string& schema, const std::string& input) {
  std::ofstream(dir / "schema.json", std::ios::binary) << schema;
  std::ofstream(dir / "input.jsonl", std::ios::binary) << input;
  const std::string command =
      fmt::format("{} {} < {} > {} 2> {}", shell_quote((binary_dir / "json-schema-check").string()),
                  shell_quote((dir / "schema.json").string()), shell_quote((dir / "input.jsonl").string()),
                  shell_quote((dir / "out.txt").string()), shell_quote((dir / "err.txt").string()));
  // On POSIX, system returns a wait status rather than the exit code, so it has to be unpacked
  // with the W macros.
  const int raw = std::system(command.c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_file(dir / "out.txt"), read_file(dir / "err.txt")};
}

TEST_F(JsonSchemaDifferentialIntegration, DriverPrintsOneLinePerInstance) {
  ScratchDir scratch("driver");
  // The input has four lines, one of them blank, and three results are expected, so the blank line
  // yields no output. The second instance breaks two rules: a space stands where T belongs, and id
  // is absent. The array fails only on type, since properties and required apply to objects alone.
  const auto ok =
      run_driver(scratch.path(),
                 R"({"$schema": "https://json-schema.org/draft/2020-12/schema",
                                 "$defs": {"when": {"type": "string", "format": "date-time"}},
                                 "type": "object", "properties": {"at": {"$ref": "#/$defs/when"}}, "required": ["id"]})",
                 "{\"id\": 1, \"at\": \"2024-01-02T03:04:05Z\"}\n\n{\"at\": \"2024-01-02 03:04:05Z\"}\n[]\n");
  EXPECT_EQ(ok.status, 0) << ok.err;
  // The exact text also fixes the order of findings and of their members. The keyword location
  // passes through $ref instead of naming the place under $defs, which shows that it follows the
  // evaluation path.
  EXPECT_EQ(
      ok.out,
      "{\"valid\":true,\"findings\":[]}\n"
      "{\"valid\":false,\"findings\":[{\"instanceLocation\":\"/at\",\"keywordLocation\":\"/properties/at/$ref/format\","
      "\"keyword\":\"format\"},{\"instanceLocation\":\"\",\"keywordLocation\":\"/"
      "required\",\"keyword\":\"required\"}]}\n"
      "{\"valid\":false,\"findings\":[{\"instanceLocation\":\"\",\"keywordLocation\":\"/"
      "type\",\"keyword\":\"type\"}]}\n");

  // An unsupported keyword refuses the whole schema with status 2, even when nested under a
  // property. Standard output stays empty although an instance was supplied, so a caller cannot
  // take the refusal for a verdict.
  const auto refused = run_driver(scratch.path(), R"({"properties": {"a": {"multipleOf": 2}}})", "1\n");
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("unsupported keyword \"multipleOf\" at /properties/a/multipleOf"), std::string::npos)
      << refused.err;
}

}  // namespace
}  // namespace platform::json_schema
