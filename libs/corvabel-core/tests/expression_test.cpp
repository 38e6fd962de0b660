/*
 * Follows a template such as "a ${op.k[2]}" through the steps the expression code offers. scan
 * splits the text into literals and expressions, evaluate looks one expression up in a map of
 * roots and applies its cast, and the resolve functions put the results back into strings, values
 * and operation fields. The static checks and the rename functions work on the same syntax without
 * needing every root's value: roots listed as deferred are left for later. Most tests are tables
 * of texts with an exact value or an exact "CODE: message", and the last one checks general rules
 * over random templates.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "corvabel/core/wexl/expression.hpp"
#include "test_values.hpp"

using namespace corvabel::core::wexl;
using namespace corvabel::core::wexl::expression;
using namespace corvabel::core::wexl::value::test;
using value::Value;

namespace {

// "CODE: message" of a failure, or "" on success.
template <class T>
std::string failure(const std::expected<T, Diagnostic>& result) {
  return result ? std::string() : result.error().code + ": " + result.error().message;
}

// Records a failure without ending the test and returns a default Value, so a table goes on with
// its next row.
Value resolve_text(const std::string& text, const Roots& roots, const RootSet* deferred = nullptr) {
  auto resolved = resolve_string_with_roots(text, roots, deferred);
  EXPECT_TRUE(resolved.has_value()) << text << " " << failure(resolved);
  return resolved ? *resolved : Value();
}

// A copy: callers pass the tokens of a temporary scan.
Expression only_expression(const std::vector<Token>& tokens) {
  if (tokens.size() != 1 || !std::holds_alternative<Expression>(tokens[0])) {
    // ASSERT macros return without a value and so work only in void functions; this one adds a
    // failure and returns an empty expression instead.
    ADD_FAILURE() << "not one expression";
    return {};
  }
  return std::get<Expression>(tokens[0]);
}

}  // namespace

TEST(ExpressionScan, SyntaxFailures) {
  // White space is refused before a root, after it, and between a cast's target and its closing
  // parenthesis. Targets need single quotes and small letters. An index must consist of digits up
  // to its "]", so "[-1]" and "[1a]" fail with the same message as "[]".
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"${a", "Unclosed expression"},
      {"x ${a.b", "Unclosed expression"},
      {"${}", "An expression must begin with a reference root"},
      {"${ a}", "An expression must begin with a reference root"},
      {"${1a}", "An expression must begin with a reference root"},
      {"${cast(, 'string')}", "An expression must begin with a reference root"},
      {"${a }", "Unsupported expression syntax"},
      {"${a-b}", "Unsupported expression syntax"},
      {"${a(b)}", "Unsupported expression syntax"},
      {"${a${b}}", "Unsupported expression syntax"},
      {"${a.b]}", "Unsupported expression syntax"},
      {"${a.}", "A map selector requires a key"},
      {"${a..b}", "A map selector requires a key"},
      {"${a[]}", "A list selector requires a nonnegative integer index"},
      {"${a[-1]}", "A list selector requires a nonnegative integer index"},
      {"${a[1}", "A list selector requires a nonnegative integer index"},
      {"${a[1a]}", "A list selector requires a nonnegative integer index"},
      {"${cast(a)}", "A cast requires a path and a quoted target"},
      {"${cast(a, 'string' )}", "Unsupported or malformed cast target"},
      {"${cast(a, \"string\")}", "Unsupported or malformed cast target"},
      {"${cast(a, 'String')}", "Unsupported or malformed cast target"},
      {"${cast(a b, 'float')}", "Unsupported or malformed cast target"},  // the target is judged before the path
  };
  for (const auto& c : cases) {
    auto tokens = scan(c.text);
    // The error is read next, which is allowed only if the scan did fail.
    ASSERT_FALSE(tokens.has_value()) << c.text;
    EXPECT_EQ(tokens.error().code, "WEXL_SYNTAX") << c.text;
    EXPECT_EQ(tokens.error().message, c.message) << c.text;
  }
}

TEST(ExpressionScan, TokensSelectorsAndSpans) {
  // Gives five tokens: "a$b ", x, "{y}", the cast and "$". The doubled "$" is an escape for one,
  // braces without a "$" are plain text, and a lone "$" at the end stands for itself.
  auto tokens = scan("a$$b ${x}{y}${cast(o.k[2], 'integer')}$");
  ASSERT_TRUE(tokens.has_value());
  ASSERT_EQ(tokens->size(), 5u);
  EXPECT_EQ(std::get<Literal>((*tokens)[0]).text, "a$b ");
  // Spans are half-open byte offsets into the text as written, not into the unescaped literals:
  // "a$$b ${" takes seven bytes, so x lies at 7 to 8.
  EXPECT_EQ(std::get<Expression>((*tokens)[1]).root_span, (RootSpan{7, 8}));
  EXPECT_EQ(std::get<Literal>((*tokens)[2]).text, "{y}");
  const Expression& cast = std::get<Expression>((*tokens)[3]);
  EXPECT_EQ(cast.root, "o");
  // For a cast the span covers the root inside the parentheses, here the "o" at byte 19, so a
  // rename can replace just that part.
  EXPECT_EQ(cast.root_span, (RootSpan{19, 20}));
  EXPECT_EQ(cast.cast, CastTarget::integer);
  EXPECT_EQ(cast.selectors, (std::vector<Selector>{KeySelector{"k"}, IndexSelector{2}}));
  EXPECT_EQ(std::get<Literal>((*tokens)[4]).text, "$");

  EXPECT_TRUE(scan("")->empty());
  // Adjacent expressions have no empty literal between them.
  EXPECT_EQ(scan("${a}${b}")->size(), 2u);
  // A key may hold a space, though the space after a root in "${a }" is refused.
  EXPECT_EQ(only_expression(*scan("${a.b c}")).selectors, (std::vector<Selector>{KeySelector{"b c"}}));
  // Leading zeros in an index are accepted and ignored.
  EXPECT_EQ(only_expression(*scan("${a[007]}")).selectors, (std::vector<Selector>{IndexSelector{7}}));
  // This index is 2^64, one more than an unsigned 64-bit integer holds. It is valid syntax and is
  // kept as an index without a number; evaluating it later reports the element as unavailable.
  EXPECT_EQ(only_expression(*scan("${a[18446744073709551616]}")).selectors,
            (std::vector<Selector>{IndexSelector{std::nullopt}}));
  // The last comma separates path from target, so the earlier one belongs to the key "b, c".
  const Expression& split = only_expression(*scan("${cast(a.b, c, 'string')}"));
  EXPECT_EQ(split.selectors, (std::vector<Selector>{KeySelector{"b, c"}}));
  EXPECT_EQ(only_expression(*scan("${cast(a,'string')}")).cast, CastTarget::string);
  EXPECT_EQ(only_expression(*scan("${cast(a, \t 'boolean')}")).cast, CastTarget::boolean);
  // Without a parenthesis after it, "cast" is an ordinary root name.
  EXPECT_EQ(only_expression(*scan("${cast}")).root, "cast");
  EXPECT_FALSE(only_expression(*scan("${cast}")).cast.has_value());
}

TEST(ExpressionEvaluate, CastsAndReferences) {
  // The roots sit at the edges of the conversions: "big" is 2^63, one above the largest 64-bit
  // integer, while "low" is -2^63, exactly the smallest. "dhuge" is a number too large for a
  // double.
  const Roots roots = {
      {"i", I(-42)},
      {"f", F(1.5)},
      {"whole", F(25.0)},
      {"big", F(9223372036854775808.0)},
      {"low", F(-9223372036854775808.0)},
      {"inf", F(INFINITY)},
      {"d", D("1.50")},
      {"dw", D("1.5e1")},
      {"dbad", D("abc")},
      {"dhuge", D("1e400")},
      {"s007", S("007")},
      {"sneg0", S("-0")},
      {"s1e3", S("1e3")},
      {"s20", S("12345678901234567890")},
      {"strue", S("TRUE")},
      {"sfalse", S("false")},
      {"b", B(true)},
      {"n", N()},
      {"bin", Bin({1})},
      {"list", L({I(1), S("b")})},
      {"map", M({{"k", L({I(7)})}})},
      {"nmap", NM({{"k", I(8)}})},
      {"sset", SS({"a"})},
  };
  // The scan result is used unchecked, so each text passed here must have valid syntax.
  const auto eval = [&](const std::string& text) { return evaluate(only_expression(*scan(text)), roots); };
  const std::string mismatch = "WEXL_TYPE_MISMATCH: The referenced value cannot be converted to the requested type";
  // The fixed text, then the reference and why it is not there.
  const auto unavailable = [](const std::string& detail) {
    return "WEXL_UNRESOLVED_TEMPLATE: Expression reference is unavailable: " + detail;
  };
  // An empty "fails" means success; otherwise the value column is not looked at. An unavailable
  // reference is reported with the part that was still found: for map.k[1] the message says that
  // map.k has 1 element.
  const struct {
    // Casts to integer accept a float or decimal with a whole value, so 25.0 gives 25 and 1.5e1
    // gives 15, but 1.5 fails. A string must be written as an integer: "-0" gives 0, while "007"
    // and "1e3" are refused.
    const char* text;
    // Casts to number prefer an integer and fall back to a float: 1.5e1 gives the integer 15, 1.50
    // the float 1.5, and a string of twenty digits too large for 64 bits becomes a float. Casting
    // a decimal to string keeps its digits, so "1.50" does not become "1.5".
    Value value;
    std::string fails;
  } cases[] = {
      {"${map.k[0]}", I(7), ""},
      {"${nmap.k}", I(8), ""},
      {"${list}", L({I(1), S("b")}), ""},
      {"${missing}", {}, unavailable("${missing}: no input, variable or operation result is named missing")},
      {"${map.x}", {}, unavailable("${map.x}: map has no key x")},
      {"${map.k[1]}", {}, unavailable("${map.k[1]}: map.k has 1 element")},
      {"${map.k.x}", {}, unavailable("${map.k.x}: map.k is not a map")},
      {"${list[0].x}", {}, unavailable("${list[0].x}: list[0] is not a map")},
      {"${map[0]}", {}, unavailable("${map[0]}: map is not a list")},
      {"${sset[0]}", {}, unavailable("${sset[0]}: sset is not a list")},
      {"${list[18446744073709551616]}", {}, unavailable("${list[…]}: list has 2 elements")},
      {"${cast(i, 'string')}", S("-42"), ""},
      {"${cast(f, 'string')}", S("1.5"), ""},
      {"${cast(whole, 'string')}", S("25"), ""},
      {"${cast(d, 'string')}", S("1.50"), ""},
      {"${cast(dbad, 'string')}", {}, mismatch},
      {"${cast(b, 'string')}", S("true"), ""},
      {"${cast(inf, 'string')}", {}, mismatch},
      {"${cast(n, 'string')}", {}, mismatch},
      {"${cast(bin, 'string')}", {}, mismatch},
      {"${cast(whole, 'integer')}", I(25), ""},
      {"${cast(f, 'integer')}", {}, mismatch},
      {"${cast(big, 'integer')}", {}, mismatch},
      {"${cast(low, 'integer')}", I(INT64_MIN), ""},
      {"${cast(inf, 'integer')}", {}, mismatch},
      {"${cast(dw, 'integer')}", I(15), ""},
      {"${cast(d, 'integer')}", {}, mismatch},
      {"${cast(s007, 'integer')}", {}, mismatch},
      {"${cast(sneg0, 'integer')}", I(0), ""},
      {"${cast(s1e3, 'integer')}", {}, mismatch},
      {"${cast(b, 'integer')}", {}, mismatch},
      {"${cast(i, 'number')}", I(-42), ""},
      {"${cast(d, 'number')}", F(1.5), ""},
      {"${cast(dw, 'number')}", I(15), ""},
      {"${cast(dhuge, 'number')}", {}, mismatch},
      {"${cast(dbad, 'number')}", {}, mismatch},
      {"${cast(s1e3, 'number')}", F(1000.0), ""},
      {"${cast(s20, 'number')}", F(12345678901234567890.0), ""},
      {"${cast(s007, 'number')}", {}, mismatch},
      {"${cast(inf, 'number')}", {}, mismatch},
      {"${cast(b, 'number')}", {}, mismatch},
      {"${cast(strue, 'boolean')}", {}, mismatch},
      {"${cast(sfalse, 'boolean')}", B(false), ""},
      {"${cast(b, 'boolean')}", B(true), ""},
      {"${cast(i, 'boolean')}", {}, mismatch},
      {"${cast(list, 'string')}", {}, mismatch},
  };
  for (const auto& c : cases) {
    auto result = eval(c.text);
    EXPECT_EQ(failure(result), c.fails) << c.text;
    // Reads the result only after a success that was also expected; the line above has already
    // reported a mismatch.
    if (result && c.fails.empty()) {
      EXPECT_EQ(*result, c.value) << c.text;
    }
  }
  // A reference of a megabyte is named cut, as every refusal cuts what it
  // quotes: the first 200 characters and "…".
  const std::string root(1 << 20, 'r');
  const std::string cut = root.substr(0, 200) + "…";
  EXPECT_EQ(failure(eval("${" + root + "}")),
            unavailable("${" + cut + "}: no input, variable or operation result is named " + cut));
  // The reference and the key are cut separately. "map." takes 4 of the reference's 200
  // characters, leaving 196 of the key, while the key named at the end gets its own 200.
  EXPECT_EQ(failure(eval("${map." + root + "}")),
            unavailable("${" + ("map." + root).substr(0, 200) + "…}: map has no key " + cut));
}

TEST(ExpressionResolve, StringsRenderValues) {
  // The values are picked for how they turn into text: a float beyond 20 digits, negative zero, a
  // very small float, a decimal with surplus zeros, nested binary data, and two numbers that
  // cannot be rendered.
  const Roots roots = {{"a", I(1)},
                       {"b", S("x")},
                       {"name", S("N")},
                       {"count", I(5)},
                       {"items", L({I(1), S("b")})},
                       {"bin", Bin({0xde, 0xad, 0xbe})},
                       {"f", F(1e21)},
                       {"nz", F(-0.0)},
                       {"tiny", F(1e-7)},
                       {"d", D("+007.50E+03")},
                       {"m", M({{"k", Bin({1})}, {"a", SS({"s"})}})},
                       {"inf", F(INFINITY)},
                       {"bad", D("1.2.3")}};
  // A text that is exactly one expression keeps the value's type, so "${count}" gives the integer
  // 5, while "n=${count}" gives a string. Inside longer text, lists and maps are written as JSON
  // with sorted keys, and binary data as base64: the bytes de ad be become "3q2+".
  const struct {
    // Escapes are read from the left: "$$${name}" is an escaped "$" followed by an expression,
    // giving "$N", whereas "$${name}" gives the plain text "${name}". Floats are written without
    // an exponent. A decimal loses its plus sign and leading zeros but keeps its trailing ones, so
    // "+007.50E+03" gives "7.50e+03".
    const char* text;
    Value value;
  } cases[] = {
      {"", S("")},
      {"$", S("$")},
      {"a$b", S("a$b")},
      {"$}", S("$}")},
      {"a$$b", S("a$b")},
      {"$${name}", S("${name}")},
      {"$$${name}", S("$N")},
      {"${a}${b}", S("1x")},
      {"n=${count}", S("n=5")},
      {"${items}", L({I(1), S("b")})},
      {"${count}", I(5)},
      {"[${items}]", S("[[1,\"b\"]]")},
      {"b=${bin}", S("b=3q2+")},
      {"${f}|${nz}|${tiny}", S("1000000000000000000000|-0|0.0000001")},
      {"v=${d}", S("v=7.50e+03")},
      {"m=${m}", S("m={\"a\":[\"s\"],\"k\":\"AQ==\"}")},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_text(c.text, roots), c.value) << c.text;
  // The "x" in front matters in these cases: it makes the value part of a longer text, so it has
  // to be rendered.
  EXPECT_EQ(failure(resolve_string_with_roots("x${inf}", roots)), "WEXL_TYPE_MISMATCH: Numbers must be finite");
  EXPECT_EQ(failure(resolve_string_with_roots("x${bad}", roots)), "WEXL_TYPED_VALUE: Invalid decimal number");
  EXPECT_EQ(failure(resolve_string_with_roots("x${missing}", roots)),
            "WEXL_UNRESOLVED_TEMPLATE: Expression reference is unavailable: ${missing}: no input, variable or operation "
            "result is named missing");
}

TEST(ExpressionResolve, DeferredRootsLeaveTheTextAsWritten) {
  const Roots roots = {{"v", I(1)}};
  const RootSet deferred = {"op"};
  // One deferred root keeps the whole string back, including "${v}", which could be resolved, and
  // the "$$". Unescaping now would change the meaning when the text is resolved later.
  EXPECT_EQ(resolve_text("${op.id}-${v}$$", roots, &deferred), S("${op.id}-${v}$$"));
  // Deferring does not hide a mistake: the other roots in the string are still looked up, so the
  // unknown w fails at once.
  EXPECT_EQ(failure(resolve_string_with_roots("${op.id}-${w}", roots, &deferred)),
            "WEXL_UNRESOLVED_TEMPLATE: Expression reference is unavailable: ${w}: no input, variable or operation result "
            "is named w");
  // The deferred set has no effect on a string that uses none of its roots.
  EXPECT_EQ(resolve_text("${v}", roots, &deferred), I(1));
}

TEST(ExpressionResolve, ValuesByShape) {
  const Roots roots = {{"k", S("a")}, {"n", I(5)}, {"v", S("V")}};
  // The shape says how map keys are treated. The input is passed by reference and the result is a
  // new value.
  const auto resolved = [&](const Value& input, Shape shape) {
    return resolve_value_with_roots(input, roots, shape, nullptr);
  };
  // "${k}" resolves to "a", which is already a key. Keeping either entry would lose the other, so
  // the map is refused.
  EXPECT_EQ(failure(resolved(M({{"${k}", I(1)}, {"a", I(2)}}), Shape::plain)),
            "WEXL_SCHEMA: Two map keys resolve to the same key");
  // A key that is one expression keeps the value's type, and an integer is no key. In "k${n}"
  // below the same root is rendered into text, giving "k5".
  EXPECT_EQ(failure(resolved(M({{"${n}", I(1)}}), Shape::plain)),
            "WEXL_TYPE_MISMATCH: A map key must resolve to a string");
  EXPECT_EQ(*resolved(M({{"k${n}", S("${v}")}}), Shape::plain), M({{"k5", S("V")}}));
  // In a record, an entry whose key starts with "x-" is passed over, so its unknown root does no
  // harm.
  EXPECT_EQ(*resolved(M({{"x-note", S("${missing}")}, {"${k}", S("${v}")}}), Shape::record),
            M({{"x-note", S("${missing}")}, {"a", S("V")}}));
  // With literal keys only the values are resolved; "#${k}" stays as it is.
  EXPECT_EQ(*resolved(M({{":v", S("${v}")}, {"#${k}", S("x")}}), Shape::literal_keys),
            M({{":v", S("V")}, {"#${k}", S("x")}}));
  // Native maps are data, not templates: neither their keys nor the strings in them are resolved.
  EXPECT_EQ(*resolved(NM({{"${k}", S("${v}")}}), Shape::plain), NM({{"${k}", S("${v}")}}));
  EXPECT_EQ(failure(resolved(F(NAN), Shape::plain)), "WEXL_TYPE_MISMATCH: WEXL numbers must be finite");
  // A record's key picks the shape of its value: "expressionAttributeNames" keeps its keys.
  EXPECT_EQ(*resolved(L({M({{"expressionAttributeNames", M({{"#${k}", S("${v}")}})}})}), Shape::record_list),
            L({M({{"expressionAttributeNames", M({{"#${k}", S("V")}})}})}));
  // The input is never changed.
  const Value input = M({{"${k}", S("${v}")}});
  (void)resolved(input, Shape::plain);
  EXPECT_EQ(input, M({{"${k}", S("${v}")}}));
}

TEST(ExpressionResolve, FieldsSkipStructuralOnesAndNameTheFailingField) {
  const Roots roots = {{"v", S("V")}};
  // The unknown root shows which fields are copied without being resolved: any attempt to evaluate
  // one of them would fail the call.
  const value::Map fields = {{"name", S("${missing}")},    {"dependsOn", S("${missing}")}, {"enabled", S("${missing}")},
                             {"onError", S("${missing}")}, {"timeoutMs", S("${missing}")}, {"x-doc", S("${missing}")},
                             {"description", S("${v}")},   {"tags", L({S("${v}")})}};
  auto resolved = resolve_fields(fields, roots);
  ASSERT_TRUE(resolved.has_value()) << failure(resolved);
  EXPECT_EQ(resolved->at("name"), S("${missing}"));
  EXPECT_EQ(resolved->at("x-doc"), S("${missing}"));
  EXPECT_EQ(resolved->at("description"), S("V"));
  EXPECT_EQ(resolved->at("tags"), L({S("V")}));
  auto failed = resolve_fields({{"limit", S("${missing}")}}, roots);
  ASSERT_FALSE(failed.has_value());
  // The diagnostic names the field at fault, which the string and value functions cannot know.
  EXPECT_EQ(failed.error().field, "limit");
}

TEST(ExpressionStatic, RootsAndStaticChecks) {
  // Roots are gathered from keys as well as values, and without their selectors: "${b.c}" adds
  // "b".
  EXPECT_EQ(*expression_roots(M({{"${a}", L({S("${b.c}${d}")})}})), (RootSet{"a", "b", "d"}));
  // Matches resolving, which leaves a native map untouched: its strings are not templates and add
  // no roots.
  EXPECT_TRUE(expression_roots(NM({{"k", S("${a}")}}))->empty());
  // These fields are not resolved either, so their text must not add a dependency on a root.
  for (const char* field : {"dependsOn", "name", "x-note"}) {
    EXPECT_TRUE(field_expression_roots(field, S("${a}"))->empty()) << field;
  }
  // The field's name picks the shape: "guard" is a record, so its extension entry is passed over,
  // and the keys of "expressionAttributeNames" are literal.
  EXPECT_TRUE(field_expression_roots("guard", M({{"x-k", S("${a}")}}))->empty());
  EXPECT_TRUE(field_expression_roots("expressionAttributeNames", M({{"#${a}", S("n")}}))->empty());
  EXPECT_EQ(*field_expression_roots("guard", M({{"${k}", S("${a}")}})), (RootSet{"a", "k"}));
  // Broken syntax is returned as an error and not taken for a field without roots.
  EXPECT_EQ(failure(field_expression_roots("item", S("${a"))), "WEXL_SYNTAX: Unclosed expression");

  const Roots roots = {{"v", S("abc")}};
  const RootSet deferred = {"op"};
  // The value of op is not known yet, so nothing about it can be checked and the string passes.
  EXPECT_TRUE(validate_static_expressions(S("${op.x}"), roots, &deferred).has_value());
  EXPECT_EQ(failure(validate_static_expressions(S("${op.x}${missing}"), roots, &deferred)),
            "WEXL_UNRESOLVED_TEMPLATE: Expression reference is unavailable: ${missing}: no input, variable or operation "
            "result is named missing");
  // v is known to be "abc", so the failing cast can be reported before op has a value.
  EXPECT_EQ(failure(validate_static_expressions(S("${cast(v, 'integer')}"), roots, &deferred)),
            "WEXL_TYPE_MISMATCH: The referenced value cannot be converted to the requested type");
}

TEST(ExpressionStatic, MapKeys) {
  const Roots roots = {{"n", I(1)}};
  const RootSet deferred = {"op"};
  // "a$$" unescapes to "a$", and the second key's lone "$" stands for itself, so both become "a$".
  EXPECT_EQ(failure(validate_static_map_keys(M({{"a$$", I(1)}, {"a$", I(2)}}), roots, &deferred, Shape::plain)),
            "WEXL_SCHEMA: Two map keys resolve to the same key");
  // A key with a deferred root has no known text yet, so it cannot be compared with the others and
  // is accepted.
  EXPECT_TRUE(validate_static_map_keys(M({{"${op.k}", I(1)}, {"x", I(2)}}), roots, &deferred, Shape::plain));
  // Literal keys are compared as written, and "a$$" and "a$" differ.
  EXPECT_TRUE(validate_static_map_keys(M({{"a$$", I(1)}, {"a$", I(2)}}), roots, &deferred, Shape::literal_keys));
  EXPECT_EQ(failure(validate_static_map_keys(M({{"${n}", I(1)}}), roots, &deferred, Shape::plain)),
            "WEXL_TYPE_MISMATCH: A map key must resolve to a string");
  // An extension key counts as seen; a nested record key picks the shape of its value.
  EXPECT_EQ(failure(validate_static_map_keys(
                L({M({{"x-a", I(1)}, {"x-${op}", I(2)}, {"guard", M({{"a", I(1)}, {"a$$", I(2)}, {"a$", I(3)}})}})}),
                roots, &deferred, Shape::record_list)),
            "WEXL_SCHEMA: Two map keys resolve to the same key");
  // A key written without "$" still gives its value its own shape: a record
  // passes over its extension keys, unresolvable or not.
  EXPECT_TRUE(validate_static_map_keys(L({M({{"guard", M({{"x-${missing}", I(1)}})}})}), roots, &deferred,
                                       Shape::record_list));
  // The same inner map fails under "note", which does not make its value a record, so
  // "x-${missing}" is an ordinary key and has to resolve.
  EXPECT_EQ(failure(validate_static_map_keys(L({M({{"note", M({{"x-${missing}", I(1)}})}})}), roots, &deferred,
                                             Shape::record_list)),
            "WEXL_UNRESOLVED_TEMPLATE: Expression reference is unavailable: ${missing}: no input, variable or operation "
            "result is named missing");
}

TEST(ExpressionRename, StringsValuesAndFields) {
  // The whole root is compared, so op2 is left alone, and an escaped "$${op}" is text and stays.
  // Roots inside casts are renamed too.
  EXPECT_EQ(*rename_string("${op.a} ${op2.b} ${cast(op.c, 'string')} $${op}", "op", "next"),
            "${next.a} ${op2.b} ${cast(next.c, 'string')} $${op}");
  EXPECT_EQ(failure(rename_string("${op", "op", "x")), "WEXL_SYNTAX: Unclosed expression");

  // After the rename both keys would read "${next}". The call fails and must leave the value as it
  // was, since it works on the caller's object.
  Value clash = M({{"${op}", I(1)}, {"${next}", I(2)}});
  EXPECT_EQ(failure(rename_value(clash, "op", "next", Shape::plain)),
            "WEXL_SCHEMA: Renaming would create duplicate map keys");
  EXPECT_EQ(clash, M({{"${op}", I(1)}, {"${next}", I(2)}}));

  // "name" inside the nested sortKey is renamed, although a field called "name" at the top of an
  // operation is not.
  Value field = M({{"x-k", S("${op}")}, {"${op}", S("${op.a}")}, {"sortKey", M({{"name", S("${op}")}})}});
  ASSERT_TRUE(rename_field_root("guard", field, "op", "next"));
  EXPECT_EQ(field, M({{"x-k", S("${op}")}, {"${next}", S("${next.a}")}, {"sortKey", M({{"name", S("${next}")}})}}));

  // The key is literal and stays, but its value is still a template and is renamed.
  Value names = M({{"#${op}", S("${op}")}});
  ASSERT_TRUE(rename_field_root("expressionAttributeNames", names, "op", "next"));
  EXPECT_EQ(names, M({{"#${op}", S("${next}")}}));

  // A new root must start with a letter or underscore and go on with ASCII letters, digits or
  // underscores, or the rewritten template could not be scanned again.
  for (const char* bad : {"9x", "", "n\xc3\xa9", "a-b"}) {
    Value v = S("${op}");
    EXPECT_EQ(failure(rename_field_root("item", v, "op", bad)),
              "WEXL_SYNTAX: An expression root must be an ASCII identifier")
        << bad;
    EXPECT_EQ(v, S("${op}"));
  }
  Value name = S("${op}");
  // "name" holds no expressions to rename, so the call succeeds without applying the identifier
  // rule to "9x".
  EXPECT_TRUE(rename_field_root("name", name, "op", "9x"));
  EXPECT_EQ(name, S("${op}"));

  // A failure deep inside leaves the whole field as it was.
  Value partly = L({S("${op}"), M({{"${op}", I(1)}, {"${next}", I(2)}})});
  // The first list element could be renamed, but the map after it clashes. The change has to be
  // all or nothing, so the first element keeps "${op}" as well.
  EXPECT_FALSE(rename_field_root("tags", partly, "op", "next"));
  EXPECT_EQ(partly, L({S("${op}"), M({{"${op}", I(1)}, {"${next}", I(2)}})}));
}

namespace {

// Nested `depth` levels of lists and maps around one template.
Value deep_value(int depth) {
  Value value = S("${op.a}");
  for (int i = 0; i < depth; ++i) {
    // The number after "${op}" makes each key a longer text, so it resolves to a string even where
    // op is a map.
    value = i % 2 ? L({value}) : M({{"${op}" + std::to_string(i), value}});
  }
  return value;
}

}  // namespace

TEST(ExpressionStatic, DeepValuesAreWalked) {
  // 128 levels, half of them maps and half lists, are taken through each function that walks
  // values.
  const Value deep = deep_value(128);
  const Roots roots = {{"op", M({{"a", S("A")}})}};
  EXPECT_EQ(*expression_roots(deep), RootSet{"op"});
  EXPECT_TRUE(resolve(deep, roots).has_value());
  EXPECT_TRUE(validate_static_map_keys(deep, roots, nullptr, Shape::plain).has_value());
  // Renaming changes its argument, so it works on a copy.
  Value renamed = deep;
  ASSERT_TRUE(rename_value(renamed, "op", "next", Shape::plain));
  EXPECT_EQ(*expression_roots(renamed), RootSet{"next"});
}

namespace {

// Random template texts over the characters the scanner treats specially.
std::string random_template(std::mt19937& random) {
  // The list mixes single characters, broken starts such as "${op" and complete expressions, so
  // that the joined texts include both refused and accepted ones.
  static const std::vector<std::string> pieces = {"$",        "${",  "}",        "$$",         "op",
                                                  "a",        "_x",  "1",        ".",          "[",
                                                  "]",        "0",   " ",        ",",          "'",
                                                  "cast(",    ")",   "'string'", "'integer'",  "-",
                                                  "\xc3\xa9", "op2", "${op",     "${op.k[3]}", "${cast(op, 'number')}"};
  std::string text;
  // Joins 0 to 11 pieces; an empty text is a valid template too.
  for (int i = static_cast<int>(random() % 12); i > 0; --i) text += pieces[random() % pieces.size()];
  return text;
}

// The tokens with every root replaced by `root` and spans dropped.
std::vector<Token> with_root(std::vector<Token> tokens, const std::string& from, const std::string& to) {
  for (Token& token : tokens) {
    if (auto* expression = std::get_if<Expression>(&token)) {
      // A scanned root is not empty, so passing "" as `from` matches none and the call just clears
      // the spans.
      if (expression->root == from) expression->root = to;
      expression->root_span = {};
    }
  }
  return tokens;
}

}  // namespace

TEST(ExpressionProperties, ScanAndRenameOverRandomTemplates) {
  // The complete set of syntax messages. A new one in the scanner has to be added here and in the
  // table of syntax failures.
  const std::set<std::string> messages = {"Unclosed expression",
                                          "An expression must begin with a reference root",
                                          "A map selector requires a key",
                                          "A list selector requires a nonnegative integer index",
                                          "A cast requires a path and a quoted target",
                                          "Unsupported or malformed cast target",
                                          "Unsupported expression syntax"};
  std::mt19937 random(8110);
  int scanned = 0;
  for (int round = 0; round < 20000; ++round) {
    const std::string text = random_template(random);
    auto tokens = scan(text);
    if (!tokens) {
      EXPECT_EQ(tokens.error().code, "WEXL_SYNTAX");
      EXPECT_TRUE(messages.contains(tokens.error().message)) << tokens.error().message;
      // A refused text has no tokens, and the rename checks below apply only to texts that scan.
      continue;
    }
    ++scanned;
    for (const Token& token : *tokens) {
      if (const auto* expression = std::get_if<Expression>(&token)) {
        // Cutting the span out of the text must give back the root, which holds only if offsets
        // count the bytes of the original text, escapes and the two-byte character included.
        EXPECT_EQ(text.substr(expression->root_span.start, expression->root_span.end - expression->root_span.start),
                  expression->root);
      }
    }
    // "zz" never occurs in the generated texts, so renaming back is exact.
    auto renamed = rename_string(text, "op", "zz");
    ASSERT_TRUE(renamed.has_value()) << text;
    EXPECT_EQ(*rename_string(*renamed, "zz", "op"), text);
    auto renamed_tokens = scan(*renamed);
    ASSERT_TRUE(renamed_tokens.has_value()) << *renamed;
    // Renaming may change nothing but the roots: literals, selectors and casts must match the
    // first scan.
    EXPECT_EQ(with_root(*renamed_tokens, "", ""), with_root(*tokens, "op", "zz")) << text;
  }
  // Guards against an empty success: if scan refused nearly every text, the checks above would
  // hardly run.
  EXPECT_GT(scanned, 1000);
}
