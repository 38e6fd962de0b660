/*
 * Small pieces around a query call: parameter types become type OIDs, a row sink keeps a result in
 * memory as text, and a command tag yields its affected-row count. The sink stores columns and
 * rows separately, and text_rows joins them by position only when it is called, so row never
 * depends on the columns call. The tag is split at Unicode white space, then judged by its first
 * word and counted by its last.
 */
#include "corvabel/dsql/api.hpp"

#include <array>

#include "engine_text.hpp"

namespace corvabel::dsql {

std::uint32_t param_type_oid(ParamType type) noexcept {
  // Indexed by the enumerator's value with no range check, so the order must match ParamType, and
  // a new enumerator needs its entry here or the lookup reads past the array.
  static constexpr std::array<std::uint32_t, 8> oids{0, 25, 20, 701, 16, 1700, 17, 3802};
  return oids[static_cast<std::size_t>(type)];
}

std::vector<Param> Param::unknown_all(std::span<const std::optional<std::string>> values) {
  std::vector<Param> out;
  out.reserve(values.size());
  for (const auto& v : values) out.push_back(Param{v, ParamType::Unknown});
  return out;
}

void CollectRows::columns(std::span<const decode::ColumnSpec> columns) {
  columns_kept.emplace(columns.begin(), columns.end());
}

bool CollectRows::row(std::span<const std::optional<std::string_view>> values) {
  auto& kept = rows.emplace_back();
  kept.reserve(values.size());
  // NULL stays nullopt and so remains distinct from an empty string; the text is copied because
  // the kept rows own their strings.
  for (const auto& v : values) kept.push_back(v ? std::optional<std::string>(*v) : std::nullopt);
  return false;
}

std::vector<std::vector<std::pair<std::string, std::optional<std::string>>>> CollectRows::text_rows() const {
  std::vector<std::vector<std::pair<std::string, std::optional<std::string>>>> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    auto& pairs = out.emplace_back();
    pairs.reserve(r.size());
    for (std::size_t i = 0; i < r.size(); ++i) {
      // A value beyond the known columns, or any value when no columns were kept, gets an empty
      // name instead of being dropped.
      std::string name = (columns_kept && i < columns_kept->size()) ? (*columns_kept)[i].name : std::string();
      pairs.emplace_back(std::move(name), r[i]);
    }
  }
  return out;
}

namespace {

bool tag_word_equals(std::string_view word, std::string_view upper) noexcept {
  // Only `word` is folded, and only in ASCII, so `upper` must already be in upper case.
  if (word.size() != upper.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != upper[i]) return false;
  }
  return true;
}

// Splits at Unicode White_Space, dropping empty pieces.
std::vector<std::string_view> tag_words(std::string_view tag) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  std::size_t start = std::string_view::npos;
  while (pos < tag.size()) {
    std::uint32_t cp = 0;
    std::size_t len = engine_text::decode_utf8(tag, pos, cp);
    const bool space = len != 0 && engine_text::is_white_space(cp);
    // A byte that doesn't decode counts as one non-space byte; without this pos would stand still
    // and the loop wouldn't end.
    if (len == 0) len = 1;
    if (space) {
      if (start != std::string_view::npos) words.push_back(tag.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = pos;
    }
    pos += len;
  }
  if (start != std::string_view::npos) words.push_back(tag.substr(start));
  return words;
}

}  // namespace

std::optional<std::uint64_t> rows_affected_from_tag(std::string_view tag) {
  const auto words = tag_words(tag);
  // The count is the last word, so "INSERT 0 5" gives 5; a lone word such as "BEGIN" has none.
  if (words.size() < 2) return std::nullopt;
  bool counted = false;
  for (std::string_view name : {"COPY", "MOVE", "MERGE", "FETCH", "DELETE", "UPDATE", "INSERT", "SELECT"})
    counted = counted || tag_word_equals(words.front(), name);
  if (!counted) return std::nullopt;
  std::string_view number = words.back();
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  if (number.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : number) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checks before multiplying, as the product could wrap. With value 1844674407370955161 a digit
    // 5 still fits and gives UINT64_MAX, while a digit 6 lowers the bound to 1844674407370955160
    // and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

platform::async::Task<bool> PhysicalConnection::request_cancel() { co_return false; }

}  // namespace corvabel::dsql
