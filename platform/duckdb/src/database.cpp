/*
 * Opens DuckDB databases, hands out connections and limits what SQL can reach outside the
 * database. Both kinds of database go through open_with, which loads the library, builds a
 * configuration and opens. A file database has external access switched off from the start; an
 * in-memory one first gets its allowed folders and files by SQL and is then locked. A Connection
 * runs SQL directly, prepares statements or creates appenders, and a Database can take a callback
 * that answers for unknown table names.
 */
#include "platform/duckdb/database.hpp"

#include <duckdb.h>

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/duckdb/appender.hpp"
#include "platform/duckdb/prepared_statement.hpp"
#include "library.hpp"

namespace platform::duckdb {

namespace {

// Options every database of ours is opened with: nothing outside the
// database file may be read, written, downloaded or loaded.
constexpr std::pair<const char*, const char*> duckdb_locked_down_options[] = {
    {"autoinstall_known_extensions", "false"},
    {"autoload_known_extensions", "false"},
    {"enable_external_access", "false"},
};

duckdb_database as_db(void* h) { return static_cast<duckdb_database>(h); }
duckdb_connection as_con(void* h) { return static_cast<duckdb_connection>(h); }

// Opens `path` with the options given; the rest stays at DuckDB's defaults.
std::expected<duckdb_database, Error> open_with(const char* path,
                                                std::span<const std::pair<const char*, const char*>> options) {
  // Every other call needs a database: the one place the library comes in.
  if (const std::string& unloadable = detail::load_library(); !unloadable.empty()) {
    return std::unexpected(Error{unloadable});
  }
  duckdb_config config = nullptr;
  if (duckdb_create_config(&config) == DuckDBError) {
    duckdb_destroy_config(&config);
    return std::unexpected(Error{"could not create a database configuration"});
  }
  for (const auto& [name, value] : options) {
    if (duckdb_set_config(config, name, value) == DuckDBError) {
      duckdb_destroy_config(&config);
      return std::unexpected(Error{std::string("could not set ") + name});
    }
  }
  duckdb_database db = nullptr;
  char* error = nullptr;
  const auto state = duckdb_open_ext(path, &db, config, &error);
  // DuckDB has taken over the settings by now, so the configuration is released on success and
  // failure alike.
  duckdb_destroy_config(&config);
  if (state == DuckDBError) {
    Error e{error ? error : "could not open the database"};
    // The message was allocated by DuckDB and goes back through duckdb_free, after its text has
    // been copied into the Error.
    if (error) duckdb_free(error);
    return std::unexpected(std::move(e));
  }
  return db;
}

// A folder as an allowed prefix: DuckDB compares prefixes of path texts, so
// the trailing separator keeps "/data/in" from admitting "/data/inner".
std::string folder_prefix(const std::filesystem::path& folder) {
  // Normalising works on the text alone and does not follow symbolic links: "/data/./in" becomes
  // "/data/in/" here, and "/data/in/" stays as it is.
  std::string text = folder.lexically_normal().string();
  if (text.empty() || text.back() != '/') text.push_back('/');
  return text;
}

// `text` between two `quote`s, each `quote` inside doubled.
std::string enclosed(std::string_view text, char quote) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back(quote);
  // With a single quote as `quote`, it's becomes 'it''s', so a quote inside the text cannot end
  // the literal early and let the rest run as SQL.
  for (const char c : text) {
    if (c == quote) out.push_back(quote);
    out.push_back(c);
  }
  out.push_back(quote);
  return out;
}

}  // namespace

std::string string_literal(std::string_view text) { return enclosed(text, '\''); }

// For names of tables and columns, which SQL puts in double quotes; values belong in
// string_literal.
std::string quoted_identifier(std::string_view name) { return enclosed(name, '"'); }

std::expected<Database, Error> Database::open(const std::filesystem::path& file) {
  auto db = open_with(file.c_str(), duckdb_locked_down_options);
  if (!db) return std::unexpected(std::move(db.error()));
  return Database(*db);
}

