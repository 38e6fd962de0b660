#pragma once

// ECMA-262 regular expressions (with Unicode semantics, as JSON Schema reads
// "pattern") run on ICU. The two dialects differ in what ".", "\s", "\d",
// "\w", "\b", "$" and escapes such as "\v" or "\uXXXX" mean and in class
// syntax, so a pattern is first rewritten into an ICU pattern with the ECMA
// meaning spelled out, then compiled once.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform::json_schema::detail {

// The ICU pattern that means what `ecma` means; an error text when `ecma` is
// not a pattern this translation reads.
[[nodiscard]] std::expected<std::string, std::string> ecma_to_icu(std::string_view ecma);

// ASCII text that every match must contain, read off a pattern's top level
// (outside groups, classes and quantified atoms): searches whose input lacks
// it fail without running the matcher. Empty fields say nothing.
struct LiteralHints {
  std::string prefix;              // the input starts with it ("^" then literal characters)
  std::string required;            // the input contains it
  bool prefix_is_pattern = false;  // the pattern is "^" and `prefix`, nothing else
};
[[nodiscard]] LiteralHints literal_hints(std::string_view ecma);

class EcmaRegex {
 public:
  [[nodiscard]] static std::expected<EcmaRegex, std::string> compile(std::string_view ecma);

  // True when the pattern matches anywhere in `utf8` (a search, not a whole
  // match). A match that runs past the step bound, or fails inside ICU,
  // counts as no match, so that a hostile pattern or input cannot hang a check.
  [[nodiscard]] bool search(std::string_view utf8) const;

 private:
  // The search itself, on ICU; none when no matcher could be made.
  [[nodiscard]] std::optional<bool> run(std::string_view utf8) const;
  struct Compiled;  // the ICU pattern; kept out of this header
  explicit EcmaRegex(std::shared_ptr<const Compiled> p) noexcept : compiled_(std::move(p)) {}
  std::shared_ptr<const Compiled> compiled_;
};

}  // namespace platform::json_schema::detail
