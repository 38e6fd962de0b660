#pragma once

// The TOML tree: tables keep their entries in document order, and everything
// the reader produced knows the byte range of the source text it came from.
// Trees built in memory carry no ranges.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace platform::toml {

// A byte range of the source text, `end` exclusive.
struct Span {
  std::size_t start = 0;
  std::size_t end = 0;

  friend bool operator==(const Span&, const Span&) = default;
};

// A date, a time, or both, as TOML writes them, with or without an offset.
struct DateTime {
  enum class Kind : std::uint8_t { offset_date_time, local_date_time, local_date, local_time };
  enum class Offset : std::uint8_t { none, utc, numeric };

  Kind kind = Kind::local_date;
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::uint32_t nanosecond = 0;  // digits beyond the ninth are dropped when read
  Offset offset = Offset::none;
  bool offset_negative = false;  // numeric offsets; "-00:00" keeps its sign
  int offset_hour = 0;
  int offset_minute = 0;

  [[nodiscard]] bool has_date() const noexcept { return kind != Kind::local_time; }
  [[nodiscard]] bool has_time() const noexcept { return kind != Kind::local_date; }

  // The text form: YYYY-MM-DD, HH:MM:SS with ".fraction" only when the
  // fraction is not zero (at most nine digits, trailing zeros removed), the
  // two joined by "T", then "Z" or "+HH:MM"/"-HH:MM".
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const DateTime&, const DateTime&) = default;
};

class Value;
class Item;
struct Entry;

// An array value ("[1, 2]"): its elements in order.
class Array {
 public:
  Array() = default;

  [[nodiscard]] const std::vector<Value>& elements() const noexcept { return elements_; }
  [[nodiscard]] std::vector<Value>& elements() noexcept { return elements_; }
  [[nodiscard]] std::size_t size() const noexcept;
  [[nodiscard]] bool empty() const noexcept;
  void push_back(Value value);

 private:
  std::vector<Value> elements_;
};

// A table: a section ("[a]"), an element of an array of tables, a table made
// implicitly by a header or a dotted key, an inline table ("{ a = 1 }"), or
// the root. Entries stay in the order in which they were first defined.
class Table {
 public:
  Table();
  Table(const Table& other);
  Table& operator=(const Table& other);
  Table(Table&&) noexcept;
  Table& operator=(Table&&) noexcept;
  ~Table();

  [[nodiscard]] const std::vector<Entry>& entries() const noexcept { return entries_; }
  [[nodiscard]] std::size_t size() const noexcept;
  [[nodiscard]] bool empty() const noexcept;

  // The entry's item, or nullptr when the key is absent.
  [[nodiscard]] const Item* find(std::string_view key) const;
  [[nodiscard]] Item* find(std::string_view key);
  [[nodiscard]] const Entry* find_entry(std::string_view key) const;

  // Adds the entry at the end; false (and nothing changed) when the key exists.
  bool insert(std::string key, Item item, std::optional<Span> key_span = std::nullopt);

  // For a table the reader produced: from its header (or first key, or "{")
  // to the end of its last entry. A table made implicitly by a header
  // ("a" of "[a.b]") has the range of that header.
  [[nodiscard]] const std::optional<Span>& span() const noexcept { return span_; }
  void set_span(std::optional<Span> span) noexcept { span_ = span; }

  // True for a table made by dotted keys ("b" of "b.c = 1").
  [[nodiscard]] bool is_dotted() const noexcept { return origin_ == Origin::dotted; }

  // True for an inline table; only inline tables can be values.
  [[nodiscard]] bool is_inline() const noexcept { return inline_; }
  void set_inline(bool is_inline) noexcept { inline_ = is_inline; }

 private:
  friend class Parser;

  // How the reader met the table; decides which later headers and dotted
  // keys may still add to it (TOML's rule that a table is defined once).
  enum class Origin : std::uint8_t { implicit, header, dotted, array_element };

  struct Index;  // key to position, built once a table grows past a few entries

  void rebuild_index();

  std::vector<Entry> entries_;
  std::unique_ptr<Index> index_;
  std::optional<Span> span_;
  bool inline_ = false;
  Origin origin_ = Origin::implicit;
  std::uint32_t dotted_section_ = 0;  // the section whose dotted keys made or passed through it
};

enum class ValueKind : std::uint8_t { string, integer, floating, boolean, date_time, array, inline_table };