std::expected<Database, Error> Database::open_in_memory(const AccessPolicy& policy, std::string_view memory_limit) {
  // The empty size and the zero thread count mean "not set", which leaves DuckDB's defaults in
  // place for both.
  return open_in_memory(policy, ResourceLimits{std::string(memory_limit), {}, 0});
}

std::expected<Database, Error> Database::open_in_memory(const AccessPolicy& policy, const ResourceLimits& limits) {
  // External access stays on until the allowed folders are set: DuckDB takes
  // no new folders once it is off.
  // DuckDB's default spill folder is ".tmp" in the working directory.
  const std::string temp = policy.temp_directory.string();
  // The list holds raw pointers, so `temp`, `limits` and the `threads` text below must live until
  // open_with returns.
  std::vector<std::pair<const char*, const char*>> options = {
      {"autoinstall_known_extensions", "false"},
      {"autoload_known_extensions", "false"},
      {"temp_directory", temp.c_str()},
  };
  if (!limits.memory_limit.empty()) options.emplace_back("memory_limit", limits.memory_limit.c_str());
  if (!limits.max_temp_directory_size.empty()) {
    options.emplace_back("max_temp_directory_size", limits.max_temp_directory_size.c_str());
  }
  const std::string threads = std::to_string(limits.threads);
  // Zero leaves the number of threads to DuckDB.
  if (limits.threads > 0) options.emplace_back("threads", threads.c_str());
  auto opened = open_with(":memory:", options);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // Wrapped at once, so that the early returns below close the database.
  Database db(*opened);
  auto con = db.connect();
  if (!con) return std::unexpected(std::move(con.error()));
  // For the folders /in and /out this builds SET allowed_directories = ['/in/', '/out/']; and with
  // no folders the list is empty.
  std::string sql = "SET allowed_directories = [";
  for (std::size_t i = 0; i < policy.allowed_directories.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += string_literal(folder_prefix(policy.allowed_directories[i]));
  }
  sql += "];";
  if (!policy.allowed_files.empty()) {
    sql += " SET allowed_paths = [";
    for (std::size_t i = 0; i < policy.allowed_files.size(); ++i) {
      if (i > 0) sql += ", ";
      // Files are matched by their whole path, so unlike folders they get no trailing separator.
      sql += string_literal(policy.allowed_files[i].lexically_normal().string());
    }
    sql += "];";
  }
  // The order matters: the lists come first, then external access goes off, and the lock comes
  // last because no setting can be changed after it. Later SQL on this database therefore cannot
  // widen the access again.
  sql += " SET enable_external_access = false; SET lock_configuration = true;";
  // If one of the settings fails, the database is closed and the error returned, so a caller does
  // not get a half-configured one.
  if (auto set = con->execute(sql); !set) return std::unexpected(std::move(set.error()));
  return db;
}

// A moved-from Database has a null handle, and its destructor closes nothing.
Database::Database(Database&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Database::~Database() {
  if (handle_) {
    auto db = as_db(handle_);
    duckdb_close(&db);
  }
}

std::expected<Connection, Error> Database::connect() {
  duckdb_connection con = nullptr;
  if (duckdb_connect(as_db(handle_), &con) == DuckDBError) {
    return std::unexpected(Error{"could not connect to the database"});
  }
  return Connection(con);
}

namespace {

// DuckDB calls this for a table name it cannot find. The callback has three outcomes: an error
// fails the query, no answer leaves the name to DuckDB, and an answer replaces the table with a
// call to a table function whose parameters are lists of text.
void ask_missing_table(duckdb_replacement_scan_info info, const char* name, void* data) {
  // Nothing may be thrown back into DuckDB.
  try {
    if (name == nullptr) return;
    const auto answer = (*static_cast<Database::MissingTable*>(data))(name);
    if (!answer) {
      duckdb_replacement_scan_set_error(info, answer.error().c_str());
    } else if (*answer) {
      duckdb_replacement_scan_set_function_name(info, (*answer)->function.c_str());
      duckdb_logical_type text = duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR);
      for (const auto& list : (*answer)->lists) {
        std::vector<duckdb_value> items;
        items.reserve(list.size());
        for (const auto& item : list) items.push_back(duckdb_create_varchar_length(item.data(), item.size()));
        duckdb_value value = duckdb_create_list_value(text, items.data(), items.size());
        // The list value holds its own copies of the items, and adding a parameter copies the list
        // in turn, so both are freed right after use.
        for (auto& item : items) duckdb_destroy_value(&item);
        duckdb_replacement_scan_add_parameter(info, value);
        duckdb_destroy_value(&value);
      }
      duckdb_destroy_logical_type(&text);
    }
  } catch (...) {}
}

// Given to DuckDB together with the callback, and called when it lets go of the replacement scan.
void drop_missing_table(void* data) { delete static_cast<Database::MissingTable*>(data); }

}  // namespace

