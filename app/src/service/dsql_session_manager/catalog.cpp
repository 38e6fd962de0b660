/*
 * Reads the catalog, the jobs and the index state of a DSQL database over one connection and turns
 * the results into the protocol's types. Queries go through one helper, and the engine's parsers
 * make typed records of the rows. Job checks carry a memo of the index from call to call, so that
 * its validity can still be asked for once the job is no longer found. Table descriptions combine
 * the parsed table with the active jobs to give each index a state, and derive from keys and
 * indexes whether rows can be edited. Small text scanners read index names and columns out of SQL.
 */
#include "corvabel_lib/service/dsql_session_manager/catalog.hpp"

#include <vector>

#include <corvabel/dsql/catalog/ddl.hpp>
#include <corvabel/dsql/catalog/sql.hpp>
#include <platform/base/log.hpp>

namespace corvabel_lib::service::dsql_session_manager::catalog {
namespace {

// The caller must make sure that at is inside the text; there is no range check here.
bool blank_at(std::string_view text, std::size_t at) {
  const char c = text[at];
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::size_t skip_blanks(std::string_view text, std::size_t at) {
  while (at < text.size() && blank_at(text, at)) ++at;
  return at;
}

// One word or punctuation mark of a statement. Unquoted words are stored in lower case, so
// keywords compare directly.
struct IndexToken {
  std::string text;
  bool quoted = false;
  // A quoted token never matches, so an index named "on" in quotes is read as a name and not as
  // the keyword.
  [[nodiscard]] bool is(std::string_view word) const { return !quoted && text == word; }
};

// Changes only A to Z and leaves the bytes of non-ASCII characters alone, whatever the locale.
std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Splits the head of a statement into tokens and stops quietly at the first character it can't
// read, such as a closing parenthesis, a comma or an unclosed quote. That is enough for
// created_index, which looks no further than the table after ON.
std::vector<IndexToken> index_tokens(std::string_view text) {
  std::vector<IndexToken> out;
  std::size_t at = 0;
  for (;;) {
    at = skip_blanks(text, at);
    if (at >= text.size()) break;
    const char c = text[at];
    if (c == '(' || c == '.' || c == ';') {
      out.push_back({std::string(1, c), false});
      ++at;
      continue;
    }
    auto read = leading_identifier(text.substr(at));
    if (!read) break;
    const bool quoted = c == '"';
    out.push_back({quoted ? read->first : ascii_lower(read->first), quoted});
    // The rest returned is a suffix of the text, so the difference in size is the position after
    // the identifier. The length of the name would not do, as quotes and doubled quotes are
    // missing from it.
    at = text.size() - read->second.size();
  }
  return out;
}

}  // namespace

// Gives the name and the text after it; that text is a view into the argument and must not outlive
// it. Unquoted names keep their case here, and index_tokens lowers them itself. Empty text, an
// unclosed quote or another leading character gives nullopt.
std::optional<std::pair<std::string, std::string_view>> leading_identifier(std::string_view text) {
  std::size_t at = skip_blanks(text, 0);
  if (at >= text.size()) return std::nullopt;
  if (text[at] == '"') {
    std::string name;
    for (std::size_t i = at + 1; i < text.size(); ++i) {
      if (text[i] != '"') {
        name.push_back(text[i]);
      } else if (i + 1 < text.size() && text[i + 1] == '"') {
        name.push_back('"');
        ++i;
      } else {
        return std::pair{std::move(name), text.substr(i + 1)};
      }
    }
    return std::nullopt;
  }
  const std::size_t start = at;
  // Every byte of a non-ASCII character counts as part of a letter.
  while (at < text.size()) {
    const auto c = static_cast<unsigned char>(text[at]);
    const bool word =
        c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '$' || c == '_';
    if (!word) break;
    ++at;
  }
  if (at == start) return std::nullopt;
  return std::pair{std::string(text.substr(start, at - start)), text.substr(at)};
}

// Recognises CREATE [UNIQUE] INDEX ASYNC and gives the index name with the schema of its table, if
// one is written. From CREATE INDEX ASYNC IF NOT EXISTS Idx ON app.t (id) it gives idx and app.
// Other statements, and an index without ASYNC or without a name, give nullopt.
std::optional<std::pair<std::string, std::optional<std::string>>> created_index(std::string_view text) {
  const std::vector<IndexToken> tokens = index_tokens(text);
  std::size_t at = 0;
  // Moves on only when the word matches, so optional words can be tried and their result ignored.
  auto take = [&](std::string_view word) {
    if (at < tokens.size() && tokens[at].is(word)) {
      ++at;
      return true;
    }
    return false;
  };
  if (!take("create")) return std::nullopt;
  (void)take("unique");
  if (!take("index") || !take("async")) return std::nullopt;
  if (at < tokens.size() && tokens[at].is("if")) {
    ++at;
    if (!take("not") || !take("exists")) return std::nullopt;
  }
  // A bare ON in this place means that the statement names no index, so there is no name to
  // return.
  if (at >= tokens.size() || tokens[at].is("on")) return std::nullopt;
  std::string name = tokens[at++].text;
  if (!take("on")) return std::nullopt;
  (void)take("only");
  std::optional<std::string> schema;
  // The token after ON is a schema only when a dot follows it; otherwise it is the table itself
  // and the schema stays empty.
  if (at + 1 < tokens.size() && tokens[at + 1].is(".")) schema = tokens[at].text;
  return std::pair{std::move(name), std::move(schema)};
}

namespace {

namespace engine = corvabel::dsql::catalog;
namespace proto = corvabel::protocol::dsql;
namespace table_sql = corvabel::dsql::table;
using corvabel::dsql::DsqlError;

// The return after the switch covers a value outside the enumerators.
std::string_view action_text(engine::ForeignKeyAction action) {
  switch (action) {
    case engine::ForeignKeyAction::NoAction:
      return "NO ACTION";
    case engine::ForeignKeyAction::Restrict:
      return "RESTRICT";
    case engine::ForeignKeyAction::Cascade:
      return "CASCADE";
    case engine::ForeignKeyAction::SetNull:
      return "SET NULL";
    case engine::ForeignKeyAction::SetDefault:
      return "SET DEFAULT";
  }
  return "NO ACTION";
}

// Submitted and processing jobs count as active. Both active_jobs and job_builds rely on this one
// test.
bool job_is_active(const engine::JobStatus& job) {
  return job.state.tag == engine::JobStateTag::Submitted || job.state.tag == engine::JobStateTag::Processing;
}

std::string_view trim_blanks(std::string_view text) {
  std::size_t start = skip_blanks(text, 0);
  std::size_t end = text.size();
  while (end > start && blank_at(text, end - 1)) --end;
  return text.substr(start, end - start);
}

// The key columns of a unique constraint or the primary key named `name`.
const std::vector<std::string>* owning_constraint_columns(const engine::TableDescription& table,
                                                          std::string_view name) {
  if (table.primary_key && table.primary_key->name == name) return &table.primary_key->columns;
  for (const auto& constraint : table.unique_constraints) {
    if (constraint.name == name) return &constraint.columns;
  }
  return nullptr;
}

}  // namespace

platform::async::Task<std::expected<TextRows, DsqlError>> query_rows(corvabel::dsql::PhysicalConnection& connection,
                                                                     std::string_view statement,
                                                                     std::vector<std::string> params) {
  // Without parameters this stays nullopt, which is not the same as an empty list of parameters.
  std::optional<std::vector<corvabel::dsql::Param>> bound;
  if (!params.empty()) {
    bound.emplace();
    bound->reserve(params.size());
    for (auto& value : params)
      bound->push_back(corvabel::dsql::Param{std::move(value), corvabel::dsql::ParamType::Unknown});
  }
  // The statement is only a view until it is copied here, so the text behind it must live at least
  // that long.
  auto reading = corvabel::dsql::session::read_rows(connection, std::string(statement), std::move(bound));
  auto rows = co_await std::move(reading);
  if (!rows) co_return std::unexpected(std::move(rows.error()).into_error());
  co_return std::move(*rows);
}

// The two queries run one after the other on the same connection. The first failure ends the load,
// so a catalog is returned complete or not at all.
platform::async::Task<std::expected<CatalogLoad, DsqlError>> load_catalog(
    corvabel::dsql::PhysicalConnection& connection) {
  auto reading_schemas = query_rows(connection, engine::sql::schemas, {});
  auto schema_rows = co_await std::move(reading_schemas);
  if (!schema_rows) co_return std::unexpected(std::move(schema_rows.error()));
  auto schemas = engine::parse_schemas(*schema_rows);
  if (!schemas) co_return std::unexpected(std::move(schemas.error()));
  auto reading_tables = query_rows(connection, engine::sql::tables(), {});
  auto table_rows = co_await std::move(reading_tables);
  if (!table_rows) co_return std::unexpected(std::move(table_rows.error()));
  auto tables = engine::parse_tables(*table_rows);
  if (!tables) co_return std::unexpected(std::move(tables.error()));
  co_return CatalogLoad{std::move(*schemas), std::move(*tables)};
}

// Job information is an extra: a failed query or parse is logged and gives an empty list, so the
// caller sees no difference between that and no active jobs.
platform::async::Task<std::vector<engine::JobStatus>> active_jobs(corvabel::dsql::PhysicalConnection& connection) {
  auto reading = query_rows(connection, engine::sql::jobs, {});
  auto rows = co_await std::move(reading);
  if (!rows) {
    platform::base::log::debug(kCatalogLogTarget, "DSQL jobs are unavailable: {}", rows.error().display());
    co_return std::vector<engine::JobStatus>{};
  }
  auto jobs = engine::parse_jobs(*rows);
  if (!jobs) {
    platform::base::log::debug(kCatalogLogTarget, "DSQL jobs are unavailable: {}", jobs.error().display());
    co_return std::vector<engine::JobStatus>{};
  }
  std::erase_if(*jobs, [](const engine::JobStatus& job) { return !job_is_active(job); });
  co_return std::move(*jobs);
}

// Answers whether the index in the memo is valid. Nullopt means not known: the memo names no
// index, the query or its parsing failed, or no such index was found.
platform::async::Task<std::optional<bool>> index_validity(corvabel::dsql::PhysicalConnection& connection,
                                                          JobMemo memo) {
  std::string_view statement;
  std::vector<std::string> params;
  // The object id is preferred, as it identifies the index without any guess about its schema.
  if (memo.object_id) {
    statement = engine::sql::index_validity_by_oid;
    params.push_back(*memo.object_id);
  } else if (memo.object_name) {
    statement = engine::sql::index_validity_by_name;
    const std::string& name = *memo.object_name;
    // A name with a dot is split at the first one: app.idx gives the parameters app and idx. A
    // bare idx takes the schema from the memo, or public when there is none.
    if (const auto dot = name.find('.'); dot != std::string::npos) {
      params.push_back(name.substr(0, dot));
      params.push_back(name.substr(dot + 1));
    } else {
      params.push_back(memo.schema ? *memo.schema : std::string("public"));
      params.push_back(name);
    }
  } else {
    co_return std::nullopt;
  }
  auto reading = query_rows(connection, statement, std::move(params));
  auto rows = co_await std::move(reading);
  if (!rows) {
    platform::base::log::debug(kCatalogLogTarget, "The DSQL index check after a purged job failed: {}",
                               rows.error().display());
    co_return std::nullopt;
  }
  auto validity = engine::parse_index_validity(*rows);
  if (!validity) {
    platform::base::log::debug(kCatalogLogTarget, "The DSQL index check after a purged job failed: {}",
                               validity.error().display());
    co_return std::nullopt;
  }
  if (!*validity) co_return std::nullopt;
  co_return (*validity)->is_valid;
}

// Asks for one job and returns its state with an updated memo, which the caller should pass to the
// next check; otherwise what this row told about the index is lost.
platform::async::Task<std::expected<JobCheck, DsqlError>> job_status(corvabel::dsql::PhysicalConnection& connection,
                                                                     std::string job_id, JobMemo memo) {
  // The id is copied into the parameters because it is compared with the returned rows below.
  auto reading = query_rows(connection, engine::sql::job, {job_id});
  auto rows = co_await std::move(reading);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  auto jobs = engine::parse_jobs(*rows);
  if (!jobs) co_return std::unexpected(std::move(jobs.error()));
  std::optional<engine::JobStatus> row;
  for (auto& job : *jobs) {
    if (job.job_id == job_id) {
      row = std::move(job);
      break;
    }
  }
  if (row) {
    // Only values present in the row replace those in the memo. A row without a name or id
    // therefore doesn't erase what an earlier check learned.
    if (row->object_name) memo.object_name = row->object_name;
    if (row->object_id) memo.object_id = row->object_id;
  }
  const engine::JobOutcome outcome = engine::job_outcome(row);
  JobCheck check;
  switch (outcome.tag) {
    case engine::JobOutcomeTag::Pending:
      check.state = outcome.pending_state == engine::JobStateTag::Submitted ? proto::DsqlJobState::submitted
                                                                            : proto::DsqlJobState::processing;
      break;
    case engine::JobOutcomeTag::Completed:
      check.state = proto::DsqlJobState::completed;
      break;
    case engine::JobOutcomeTag::Failed:
      check.state = proto::DsqlJobState::failed;
      check.details = outcome.details;
      break;
    case engine::JobOutcomeTag::Unknown:
      // A state that isn't recognised is shown as still processing, with its text in the details,
      // rather than as an end state.
      check.state = proto::DsqlJobState::processing;
      check.details = "DSQL reports the job as " + outcome.unknown + ".";
      break;
    // The job can no longer tell how it ended, so the index itself is asked. The memo is passed by
    // value and stays whole for the move after the switch.
    case engine::JobOutcomeTag::NotFound: {
      check.state = proto::DsqlJobState::unknown;
      auto checking = index_validity(connection, memo);
      check.index_valid = co_await std::move(checking);
      break;
    }
  }
  check.memo = std::move(memo);
  co_return check;
}

proto::DsqlRelationKind relation_kind(const engine::RelationKind& kind) {
  switch (kind.tag) {
    case engine::RelationKindTag::Table:
    // Kinds without a counterpart in the protocol are shown as tables.
    case engine::RelationKindTag::Other:
      return proto::DsqlRelationKind::table;
    case engine::RelationKindTag::View:
      return proto::DsqlRelationKind::view;
    case engine::RelationKindTag::MaterializedView:
      return proto::DsqlRelationKind::materialized_view;
    case engine::RelationKindTag::PartitionedTable:
      return proto::DsqlRelationKind::partitioned_table;
    case engine::RelationKindTag::ForeignTable:
      return proto::DsqlRelationKind::foreign_table;
  }
  return proto::DsqlRelationKind::table;
}

proto::DsqlCatalog to_protocol_catalog(std::string connection_id, const std::vector<engine::CatalogSchema>& schemas,
                                       const std::vector<engine::TableSummary>& tables, std::string loaded_at) {
  proto::DsqlCatalog out;
  out.connection_id = std::move(connection_id);
  out.schemas.reserve(schemas.size());
  for (const auto& schema : schemas) out.schemas.push_back(proto::DsqlSchema{schema.name});
  out.tables.reserve(tables.size());
  for (const auto& table : tables) {
    out.tables.push_back(proto::DsqlTableSummary{table.schema, table.name, relation_kind(table.kind),
                                                 table.estimated_rows, std::nullopt});
  }
  out.loaded_at = std::move(loaded_at);
  out.is_stale = false;
  return out;
}

// Builds the description shown for a table. The jobs are used only to tell an index still being
// built from one that is invalid; with an empty list, a ready index that isn't valid is reported
// as invalid.
proto::DsqlTableDescription to_protocol_description(const engine::TableDescription& table,
                                                    std::span<const engine::JobStatus> jobs) {
  proto::DsqlTableDescription out;
  out.schema = table.schema;
  out.name = table.name;
  out.kind = relation_kind(table.kind);
  for (const auto& column : table.columns) {
    std::optional<std::string> identity;
    // The protocol carries identity as SQL text; a column without identity leaves it empty.
    if (column.identity) identity = *column.identity == engine::IdentityKind::Always ? "ALWAYS" : "BY DEFAULT";
    out.columns.push_back(proto::DsqlColumnDescription{column.name, column.data_type, column.domain_base_type,
                                                       column.nullable, column.default_value, std::move(identity),
                                                       column.generated, column.comment});
  }
  if (table.primary_key) out.primary_key = table.primary_key->columns;
  for (const auto& index : table.indexes) {
    // A valid index is valid and one that isn't ready is building, whatever the jobs say. One that
    // is ready but not valid is building only while an active job names it; otherwise this initial
    // invalid stands.
    proto::DsqlIndexState state = proto::DsqlIndexState::invalid;
    if (index.is_valid || !index.is_ready) {
      state = index.is_valid ? proto::DsqlIndexState::valid : proto::DsqlIndexState::building;
    } else if (job_builds(jobs, table.schema, index.name)) {
      state = proto::DsqlIndexState::building;
    }
    out.indexes.push_back(proto::DsqlIndexDescription{index.name, index.definition.value_or(std::string()),
                                                      index.is_unique, index.is_primary, state});
  }
  for (const auto& key : table.foreign_keys) {
    out.foreign_keys.push_back(proto::DsqlForeignKeyDescription{
        key.name, key.columns, key.referenced_schema, key.referenced_table, key.referenced_columns,
        std::string(action_text(key.on_delete)), std::string(action_text(key.on_update))});
  }
  out.estimated_rows = table.estimated_rows;
  out.comment = table.comment;
  out.ddl = corvabel::dsql::catalog::ddl::table_ddl(
      table, corvabel::dsql::catalog::ddl::DdlOptions{.async_indexes = true, .comments = true});
  const table_sql::TableShape shape = table_shape(table);
  out.editability.reason = table_sql::editing_unavailable_reason(shape);
  // The table can be edited exactly when there is no reason against it, so the two fields can't
  // contradict each other.
  out.editability.editable = !out.editability.reason;
  if (out.editability.editable && shape.key) out.editability.key_columns = shape.key->columns;
  return out;
}

// Reduces a description to what the editing rules need: the columns, how their values arise, and
// the key chosen from the primary key and the indexes.
table_sql::TableShape table_shape(const engine::TableDescription& table) {
  table_sql::TableShape shape;
  shape.table = table_sql::TableRef{table.schema, table.name};
  for (const auto& column : table.columns) {
    table_sql::Generation generation = table_sql::Generation::Plain;
    // Comparing an empty optional with a value is false, so columns without identity fall through
    // to the test for generated ones.
    if (column.identity == engine::IdentityKind::Always) {
      generation = table_sql::Generation::IdentityAlways;
    } else if (column.identity == engine::IdentityKind::ByDefault) {
      generation = table_sql::Generation::IdentityByDefault;
    } else if (column.generated) {
      generation = table_sql::Generation::Generated;
    }
    shape.columns.push_back(table_sql::TableColumn{column.name, column.data_type, column.domain_base_type,
                                                   column.nullable, column.default_value.has_value(), generation});
  }
  std::vector<table_sql::IndexCandidate> candidates;
  for (const auto& index : table.indexes) {
    table_sql::IndexCandidate candidate;
    candidate.name = index.name;
    candidate.unique = index.is_unique;
    candidate.valid = index.is_valid;
    const std::vector<std::string>* owned =
        index.constraint_name ? owning_constraint_columns(table, *index.constraint_name) : nullptr;
    // The columns of a constraint come from the catalog and need no parsing. Flags for partial and
    // expression keep their defaults here, since PostgreSQL constraints can't be built on such
    // indexes.
    if (owned && !owned->empty()) {
      candidate.columns = *owned;
    } else if (auto read = index.definition ? index_columns(*index.definition) : std::nullopt) {
      candidate.columns = std::move(read->columns);
      candidate.partial = read->partial;
      candidate.has_expression = read->has_expression;
    } else {
      // With no readable definition the columns are unknown. Marking the candidate as holding an
      // expression keeps its empty column list from looking like a plain one.
      candidate.has_expression = true;
    }
    candidates.push_back(std::move(candidate));
  }
  std::vector<std::string> primary_key;
  if (table.primary_key) primary_key = table.primary_key->columns;
  shape.key = table_sql::choose_key(primary_key, candidates, shape.columns);
  return shape;
}

// Reads the key columns out of an index definition. From "... USING btree (a, lower(b)) WHERE (c >
// 0)" it gives the column a, has_expression for lower(b), and partial. Expressions are missing
// from the columns, so the list is complete only when has_expression is false. Nullopt means that
// no closed column list was found.
std::optional<IndexColumns> index_columns(std::string_view definition) {
  const std::size_t using_at = definition.find(" USING ");
  if (using_at == std::string_view::npos) return std::nullopt;
  // The 7 is the length of " USING " with both blanks, so the search starts at the access method
  // and finds the parenthesis after it.
  const std::size_t open = definition.find('(', using_at + 7);
  if (open == std::string_view::npos) return std::nullopt;
  // Walk to the parenthesis that closes the list, splitting at top-level commas.
  std::vector<std::string_view> parts;
  std::size_t depth = 0;
  std::size_t part_start = open + 1;
  std::optional<std::size_t> close;
  char quote = 0;
  // The walk starts on the opening parenthesis itself, which raises depth to 1, and ends at the
  // matching one. Columns in a later INCLUDE list are therefore not taken for key columns.
  for (std::size_t i = open; i < definition.size() && !close; ++i) {
    const char c = definition[i];
    if (quote != 0) {
      // A doubled quote closes and at once reopens the quoted part, so commas and parentheses in
      // such a name still don't count.
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (depth == 0) return std::nullopt;
      if (depth == 1) {
        parts.push_back(definition.substr(part_start, i - part_start));
        close = i;
      }
      // For lower(b) depth goes from 2 back to 1 here, and the list goes on; commas inside such a
      // call are seen at depth 2 and don't split.
      --depth;
    } else if (c == ',' && depth == 1) {
      parts.push_back(definition.substr(part_start, i - part_start));
      part_start = i + 1;
    }
  }
  if (!close) return std::nullopt;
  IndexColumns out;
  for (std::string_view part : parts) {
    part = trim_blanks(part);
    if (part.starts_with('(')) {
      out.has_expression = true;
      continue;
    }
    auto identifier = leading_identifier(part);
    // A name followed by a parenthesis is a function call and not a column. Other words after the
    // name, such as DESC, are ignored and the name is kept.
    if (!identifier || trim_blanks(identifier->second).starts_with('(')) {
      out.has_expression = true;
      continue;
    }
    out.columns.push_back(std::move(identifier->first));
  }
  // Only the text after the list is searched, so a WHERE inside the list can't make the index look
  // partial.
  out.partial = definition.substr(*close + 1).find(" WHERE ") != std::string_view::npos;
  return out;
}

// Tells whether an active job works on the index. The name in a job may be bare or carry a schema,
// and jobs without a name are passed over.
bool job_builds(std::span<const engine::JobStatus> jobs, std::string_view schema, std::string_view index) {
  for (const auto& job : jobs) {
    if (!job_is_active(job) || !job.object_name) continue;
    const std::string& name = *job.object_name;
    // A bare name holds no schema, so it matches on the index name alone.
    if (name == index) return true;
    // Compares with schema.index without building a string. For app and idx the name must have 3 +
    // 1 + 3 = 7 characters; this test comes first, so that reading the dot at position 3 stays in
    // range and the two parts can't overlap.
    if (name.size() == schema.size() + 1 + index.size() && name.starts_with(schema) && name[schema.size()] == '.' &&
        name.ends_with(index))
      return true;
  }
  return false;
}

}  // namespace corvabel_lib::service::dsql_session_manager::catalog
