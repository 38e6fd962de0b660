#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/sqlite/statement.hpp"

namespace corvabel::local_store::detail {

// Builds the presence-aware upsert the job and snapshot repositories share: an
// absent optional value is left out of the INSERT's columns and out of the
// ON CONFLICT assignments, so it never clears a stored value. Every value is a
// bound parameter, bound once for VALUES and once for SET. Column names are the
// repositories' own constants, never outside input. Texts are borrowed.
class UpsertBuilder {
 public:
  void text(std::string_view column, std::string_view value) { values_.push_back({column, value}); }
  void integer(std::string_view column, std::int64_t value) { values_.push_back({column, value}); }
  void boolean(std::string_view column, bool value) { values_.push_back({column, std::int64_t{value ? 1 : 0}}); }
  // A flag the conflict update may set but never clear: SET column =
  // MAX(stored, ?), so only its own explicit update turns it back to 0.
  void sticky_flag(std::string_view column, bool value) {
    values_.push_back({column, std::int64_t{value ? 1 : 0}, true});
  }
  void optional_text(std::string_view column, const std::optional<std::string>& value) {
    if (value) text(column, *value);
  }
  void optional_integer(std::string_view column, const std::optional<std::int64_t>& value) {
    if (value) integer(column, *value);
  }

  // INSERT INTO table (...) VALUES (...) ON CONFLICT (conflict) DO UPDATE SET
  // ... [WHERE update_condition].
  std::string sql(std::string_view table, std::string_view conflict_target,
                  std::string_view update_condition = {}) const {
    std::string columns, placeholders, assignments;
    for (const auto& v : values_) {
      if (!columns.empty()) {
        columns += ", ";
        placeholders += ", ";
        assignments += ", ";
      }
      columns += v.column;
      placeholders += '?';
      assignments += std::string(v.column) + " = ";
      assignments += v.sticky ? "MAX(" + std::string(table) + "." + std::string(v.column) + ", ?)" : std::string("?");
    }
    std::string out = "INSERT INTO " + std::string(table) + " (" + columns + ") VALUES (" + placeholders +
                      ") ON CONFLICT (" + std::string(conflict_target) + ") DO UPDATE SET " + assignments;
    if (!update_condition.empty()) out += " WHERE " + std::string(update_condition);
    return out;
  }

  void bind(platform::sqlite::Statement& statement) const {
    const int n = static_cast<int>(values_.size());
    for (int i = 0; i < n; ++i) {
      const auto& v = values_[static_cast<std::size_t>(i)];
      for (int index : {i + 1, n + i + 1}) {
        if (const auto* number = std::get_if<std::int64_t>(&v.value)) {
          statement.bind_int64(index, *number);
        } else {
          statement.bind_text(index, std::get<std::string_view>(v.value));
        }
      }
    }
  }

  std::size_t size() const noexcept { return values_.size(); }

 private:
  struct Value {
    std::string_view column;
    std::variant<std::string_view, std::int64_t> value;
    bool sticky = false;
  };
  std::vector<Value> values_;
};

}  // namespace corvabel::local_store::detail