void Database::on_missing_table(MissingTable missing) {
  // DuckDB keeps a bare pointer beyond this call, so the callback moves to the heap and
  // drop_missing_table frees it. A second call adds another callback beside the first and does not
  // replace it.
  auto* kept = new MissingTable(std::move(missing));
  duckdb_add_replacement_scan(as_db(handle_), &ask_missing_table, kept, &drop_missing_table);
}

Connection::Connection(Connection&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Connection::~Connection() {
  if (handle_) {
    auto con = as_con(handle_);
    duckdb_disconnect(&con);
  }
}

// `sql` may hold several statements separated by semicolons, as in open_in_memory; rows they
// return are dropped.
std::expected<void, Error> Connection::execute(std::string_view sql) {
  // The C API wants zero-terminated text, which a string_view does not promise.
  const std::string text(sql);
  duckdb_result result;
  const auto state = duckdb_query(as_con(handle_), text.c_str(), &result);
  std::expected<void, Error> outcome;
  if (state == DuckDBError) {
    const char* message = duckdb_result_error(&result);
    outcome = std::unexpected(Error{message ? message : "query failed"});
  }
  // The error text belongs to the result, so the result goes after the text was copied, and it
  // goes after a failure too.
  duckdb_destroy_result(&result);
  return outcome;
}

// The lock holds for the whole database, not just this connection, and lasts as long as the
// database is open.
std::expected<void, Error> Connection::lock_configuration() { return execute("SET lock_configuration = true;"); }

std::expected<PreparedStatement, Error> Connection::prepare(std::string_view sql) {
  const std::string text(sql);
  duckdb_prepared_statement statement = nullptr;
  if (duckdb_prepare(as_con(handle_), text.c_str(), &statement) == DuckDBError) {
    // A failed prepare still hands back a statement, which carries the error text. It must be read
    // before the statement is destroyed.
    const char* message = duckdb_prepare_error(statement);
    Error e{message ? message : "could not prepare the statement"};
    duckdb_destroy_prepare(&statement);
    return std::unexpected(std::move(e));
  }
  return PreparedStatement(statement);
}

std::expected<Appender, Error> Connection::appender(std::string_view table) {
  const std::string name(table);
  duckdb_appender appender = nullptr;
  // The null schema lets DuckDB look the table up in its default schema. The name is passed as
  // plain text, not as SQL, so it must not go through quoted_identifier.
  if (duckdb_appender_create(as_con(handle_), nullptr, name.c_str(), &appender) == DuckDBError) {
    const char* message = appender ? duckdb_appender_error(appender) : nullptr;
    Error e{message ? message : "could not create an appender"};
    duckdb_appender_destroy(&appender);
    return std::unexpected(std::move(e));
  }
  return Appender(appender);
}

// Meant for a call from another thread while a query runs here; that query then ends with an
// error.
void Connection::interrupt() noexcept { duckdb_interrupt(as_con(handle_)); }

}  // namespace platform::duckdb
