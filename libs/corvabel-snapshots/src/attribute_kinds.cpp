#include "corvabel/snapshots/attribute_kinds.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include <platform/json/number.hpp>

namespace corvabel::snapshots {

namespace json = platform::json;

namespace {

// DuckDB's own folding of names: ASCII letters only.
std::string folded(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

void note_number(ColumnStats& stats, std::string_view text) {
  stats.numbers = true;
  if (text.find_first_of("eE") != std::string_view::npos) stats.exponents = true;
  if (stats.too_wide) return;
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  const std::size_t int_start = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  const std::string_view int_part = text.substr(int_start, i - int_start);
  std::string_view frac_part;
  if (i < text.size() && text[i] == '.') {
    const std::size_t frac_start = ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    frac_part = text.substr(frac_start, i - frac_start);
  }
  long long exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    for (; i < text.size(); ++i) {
      exponent = exponent * 10 + (text[i] - '0');
      if (exponent > 10'000) {
        stats.too_wide = true;
        return;
      }
    }
    if (negative) exponent = -exponent;
  }
  if (frac_part.empty() && exponent == 0 && text.find_first_of(".eE") == std::string_view::npos) {
    if (!json::to_int64(text)) stats.all_bigint = false;
  } else {
    stats.all_bigint = false;
  }
  // The digits as one run with the point `point` digits from its start.
  const long long length = static_cast<long long>(int_part.size() + frac_part.size());
  const long long point = static_cast<long long>(int_part.size()) + exponent;
  long long leading_zeros = 0;
  const long long left = std::clamp(point, 0LL, length);
  for (long long k = 0; k < left; ++k) {
    const char d = k < static_cast<long long>(int_part.size())
                       ? int_part[static_cast<std::size_t>(k)]
                       : frac_part[static_cast<std::size_t>(k) - int_part.size()];
    if (d != '0') break;
    ++leading_zeros;
  }
  const long long integer_digits = point <= 0 ? 0 : (left - leading_zeros) + std::max(0LL, point - length);
  const long long scale = std::max(0LL, length - point);
  if (integer_digits > kMaxDecimalDigits || scale > kMaxDecimalDigits) {
    stats.too_wide = true;
    return;
  }
  stats.integer_digits = std::max(stats.integer_digits, static_cast<std::uint32_t>(integer_digits));
  stats.scale = std::max(stats.scale, static_cast<std::uint32_t>(scale));
  if (stats.integer_digits + stats.scale > kMaxDecimalDigits) stats.too_wide = true;
}

void note_value(ColumnStats& stats, const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::null:
      return;
    case json::Kind::boolean:
      stats.booleans = true;
      return;
    case json::Kind::number:
      note_number(stats, value.number_text());
      return;
    case json::Kind::string:
      stats.strings = true;
      return;
    case json::Kind::array:
      stats.arrays = true;
      return;
    case json::Kind::object:
      stats.objects = true;
      return;
  }
}

void merge_stats(ColumnStats& into, const ColumnStats& from) {
  into.strings = into.strings || from.strings;
  into.booleans = into.booleans || from.booleans;
  into.objects = into.objects || from.objects;
  into.arrays = into.arrays || from.arrays;
  into.numbers = into.numbers || from.numbers;
  into.all_bigint = into.all_bigint && from.all_bigint;
  into.integer_digits = std::max(into.integer_digits, from.integer_digits);
  into.scale = std::max(into.scale, from.scale);
  into.too_wide = into.too_wide || from.too_wide || into.integer_digits + into.scale > kMaxDecimalDigits;
  into.exponents = into.exponents || from.exponents;
  into.empty_fields = into.empty_fields || from.empty_fields;
}

void ExportKinds::note_item(const json::Object& item) {
  for (const auto& member : item) note_value(by_attribute_.try_emplace(member.key).first->second, member.value);
}

const ColumnStats* ExportKinds::find(std::string_view attribute) const {
  const auto found = by_attribute_.find(attribute);
  return found == by_attribute_.end() ? nullptr : &found->second;
}

std::vector<std::string> snapshot_column_names(const std::vector<std::string>& attributes,
                                               const std::vector<NamedAttribute>& earlier) {
  // The names earlier snapshots settled, by attribute, and every name held
  // (folded as DuckDB folds it), "snapshot_id" first.
  std::unordered_map<std::string, std::string> settled;
  std::unordered_set<std::string> held{"snapshot_id"};
  for (const auto& [attribute, name] : earlier) {
    if (settled.contains(attribute) || !held.insert(folded(name)).second) continue;
    settled.emplace(attribute, name);
  }

  // Each attribute's own name as an SQL name: DuckDB reads an SQL text up to
  // its first NUL, so a name cut there would end the text inside a quoted
  // name; such an attribute's name has "_" in place of each NUL.
  std::vector<std::string> bases(attributes);
  std::vector<char> own(attributes.size(), 1);
  for (std::size_t i = 0; i < bases.size(); ++i) {
    if (bases[i].find('\0') == std::string::npos) continue;
    std::ranges::replace(bases[i], '\0', '_');
    own[i] = 0;
  }

  // Positions in byte order of the names, those that are their attribute's
  // own first: who keeps a name and which suffix each renamed one gets
  // never depend on the order given, and an attribute's own name goes to it
  // before one that only became it.
  std::vector<std::size_t> order(attributes.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::ranges::sort(order, [&](std::size_t a, std::size_t b) {
    if (own[a] != own[b]) return own[a] > own[b];
    return attributes[a] < attributes[b];
  });

  std::unordered_set<std::string> taken = held;
  for (const auto& base : bases) taken.insert(folded(base));
  std::unordered_set<std::string> kept = held;
  std::vector<std::string> names(attributes.size());
  std::vector<std::size_t> renamed;
  for (const std::size_t i : order) {
    if (const auto found = settled.find(attributes[i]); found != settled.end()) {
      names[i] = found->second;
    } else if (kept.insert(folded(bases[i])).second) {
      names[i] = bases[i];
    } else {
      renamed.push_back(i);
    }
  }
  for (const std::size_t i : renamed) {
    for (int n = 1;; ++n) {
      std::string candidate = fmt::format("{}_{}", bases[i], n);
      if (taken.insert(folded(candidate)).second) {
        names[i] = std::move(candidate);
        break;
      }
    }
  }
  return names;
}

}  // namespace corvabel::snapshots
