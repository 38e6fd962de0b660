#pragma once

// What kinds of value the attributes of an export held, and the SQL names
// their columns get in a snapshot.
//
// A snapshot's column types come from every item of the export, as the
// export read them from DynamoDB. A JSON export keeps the kinds in its own
// file (a text is quoted, a number is not); a CSV file cannot tell the text
// "1.5" from the number 1.5, so the export notes the kinds of its items while
// it writes the CSV and hands them to the snapshot build.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <platform/json/value.hpp>

namespace corvabel::snapshots {

// DECIMAL's widest precision in DuckDB.
inline constexpr std::uint32_t kMaxDecimalDigits = 38;

// What one attribute held over every item.
struct ColumnStats {
  bool strings = false;
  bool booleans = false;
  bool objects = false;
  bool arrays = false;
  bool numbers = false;
  // Of the numbers: all written as plain integers that fit a signed 64-bit one.
  bool all_bigint = true;
  // Digits left of the point and right of it, the most any number needed.
  std::uint32_t integer_digits = 0;
  std::uint32_t scale = 0;
  // A number that no DECIMAL(38, s) holds (more digits, a huge exponent).
  bool too_wide = false;
  // A number written with an exponent ("15E-1"), which DuckDB's cast of a
  // text to DECIMAL cannot read whenever its digits and the scale together
  // pass the width: such a column is read through a plain rewrite.
  bool exponents = false;
  // CSV only: a field that was empty.
  bool empty_fields = false;
};

// Notes one JSON number's digits into `stats`.
void note_number(ColumnStats& stats, std::string_view text);
// Notes one value as the plain JSON of an item holds it: a string, a number
// (by its exact text), a boolean, an object or an array; null notes nothing.
void note_value(ColumnStats& stats, const platform::json::Value& value);
// Notes of two stretches of an export as one: the same as noting both in turn.
void merge_stats(ColumnStats& into, const ColumnStats& from);

// The kinds of every attribute of an export, by name.
class ExportKinds {
 public:
  // Every member of one item.
  void note_item(const platform::json::Object& item);
  // None for an attribute no item held a value of.
  [[nodiscard]] const ColumnStats* find(std::string_view attribute) const;

 private:
  std::map<std::string, ColumnStats, std::less<>> by_attribute_;
};

// An attribute and the SQL name a snapshot gave its column.
struct NamedAttribute {
  std::string attribute;
  std::string name;
  friend bool operator==(const NamedAttribute&, const NamedAttribute&) = default;
};

// The SQL names of the columns of `attributes` (distinct names, in any
// order), in the same order. DuckDB matches names without regard to ASCII
// case, and "snapshot_id" is the partition column of every snapshot, so:
// an attribute keeps its name unless another one equals it but for case, or
// it is "snapshot_id" in any case; of names equal but for case the first in
// byte order keeps it ("NAME" before "Name" before "name"); every other one
// becomes its name followed by "_1", "_2", ..., the first free, taken in
// byte order. A name holding a NUL, which no SQL text may carry (DuckDB
// reads a text only up to its first NUL), has "_" in place of each NUL and
// comes after the names that are their attribute's own ("a_b" keeps "a_b",
// "a\0b" becomes "a_b_1"); the schema names the attribute. The names thus
// depend on the set of names alone, never on the order in which an export
// met them.
//
// `earlier` holds the names the table's earlier snapshots gave their
// attributes, oldest first: a saved query must go on reading the same
// attribute under the same name. An attribute named there keeps the first
// name given to it that no other attribute holds by then (in any case);
// every name so kept is held even when its attribute is missing now; every
// other attribute is named as above among the names still free, so a new
// case variant of a named attribute takes the next free suffixed name.
[[nodiscard]] std::vector<std::string> snapshot_column_names(const std::vector<std::string>& attributes,
                                                             const std::vector<NamedAttribute>& earlier = {});

}  // namespace corvabel::snapshots
