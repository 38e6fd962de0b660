#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/sqlite/cached_statement.hpp"
#include "platform/sqlite/error.hpp"
#include "platform/sqlite/statement.hpp"

namespace platform::sqlite {

class Connection;

namespace detail {

struct CachedEntry {
  Statement statement;
  bool lent = false;
};

// The prepared statements of one connection by SQL text. Entries live until the
// connection closes; SQLite recompiles a kept statement itself after a schema
// change.
class StatementCache {
 public:
  std::expected<CachedStatement, Error> lend(Connection& connection, std::string_view sql);

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_map<std::string, std::unique_ptr<CachedEntry>, TextHash, std::equal_to<>> entries_;
};

}  // namespace detail
}  // namespace platform::sqlite