// A TOML value.
class Value {
 public:
  explicit Value(std::string text) : data_(std::move(text)) {}
  explicit Value(const char* text) : data_(std::string(text)) {}
  explicit Value(std::int64_t integer) : data_(integer) {}
  explicit Value(double number) : data_(number) {}
  explicit Value(bool boolean) : data_(boolean) {}
  explicit Value(DateTime date_time) : data_(date_time) {}
  explicit Value(Array array) : data_(std::move(array)) {}
  // An inline table; the table is marked inline.
  explicit Value(Table table);

  [[nodiscard]] ValueKind kind() const noexcept { return static_cast<ValueKind>(data_.index()); }

  // Each gives nullptr when the value is of another kind.
  [[nodiscard]] const std::string* as_string() const noexcept { return std::get_if<std::string>(&data_); }
  [[nodiscard]] const std::int64_t* as_integer() const noexcept { return std::get_if<std::int64_t>(&data_); }
  [[nodiscard]] const double* as_float() const noexcept { return std::get_if<double>(&data_); }
  [[nodiscard]] const bool* as_bool() const noexcept { return std::get_if<bool>(&data_); }
  [[nodiscard]] const DateTime* as_date_time() const noexcept { return std::get_if<DateTime>(&data_); }
  [[nodiscard]] const Array* as_array() const noexcept { return std::get_if<Array>(&data_); }
  [[nodiscard]] Array* as_array() noexcept { return std::get_if<Array>(&data_); }
  [[nodiscard]] const Table* as_table() const noexcept { return std::get_if<Table>(&data_); }
  [[nodiscard]] Table* as_table() noexcept { return std::get_if<Table>(&data_); }

  // The value's text in the source, quotes and brackets included: the exact
  // digits of a number, the exact form of a string.
  [[nodiscard]] const std::optional<Span>& span() const noexcept { return span_; }
  void set_span(std::optional<Span> span) noexcept { span_ = span; }

 private:
  std::variant<std::string, std::int64_t, double, bool, DateTime, Array, Table> data_;
  std::optional<Span> span_;
};

// An array of tables ("[[a]]" blocks), in document order.
class ArrayOfTables {
 public:
  [[nodiscard]] const std::vector<Table>& tables() const noexcept { return tables_; }
  [[nodiscard]] std::vector<Table>& tables() noexcept { return tables_; }

  // From the first block's header to the end of the last block.
  [[nodiscard]] const std::optional<Span>& span() const noexcept { return span_; }
  void set_span(std::optional<Span> span) noexcept { span_ = span; }

 private:
  std::vector<Table> tables_;
  std::optional<Span> span_;
};

enum class ItemKind : std::uint8_t { none, value, table, array_of_tables };

// What a key of a table holds.
class Item {
 public:
  Item() = default;
  Item(Value value) : data_(std::move(value)) {}            // NOLINT(google-explicit-constructor)
  Item(Table table) : data_(std::move(table)) {}            // NOLINT(google-explicit-constructor)
  Item(ArrayOfTables tables) : data_(std::move(tables)) {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] ItemKind kind() const noexcept { return static_cast<ItemKind>(data_.index()); }

  [[nodiscard]] const Value* as_value() const noexcept { return std::get_if<Value>(&data_); }
  [[nodiscard]] Value* as_value() noexcept { return std::get_if<Value>(&data_); }
  [[nodiscard]] const Table* as_table() const noexcept { return std::get_if<Table>(&data_); }
  [[nodiscard]] Table* as_table() noexcept { return std::get_if<Table>(&data_); }
  [[nodiscard]] const ArrayOfTables* as_array_of_tables() const noexcept { return std::get_if<ArrayOfTables>(&data_); }
  [[nodiscard]] ArrayOfTables* as_array_of_tables() noexcept { return std::get_if<ArrayOfTables>(&data_); }

  // A table or an inline table, whichever the item holds; nullptr otherwise.
  [[nodiscard]] const Table* as_table_like() const noexcept;

  // The range of the value, table or array of tables.
  [[nodiscard]] std::optional<Span> span() const noexcept;

 private:
  std::variant<std::monostate, Value, Table, ArrayOfTables> data_;
};

struct Entry {
  std::string key;
  std::optional<Span> key_span;  // the key as written (one segment of a dotted key or header)
  Item item;
};

}  // namespace platform::toml
