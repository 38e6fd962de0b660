#pragma once

// One DuckDB database file and connections to it.
//
//   auto db = Database::open(dir / "sort.duckdb");
//   auto con = db->connect();
//   con->execute("SET memory_limit = '1GB';");
//   con->lock_configuration();

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/duckdb/error.hpp"

namespace platform::duckdb {

class Appender;
class Connection;
class PreparedStatement;

// What SQL run in an in-memory database may reach outside it: files below
// the listed folders (read and write), nothing else. Extensions are never
// installed or loaded, and the configuration is locked once the policy is
// set, so no statement can widen it.
// Spill files go to `temp_directory` when one is given (it need not exist
// yet); with none, spilling is off, so nothing is written into the process's
// working directory.
struct AccessPolicy {
  std::vector<std::filesystem::path> allowed_directories;
  std::vector<std::filesystem::path> allowed_files;  // single files, by their exact path
  std::filesystem::path temp_directory;
};

// How much of the machine one in-memory database may take. Each empty (or
// zero) field keeps DuckDB's default: 80 % of the memory, 90 % of the free
// disk for spill files, a thread per core.
struct ResourceLimits {
  std::string memory_limit;             // DuckDB's "memory_limit" ("1GB"); beyond it, work spills
  std::string max_temp_directory_size;  // DuckDB's "max_temp_directory_size" ("10GB"): the most spill files hold
  std::uint32_t threads = 0;            // worker threads of one query
};

// `text` as an SQL string literal: in single quotes, each single quote
// doubled. The one quoting of values (paths above all) put into DuckDB SQL.
[[nodiscard]] std::string string_literal(std::string_view text);
// `name` as an SQL identifier: in double quotes, each double quote doubled.
// DuckDB still matches it without regard to ASCII case.
[[nodiscard]] std::string quoted_identifier(std::string_view name);

// A database, closed on destruction (after every connection to it).
// Opened with autoinstall_known_extensions, autoload_known_extensions and
// enable_external_access all false: no SQL run in it can install or load an
// extension or read or write files outside the database's own (its
// spill files go beside it, in "<file>.tmp").
class Database {
 public:
  [[nodiscard]] static std::expected<Database, Error> open(const std::filesystem::path& file);
  // An in-memory database under `policy`, with DuckDB's defaults otherwise
  // (threads, memory). A folder is allowed with everything
  // below it, not names that merely begin like it.
  // `memory_limit` is DuckDB's setting of that name ("1GB"), its default
  // when empty; beyond it, work spills to the policy's temp_directory.
  [[nodiscard]] static std::expected<Database, Error> open_in_memory(const AccessPolicy& policy,
                                                                     std::string_view memory_limit = {});
  // The same, held to `limits`.
  [[nodiscard]] static std::expected<Database, Error> open_in_memory(const AccessPolicy& policy,
                                                                     const ResourceLimits& limits);

  Database(Database&& other) noexcept;
  Database& operator=(Database&&) = delete;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  [[nodiscard]] std::expected<Connection, Error> connect();

  // What a statement reads in place of a table it names: a table function
  // or table macro, called with one list of texts for each of `lists` (none
  // of them empty: DuckDB cannot type an empty one).
  struct TableInstead {
    std::string function;
    std::vector<std::vector<std::string>> lists;
  };
  // From now on DuckDB's binder asks `missing` about each table a statement
  // reads that the database does not hold, by the name the statement gives
  // it (its last part when qualified). `missing` answers what to read in its
  // place; or nothing, and the statement fails as ever; or a message, and
  // the statement fails at once with it (what a caller that makes the table
  // on demand answers before preparing the statement again). A name that is
  // only a column, a text or a common table expression is never asked
  // about. It runs on the thread that prepares, inside DuckDB: it must not
  // use the database.
  using MissingTable = std::function<std::expected<std::optional<TableInstead>, std::string>(std::string_view name)>;
  void on_missing_table(MissingTable missing);

 private:
  explicit Database(void* handle) noexcept : handle_(handle) {}
  void* handle_;  // duckdb_database
};

// A connection, disconnected on destruction. Used by one thread at a time,
// except `interrupt`, which any thread may call.
class Connection {
 public:
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&&) = delete;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs one or more statements and discards their results.
  [[nodiscard]] std::expected<void, Error> execute(std::string_view sql);
  // From now on no SET of this database's configuration is accepted.
  [[nodiscard]] std::expected<void, Error> lock_configuration();
  [[nodiscard]] std::expected<PreparedStatement, Error> prepare(std::string_view sql);
  [[nodiscard]] std::expected<Appender, Error> appender(std::string_view table);
  // Makes the statement now running on this connection fail soon.
  void interrupt() noexcept;

 private:
  friend class Database;
  explicit Connection(void* handle) noexcept : handle_(handle) {}
  void* handle_;  // duckdb_connection
};

}  // namespace platform::duckdb
