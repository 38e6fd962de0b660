#pragma once

#include <memory>

#include "platform/sqlite/statement.hpp"

namespace platform::sqlite {

namespace detail {
class StatementCache;
struct CachedEntry;
}  // namespace detail

// A statement borrowed from its connection's cache (Connection::prepare_cached),
// or, when the cached one is already lent out, a one-off statement of the same
// text. Handed out with its bindings cleared; on destruction it is reset (so a
// half-read SELECT releases its read lock) and returned to the cache. Must not
// outlive the connection.
class CachedStatement {
 public:
  CachedStatement(CachedStatement&& other) noexcept;
  CachedStatement& operator=(CachedStatement&&) = delete;
  CachedStatement(const CachedStatement&) = delete;
  CachedStatement& operator=(const CachedStatement&) = delete;
  ~CachedStatement();

  Statement& operator*() noexcept { return *statement_; }
  Statement* operator->() noexcept { return statement_; }

 private:
  friend class detail::StatementCache;
  CachedStatement(detail::CachedEntry* entry, Statement* statement) noexcept : entry_(entry), statement_(statement) {}
  explicit CachedStatement(Statement one_off);

  detail::CachedEntry* entry_ = nullptr;  // null for a one-off
  std::unique_ptr<Statement> one_off_;    // owns the statement of a one-off
  Statement* statement_ = nullptr;
};

}  // namespace platform::sqlite
