#pragma once
// Older request files ("{name}.toml" beside a "collection.toml") turned into
// request documents with the same meaning: the same calls, the same values,
// templates that yield the same text. What cannot be carried over with the
// same meaning is refused, never approximated.
//
// Everything here is a pure function of its arguments.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <platform/toml/value.hpp>

namespace corvabel::wexl::collections::legacy {

// The one key under which the older writer keeps a number (as its exact
// text) in a one-entry table, so that no digit is lost to a float. Ordinary
// attribute names do not begin with "$".
inline constexpr std::string_view kNumberKey = "$__number";

// Values are walked at most this deep; deeper ones are refused.
inline constexpr std::size_t kMaxDepth = 128;

// "{source path}: {location}: {text}", the path shown lossily.
[[nodiscard]] std::string error(const std::filesystem::path& source, std::string_view location, std::string_view text);

// Not empty, an ASCII letter or "_" first, then ASCII letters, digits, "_".
[[nodiscard]] bool is_identifier(std::string_view text) noexcept;

// The root by which older templates name an operation's result: the name in
// lower case, each space an "_".
[[nodiscard]] std::string legacy_result_root(std::string_view name);

// When `value` is a one-entry table under kNumberKey holding a number's
// text: that text.
[[nodiscard]] const std::string* held_number(const platform::toml::Value& value) noexcept;

struct OperationRoot {
  std::string document_root;
  std::string type;  // "query", "update", "delete" or "put"
};

// One step of an older reference path.
using Selector = std::variant<std::string, std::uint64_t>;

enum class ReferenceClass { scalar, structured };

// The class of a reference into a query's consumed capacity (selectors from
// the root on); every such reference is refused with one of two texts.
[[nodiscard]] std::expected<ReferenceClass, std::string> rewrite_capacity(const std::vector<Selector>& selectors);

class Converter {
 public:
  Converter(std::filesystem::path source, const platform::toml::Table* variables,
            std::map<std::string, OperationRoot, std::less<>> roots);

  // With `literal`, every "$" of every string doubled (keys kept); without,
  // every older template rewritten. A number held under kNumberKey becomes
  // that number either way.
  [[nodiscard]] std::expected<platform::toml::Value, std::string> value(const platform::toml::Value& value,
                                                                        std::string_view location, bool literal,
                                                                        std::size_t depth = 0) const;
  [[nodiscard]] std::expected<std::string, std::string> string(std::string_view text,
                                                               std::string_view location) const;

 private:
  std::filesystem::path source_;
  const platform::toml::Table* variables_;
  std::map<std::string, OperationRoot, std::less<>> roots_;
};

// The TOML text of one value as the document writer writes it, tables
// inline with their keys in byte order.
[[nodiscard]] std::string render(const platform::toml::Value& value);

// The text of one older request file as request-document text, or the one
// refusal ("{path}: {location}: {text}").
[[nodiscard]] std::expected<std::string, std::string> convert_legacy_request(std::string_view text,
                                                                             const std::filesystem::path& source);

}  // namespace corvabel::wexl::collections::legacy
