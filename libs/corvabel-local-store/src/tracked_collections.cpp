/*
 * Keeps the list of tracked collection paths in SQLite, each path once. Adding looks the path up
 * first, so that a repeat gets its own error kind, then inserts and looks it up again to return
 * the row with its generated id. Paths are compared as the exact text given, with no normalizing.
 */
#include "corvabel/local_store/tracked_collections.hpp"

#include <fmt/format.h>

#include "query.hpp"

namespace corvabel::local_store {

namespace {

// Positional: both SELECT statements in this file must list id, path, created_at in this order.
TrackedCollection decode(platform::sqlite::RowReader& row) {
  TrackedCollection collection;
  collection.id = row.int32();
  collection.path = row.text();
  collection.created_at = row.text();
  return collection;
}

// Serves add twice, before and after the insert. No match is an empty optional inside a successful
// result.
std::expected<std::optional<TrackedCollection>, platform::sqlite::Error> find(platform::sqlite::Connection& c,
                                                                              std::string_view path) {
  auto statement = c.prepare("SELECT id, path, created_at FROM tracked_collections WHERE path = ? LIMIT 1");
  if (!statement) return std::unexpected(statement.error());
  statement->bind_text(1, path);
  return detail::first(*statement, decode);
}

}  // namespace

// The subject is the path for already_tracked; other kinds take the general database text.
std::string TrackedCollectionError::message() const {
  if (kind_ == Kind::already_tracked) return fmt::format("Path already tracked: {}", subject());
  return database_message();
}

std::expected<TrackedCollection, TrackedCollectionError> TrackedCollectionRepository::add(std::string_view path,
                                                                                          std::string_view created_at) {
  auto existing = find(connection_, path);
  if (!existing) return std::unexpected(existing.error());
  // Returns before the insert, so the stored created_at of a path already tracked does not change.
  if (*existing) return std::unexpected(TrackedCollectionError::already_tracked(std::string(path)));

  auto insert = connection_.prepare("INSERT INTO tracked_collections (path, created_at) VALUES (?, ?)");
  if (!insert) return std::unexpected(insert.error());
  insert->bind_text(1, path).bind_text(2, created_at);
  if (auto done = insert->execute(); !done) return std::unexpected(done.error());

  auto stored = find(connection_, path);
  if (!stored) return std::unexpected(stored.error());
  // An insert that succeeded but left no row to find is reported as a database error.
  if (!*stored) return std::unexpected(platform::sqlite::Error::not_found());
  return std::move(**stored);
}

// An empty table gives an empty vector, not an error.
std::expected<std::vector<TrackedCollection>, TrackedCollectionError> TrackedCollectionRepository::all() {
  auto statement = connection_.prepare("SELECT id, path, created_at FROM tracked_collections");
  if (!statement) return std::unexpected(statement.error());
  auto rows = detail::collect(*statement, decode);
  if (!rows) return std::unexpected(rows.error());
  return std::move(*rows);
}

}  // namespace corvabel::local_store
