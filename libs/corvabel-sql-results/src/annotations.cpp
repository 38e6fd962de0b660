/*
 * Reads two entries of an Arrow field's metadata to tell what kind of value a text column holds
 * and whether its dates were written in ISO style. A missing entry has a default answer, plain
 * text for the first and ISO for the second, so callers can pass columns without annotations.
 */
#include "corvabel/sql_results/annotations.hpp"

#include <string_view>

namespace corvabel::sql_results::annotations {

TextKind text_kind(const platform::arrow::Field& field) {
  const auto it = field.metadata.find("dsql.type");
  if (it == field.metadata.end()) return TextKind::Plain;
  const std::string_view type = it->second;
  if (type == "numeric") return TextKind::Numeric;
  if (type == "json" || type == "jsonb") return TextKind::Json;
  if (type == "date" || type == "timestamp" || type == "timestamptz") return TextKind::DateTime;
  if (type == "time" || type == "timetz") return TextKind::Time;
  if (type == "interval") return TextKind::Interval;
  return TextKind::Plain;
}

bool date_style_is_iso(const platform::arrow::Field& field) {
  const auto it = field.metadata.find("dsql.datestyle");
  if (it == field.metadata.end()) return true;
  std::string_view style = it->second;
  // Keeps what stands before the first comma, so "ISO, MDY" is judged as "ISO"; without a comma,
  // find gives npos and the whole text stays.
  style = style.substr(0, style.find(','));
  const auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!style.empty() && is_space(style.front())) style.remove_prefix(1);
  while (!style.empty() && is_space(style.back())) style.remove_suffix(1);
  if (style.size() != 3) return false;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return lower(style[0]) == 'i' && lower(style[1]) == 's' && lower(style[2]) == 'o';
}

}  // namespace corvabel::sql_results::annotations
