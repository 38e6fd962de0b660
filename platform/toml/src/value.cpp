/*
 * Stores the parsed document as tables that keep their entries in a vector, in insertion order.
 * Once a table outgrows a linear scan, a side index maps keys to positions in that vector. Both
 * `find` overloads and the duplicate check in `insert` go through `find_entry`, which picks the
 * index or the scan. The index is derived data, so code that changes the entries has to keep it in
 * step.
 */
#include "platform/toml/value.hpp"

#include <functional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

namespace platform::toml {

namespace {

// Past this many entries a table keeps a hash index, so that reading a big
// table stays linear while small ones (nearly all) pay nothing.
constexpr std::size_t index_threshold = 16;

}  // namespace

std::string DateTime::to_string() const {
  std::string out;
  if (has_date()) {
    out += fmt::format("{:04}-{:02}-{:02}", year, month, day);
  }
  if (has_time()) {
    if (has_date()) {
      out += 'T';
    }
    out += fmt::format("{:02}:{:02}:{:02}", hour, minute, second);
    if (nanosecond != 0) {
      // The padding keeps leading zeros, which carry place value: 5000 becomes "000005000" and
      // prints as ".000005". Since zero was excluded above, a digit is left after stripping.
      std::string fraction = fmt::format("{:09}", nanosecond);
      while (!fraction.empty() && fraction.back() == '0') {
        fraction.pop_back();
      }
      out += '.';
      out += fraction;
    }
  }
  if (offset == Offset::utc) {
    out += 'Z';
  } else if (offset == Offset::numeric) {
    // The sign is stored apart from the hours, so "-00:00" keeps its minus.
    out += fmt::format("{}{:02}:{:02}", offset_negative ? '-' : '+', offset_hour, offset_minute);
  }
  return out;
}

std::size_t Array::size() const noexcept { return elements_.size(); }
bool Array::empty() const noexcept { return elements_.empty(); }
void Array::push_back(Value value) { elements_.push_back(std::move(value)); }

// `is_transparent`, together with `std::equal_to<>`, lets the map look up a `string_view` without
// building a string.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
};

// Holds positions, not pointers, so they stay right when the entry vector reallocates.
struct Table::Index {
  std::unordered_map<std::string, std::size_t, StringHash, std::equal_to<>> positions;
};

Table::Table(const Table& other)
    : entries_(other.entries_),
      span_(other.span_),
      inline_(other.inline_),
      origin_(other.origin_),
      dotted_section_(other.dotted_section_) {
  rebuild_index();
}

Table& Table::operator=(const Table& other) {
  if (this != &other) {
    // Copying first leaves this table untouched if the copy throws; the move after it cannot
    // throw.
    Table copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Table::Table() = default;
Table::Table(Table&&) noexcept = default;
Table& Table::operator=(Table&&) noexcept = default;
Table::~Table() = default;

void Table::rebuild_index() {
  index_.reset();
  if (entries_.size() <= index_threshold) {
    return;
  }
  index_ = std::make_unique<Index>();
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    index_->positions.emplace(entries_[i].key, i);
  }
}

std::size_t Table::size() const noexcept { return entries_.size(); }
bool Table::empty() const noexcept { return entries_.empty(); }

// The result points into `entries_`, so a later insert that reallocates leaves it dangling.
const Entry* Table::find_entry(std::string_view key) const {
  if (index_) {
    auto it = index_->positions.find(key);
    return it == index_->positions.end() ? nullptr : &entries_[it->second];
  }
  for (const Entry& entry : entries_) {
    if (entry.key == key) {
      return &entry;
    }
  }
  return nullptr;
}

const Item* Table::find(std::string_view key) const {
  const Entry* entry = find_entry(key);
  return entry == nullptr ? nullptr : &entry->item;
}

Item* Table::find(std::string_view key) {
  const Entry* entry = std::as_const(*this).find_entry(key);
  // The entry's offset in the vector gives mutable access without a `const_cast`.
  return entry == nullptr ? nullptr : &entries_[static_cast<std::size_t>(entry - entries_.data())].item;
}

// A duplicate leaves the stored entry as it was, but the arguments were taken by value and are
// gone for the caller.
bool Table::insert(std::string key, Item item, std::optional<Span> key_span) {
  if (find_entry(key) != nullptr) {
    return false;
  }
  // Tables mostly hold a handful of entries: room for eight at the first
  // spares the moves of every entry at the second, third and fifth.
  if (entries_.capacity() == 0) entries_.reserve(8);
  entries_.push_back(Entry{std::move(key), key_span, std::move(item)});
  // The 17th entry triggers the first build, which already includes it; later ones are added
  // singly at `size() - 1`.
  if (index_) {
    index_->positions.emplace(entries_.back().key, entries_.size() - 1);
  } else if (entries_.size() > index_threshold) {
    rebuild_index();
  }
  return true;
}

// A table held as a value counts as inline, whatever its flag said before.
Value::Value(Table table) : data_(std::move(table)) { std::get<Table>(data_).set_inline(true); }

const Table* Item::as_table_like() const noexcept {
  if (const Table* table = as_table()) {
    return table;
  }
  if (const Value* value = as_value()) {
    return value->as_table();
  }
  return nullptr;
}

std::optional<Span> Item::span() const noexcept {
  switch (kind()) {
    case ItemKind::none:
      return std::nullopt;
    case ItemKind::value:
      return as_value()->span();
    case ItemKind::table:
      return as_table()->span();
    case ItemKind::array_of_tables:
      return as_array_of_tables()->span();
  }
  return std::nullopt;
}

}  // namespace platform::toml
