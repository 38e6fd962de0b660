/*
 * Lends prepared statements by SQL text and takes them back when the borrower's handle is
 * destroyed. lend() marks an entry as lent; the handle's destructor resets the statement, drops
 * its bindings and clears the mark, so the next borrower of that text starts fresh. While an entry
 * is out, the same text yields a one-off statement owned by its handle.
 */
#include "statement_cache.hpp"

#include <utility>

#include "platform/sqlite/connection.hpp"

namespace platform::sqlite {

CachedStatement::CachedStatement(Statement one_off)
    : one_off_(std::make_unique<Statement>(std::move(one_off))), statement_(one_off_.get()) {}

CachedStatement::CachedStatement(CachedStatement&& other) noexcept
    : entry_(std::exchange(other.entry_, nullptr)),
      one_off_(std::move(other.one_off_)),
      statement_(std::exchange(other.statement_, nullptr)) {}

CachedStatement::~CachedStatement() {
  // A moved-from handle holds no statement, so each loan is returned once, by its last holder.
  if (statement_ == nullptr) return;
  statement_->reset();
  statement_->clear_bindings();
  if (entry_ != nullptr) entry_->lent = false;
}

namespace detail {

std::expected<CachedStatement, Error> StatementCache::lend(Connection& connection, std::string_view sql) {
  auto found = entries_.find(sql);
  if (found == entries_.end()) {
    auto statement = connection.prepare(sql);
    // Nothing is stored for text that fails to prepare.
    if (!statement) return std::unexpected(std::move(statement.error()));
    auto entry = std::make_unique<CachedEntry>(CachedEntry{std::move(*statement), false});
    found = entries_.emplace(std::string(sql), std::move(entry)).first;
  } else if (found->second->lent) {
    // The same text is in use further up the stack: a fresh statement keeps
    // the two runs apart.
    auto statement = connection.prepare(sql);
    if (!statement) return std::unexpected(std::move(statement.error()));
    return CachedStatement(std::move(*statement));
  }
  CachedEntry& entry = *found->second;
  entry.lent = true;
  return CachedStatement(&entry, &entry.statement);
}

}  // namespace detail
}  // namespace platform::sqlite
