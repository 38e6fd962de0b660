/*
 * Turns catalog query results, rows of column names with optional text values, into typed schemas,
 * tables, domains, jobs, index validity and table descriptions. The parsers wrap a row in Fields,
 * which looks columns up by name and builds errors that carry the query's label and the column.
 * The first value that can't be accepted ends the parse with such an error, so no partial result
 * is returned. parse_table_description joins several results: it gathers identity options and
 * constraint columns into maps by name first, then draws on them while it reads the columns and
 * constraints.
 */
#include "corvabel/dsql/catalog/catalog.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "engine_text.hpp"

namespace corvabel::dsql::catalog {

namespace catalog_detail {

constexpr std::string_view kMissing = "is missing or NULL";
constexpr std::string_view kUnexpected = "has an unexpected value";
constexpr std::string_view kNotBoolean = "is not a boolean";
constexpr std::string_view kNotNumber = "is not a number";

// A trimmed decimal integer of T with the signs `allow_minus` permits (a
// single "+" is always allowed); nothing on any other text or overflow.
template <class T>
std::optional<T> parse_decimal(std::string_view raw, bool allow_minus) {
  std::string_view text = engine_text::trim_white_space(raw);
  bool negative = false;
  // Takes off at most one sign. A minus that isn't allowed stays in the text and fails the digit
  // check below, as does a second sign.
  if (!text.empty() && (text.front() == '+' || (allow_minus && text.front() == '-'))) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Also refuses a lone sign, inner spaces and decimal points; outer white space is already gone.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // Parse the magnitude wide enough to hold |min|, then range-check.
  unsigned long long magnitude = 0;
  // A magnitude beyond unsigned long long fails here; the narrower range of T is checked
  // afterwards.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (negative) {
    // The smallest value lies one further from zero than the largest. For a 32-bit T the limit is
    // 2147483648, so "-2147483648" gives the minimum and "-2147483649" gives nothing. The minimum
    // is returned directly because, for a 64-bit T, negating 2^63 as a long long would overflow.
    const auto limit = static_cast<unsigned long long>(std::numeric_limits<T>::max()) + 1ULL;
    if (magnitude > limit) return std::nullopt;
    if (magnitude == limit) return std::numeric_limits<T>::min();
    return static_cast<T>(-static_cast<long long>(magnitude));
  }
  if (magnitude > static_cast<unsigned long long>(std::numeric_limits<T>::max())) return std::nullopt;
  return static_cast<T>(magnitude);
}

// A 64-bit float as the text spells it (no trimming): decimal or exponent
// form with one optional sign, or inf, infinity and nan in any case.
std::optional<double> parse_float(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  // from_chars accepts a leading minus but no plus, so the sign is taken off here and put back at
  // the end. The check that follows refuses a second sign, since from_chars would otherwise read
  // "--1" as a signed number.
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body.empty() || body.front() == '+' || body.front() == '-') return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  // Comes before the range check because from_chars reports where the number ends even when it is
  // out of range: "1e999x" is refused for its trailing letter instead of being read as infinite.
  // Text that isn't a number at all leaves `end` at the start and is refused here too.
  if (end != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too large is infinite, too small is zero.
    const auto e = body.find_first_of("eE");
    // The sign of the exponent tells the two cases apart: "1e999" becomes infinity and "1e-999"
    // becomes zero.
    const bool tiny = e != std::string_view::npos && e + 1 < body.size() && body[e + 1] == '-';
    value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// The first three names must match exactly, while the pg_toast and pg_temp_ families match by
// prefix because their names go on with a number or a further word. The underscore in "pg_temp_"
// matters: a schema called pg_temporary is not hidden.
bool is_system_schema(std::string_view name) {
  return name == "pg_catalog" || name == "information_schema" || name == "sys" || name.starts_with("pg_toast") ||
         name.starts_with("pg_temp_");
}

}  // namespace catalog_detail

using namespace catalog_detail;

// ---- Fields ------------------------------------------------------------------

const std::optional<std::string>* Fields::find(std::string_view column) const {
  // A null pointer means that the row has no such column; a pointer to an empty optional means
  // that the value is NULL. If a name occurs twice, the first one wins.
  for (const auto& [name, value] : *row_)
    if (name == column) return &value;
  return nullptr;
}

DsqlError Fields::error(std::string_view column, std::string_view reason) const {
  return DsqlError::internal(fmt::format("Unexpected DSQL catalog result ({}): column {} {}", label_, column, reason));
}

// Folds a missing column and a NULL into one empty answer, on which the other readers build. The
// view points at the row's own string, so a result that must outlive the row needs a copy.
std::optional<std::string_view> Fields::text(std::string_view column) const {
  const auto* value = find(column);
  if (value == nullptr || !value->has_value()) return std::nullopt;
  return std::string_view(**value);
}

std::expected<std::string_view, DsqlError> Fields::required(std::string_view column) const {
  auto value = text(column);
  if (!value) return std::unexpected(error(column, kMissing));
  return *value;
}

// A missing or NULL flag is no error but an empty value, which leaves the default to the caller.
// Text other than the four spellings below is an error, even "T" or "1".
std::expected<std::optional<bool>, DsqlError> Fields::optional_flag(std::string_view column) const {
  auto value = text(column);
  if (!value) return std::optional<bool>{};
  if (*value == "t" || *value == "true") return std::optional<bool>(true);
  if (*value == "f" || *value == "false") return std::optional<bool>(false);
  return std::unexpected(error(column, kNotBoolean));
}

std::expected<std::uint32_t, DsqlError> Fields::required_u32(std::string_view column) const {
  auto value = required(column);
  if (!value) return std::unexpected(std::move(value.error()));
  // No minus is allowed, so "-1" is reported as unexpected instead of wrapping to 4294967295.
  auto parsed = parse_decimal<std::uint32_t>(*value, false);
  if (!parsed) return std::unexpected(error(column, kUnexpected));
  return *parsed;
}

std::expected<std::optional<std::int32_t>, DsqlError> Fields::optional_i32(std::string_view column) const {
  auto value = text(column);
  if (!value) return std::optional<std::int32_t>{};
  // A minus is allowed, as PostgreSQL writes -1 for a type without a modifier.
  auto parsed = parse_decimal<std::int32_t>(*value, true);
  if (!parsed) return std::unexpected(error(column, kUnexpected));
  return std::optional<std::int32_t>(*parsed);
}

// ---- Enumerations ------------------------------------------------------------

RelationKind RelationKind::from_relkind(std::string_view relkind) {
  if (relkind == "r") return {RelationKindTag::Table, {}};
  if (relkind == "v") return {RelationKindTag::View, {}};
  if (relkind == "m") return {RelationKindTag::MaterializedView, {}};
  if (relkind == "p") return {RelationKindTag::PartitionedTable, {}};
  if (relkind == "f") return {RelationKindTag::ForeignTable, {}};
  // An unlisted code keeps its text, so a relation of another kind doesn't fail the whole list.
  return {RelationKindTag::Other, std::string(relkind)};
}

JobState JobState::parse(std::string_view status) {
  // Compared without outer white space and ASCII case, so " COMPLETED " is Completed. An unlisted
  // status is kept exactly as it came, not in the lowered form.
  std::string lowered(engine_text::trim_white_space(status));
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lowered == "submitted") return {JobStateTag::Submitted, {}};
  if (lowered == "processing") return {JobStateTag::Processing, {}};
  if (lowered == "completed") return {JobStateTag::Completed, {}};
  if (lowered == "failed") return {JobStateTag::Failed, {}};
  return {JobStateTag::Other, std::string(status)};
}

// Takes PostgreSQL's one-letter action codes. Empty, longer or unlisted text gives nothing, and
// the caller picks the fallback.
std::optional<ForeignKeyAction> foreign_key_action_from_code(std::string_view code) {
  if (code.size() != 1) return std::nullopt;
  switch (code[0]) {
    case 'a':
      return ForeignKeyAction::NoAction;
    case 'r':
      return ForeignKeyAction::Restrict;
    case 'c':
      return ForeignKeyAction::Cascade;
    case 'n':
      return ForeignKeyAction::SetNull;
    case 'd':
      return ForeignKeyAction::SetDefault;
    default:
      return std::nullopt;
  }
}

// ---- List parsers ------------------------------------------------------------

std::expected<std::vector<CatalogSchema>, DsqlError> parse_schemas(std::span<const CatalogRow> rows) {
  std::vector<CatalogSchema> out;
  for (const auto& row : rows) {
    const Fields fields(row, "schemas");
    auto name = fields.required("schema_name");
    if (!name) return std::unexpected(std::move(name.error()));
    // The name is required before this test, so a NULL name is an error and not a row to skip.
    if (is_system_schema(*name)) continue;
    out.push_back({std::string(*name)});
  }
  return out;
}

// An empty value means that there is no usable estimate, which differs from an estimate of 0.
// Views and materialized views return before reltuples is read, so even a malformed number there
// does no harm.
std::expected<std::optional<std::int64_t>, DsqlError> row_estimate(const Fields& fields, const RelationKind& kind) {
  if (kind.tag == RelationKindTag::View || kind.tag == RelationKindTag::MaterializedView)
    return std::optional<std::int64_t>{};
  auto text = fields.text("reltuples");
  if (!text) return std::optional<std::int64_t>{};
  auto value = parse_float(*text);
  if (!value) return std::unexpected(fields.error("reltuples", kNotNumber));
  // PostgreSQL writes -1 for a table whose rows were never counted, so a negative number means
  // unknown here. NaN and infinity can't become an integer and are treated alike.
  if (std::isnan(*value) || std::isinf(*value) || *value < 0) return std::optional<std::int64_t>{};
  // Halves round away from zero, so 2.5 becomes 3. The cap below has to come before the cast,
  // because converting a double outside the integer's range is undefined.
  const double rounded = std::round(*value);
  // 2^63 is the first double past the largest 64-bit integer.
  if (rounded >= 9223372036854775808.0) return std::optional<std::int64_t>(std::numeric_limits<std::int64_t>::max());
  return std::optional<std::int64_t>(static_cast<std::int64_t>(rounded));
}

std::expected<std::vector<TableSummary>, DsqlError> parse_tables(std::span<const CatalogRow> rows) {
  std::vector<TableSummary> out;
  for (const auto& row : rows) {
    const Fields fields(row, "tables");
    auto schema = fields.required("schema_name");
    if (!schema) return std::unexpected(std::move(schema.error()));
    // Skipped before the other columns are read, so a malformed relkind or estimate in a system
    // schema can't fail the list.
    if (is_system_schema(*schema)) continue;
    auto relkind = fields.required("relkind");
    if (!relkind) return std::unexpected(std::move(relkind.error()));
    RelationKind kind = RelationKind::from_relkind(*relkind);
    auto estimate = row_estimate(fields, kind);
    if (!estimate) return std::unexpected(std::move(estimate.error()));
    auto name = fields.required("table_name");
    if (!name) return std::unexpected(std::move(name.error()));
    out.push_back({std::string(*schema), std::string(*name), std::move(kind), *estimate});
  }
  return out;
}

std::expected<std::vector<decode::DomainInfo>, DsqlError> parse_domains(std::span<const CatalogRow> rows) {
  std::vector<decode::DomainInfo> out;
  for (const auto& row : rows) {
    const Fields fields(row, "domains");
    auto oid = fields.required_u32("type_oid");
    if (!oid) return std::unexpected(std::move(oid.error()));
    auto schema = fields.required("schema_name");
    if (!schema) return std::unexpected(std::move(schema.error()));
    auto name = fields.required("type_name");
    if (!name) return std::unexpected(std::move(name.error()));
    auto base = fields.required_u32("base_type_oid");
    if (!base) return std::unexpected(std::move(base.error()));
    auto modifier = fields.optional_i32("base_type_modifier");
    if (!modifier) return std::unexpected(std::move(modifier.error()));
    decode::DomainInfo domain;
    domain.oid = *oid;
    domain.schema = std::string(*schema);
    domain.name = std::string(*name);
    domain.base_type_oid = *base;
    // PostgreSQL uses -1 for "no modifier", so NULL and a missing column come out the same as an
    // explicit -1.
    domain.base_type_modifier = modifier->value_or(-1);
    out.push_back(std::move(domain));
  }
  return out;
}

std::expected<std::vector<JobStatus>, DsqlError> parse_jobs(std::span<const CatalogRow> rows) {
  std::vector<JobStatus> out;
  for (const auto& row : rows) {
    const Fields fields(row, "sys.jobs");
    auto id = fields.required("job_id");
    if (!id) return std::unexpected(std::move(id.error()));
    auto status = fields.required("status");
    if (!status) return std::unexpected(std::move(status.error()));
    JobStatus job;
    job.job_id = std::string(*id);
    job.state = JobState::parse(*status);
    // Walks the whole row instead of looking names up, so that columns without a field of their
    // own land in `extra` and nothing is lost. job_id and status are passed over because they were
    // read above. If a name occurs twice the last one wins here, while the lookups above take the
    // first.
    for (const auto& [name, value] : row) {
      std::optional<std::string>* slot = nullptr;
      if (name == "details")
        slot = &job.details;
      else if (name == "job_type")
        slot = &job.job_type;
      else if (name == "object_name")
        slot = &job.object_name;
      else if (name == "object_id")
        slot = &job.object_id;
      else if (name == "class_id")
        slot = &job.class_id;
      else if (name == "start_time")
        slot = &job.start_time;
      else if (name == "update_time")
        slot = &job.update_time;
      else if (name == "job_id" || name == "status")
        continue;
      if (slot != nullptr)
        *slot = value;
      else
        job.extra.insert_or_assign(name, value);
    }
    out.push_back(std::move(job));
  }
  return out;
}

// Folds the two unfinished states into Pending and keeps the exact one in pending_state. Details
// are copied on failure only, and an unlisted state passes its raw status text on in `unknown`.
// Without a job the outcome stays as default-constructed.
JobOutcome job_outcome(const std::optional<JobStatus>& job) {
  JobOutcome outcome;
  if (!job) return outcome;
  switch (job->state.tag) {
    case JobStateTag::Submitted:
    case JobStateTag::Processing:
      outcome.tag = JobOutcomeTag::Pending;
      outcome.pending_state = job->state.tag;
      break;
    case JobStateTag::Completed:
      outcome.tag = JobOutcomeTag::Completed;
      break;
    case JobStateTag::Failed:
      outcome.tag = JobOutcomeTag::Failed;
      outcome.details = job->details;
      break;
    case JobStateTag::Other:
      outcome.tag = JobOutcomeTag::Unknown;
      outcome.unknown = job->state.other;
      break;
  }
  return outcome;
}

// No rows gives an empty value and not an error, so callers can tell an index that wasn't found
// from a result that can't be read. Only the first row is looked at.
std::expected<std::optional<IndexValidity>, DsqlError> parse_index_validity(std::span<const CatalogRow> rows) {
  if (rows.empty()) return std::optional<IndexValidity>{};
  const Fields fields(rows.front(), "index validity");
  auto valid = fields.optional_flag("is_valid");
  if (!valid) return std::unexpected(std::move(valid.error()));
  // optional_flag lets NULL through, so the presence of this flag has to be checked here.
  if (!*valid) return std::unexpected(fields.error("is_valid", kMissing));
  auto ready = fields.optional_flag("is_ready");
  if (!ready) return std::unexpected(std::move(ready.error()));
  // Without is_ready the index counts as ready; is_valid has no such default, as the check above
  // shows.
  return std::optional<IndexValidity>(IndexValidity{**valid, ready->value_or(true)});
}

// ---- Table description -------------------------------------------------------

namespace catalog_detail {

// Copies a looked-up view into a string, so the parsed result doesn't depend on the catalog rows
// staying alive. Absent stays absent, and empty text stays empty text.
std::optional<std::string> owned(std::optional<std::string_view> text) {
  return text ? std::optional<std::string>(std::string(*text)) : std::nullopt;
}

// One constraint column, held until its constraint is read. `position` is used only for sorting,
// and `referenced` stays empty when the row names no referenced column.
struct GatheredColumn {
  std::int64_t position = 0;
  std::string column;
  std::optional<std::string> referenced;
};

}  // namespace catalog_detail

// Reads one column row. The sequence options come in a map by column name because they stem from a
// separate result, so that map must be complete before the first call.
std::expected<ColumnDescription, DsqlError> parse_column(
    const Fields& fields, const std::map<std::string, IdentityOptions, std::less<>>& identity_options) {
  ColumnDescription column;
  auto name = fields.required("column_name");
  if (!name) return std::unexpected(std::move(name.error()));
  column.name = std::string(*name);
  // Only the codes 'a' and 'd' set an identity; NULL, empty and other texts leave the column
  // without one.
  if (auto identity = fields.text("identity"); identity && identity->size() == 1) {
    if ((*identity)[0] == 'a') column.identity = IdentityKind::Always;
    if ((*identity)[0] == 'd') column.identity = IdentityKind::ByDefault;
  }
  // PostgreSQL stores the expression of a generated column in the same place as a default, so this
  // flag decides at the end which of the two fields receives default_expression. NULL and blank
  // text both mean that the column isn't generated.
  const auto generated_flag = fields.text("generated");
  const bool is_generated = generated_flag && !engine_text::trim_white_space(*generated_flag).empty();
  auto default_expression = owned(fields.text("default_expression"));
  auto position_text = fields.required("position");
  if (!position_text) return std::unexpected(std::move(position_text.error()));
  auto position = parse_decimal<std::int32_t>(*position_text, true);
  if (!position) return std::unexpected(fields.error("position", kUnexpected));
  column.position = *position;
  auto data_type = fields.required("data_type");
  if (!data_type) return std::unexpected(std::move(data_type.error()));
  column.data_type = std::string(*data_type);
  auto oid = fields.required_u32("type_oid");
  if (!oid) return std::unexpected(std::move(oid.error()));
  column.type_oid = *oid;
  auto modifier = fields.optional_i32("type_modifier");
  if (!modifier) return std::unexpected(std::move(modifier.error()));
  column.type_modifier = modifier->value_or(-1);
  column.domain_base_type = owned(fields.text("domain_base_type"));
  auto not_null = fields.optional_flag("not_null");
  if (!not_null) return std::unexpected(std::move(not_null.error()));
  // An absent flag counts as nullable: not_null is then read as false and inverted.
  column.nullable = !not_null->value_or(false);
  // Options are attached to identity columns only. An identity column without a matching sequence
  // row keeps identity_options unset, which is not an error.
  if (column.identity) {
    if (auto found = identity_options.find(column.name); found != identity_options.end())
      column.identity_options = found->second;
  }
  column.comment = owned(fields.text("comment"));
  if (is_generated)
    column.generated = std::move(default_expression);
  else
    column.default_value = std::move(default_expression);
  return column;
}

std::expected<std::optional<TableDescription>, DsqlError> parse_table_description(const DescribeRows& rows) {
  // No relation row means that the table wasn't found, reported as an empty value, not an error;
  // the other results are then ignored.
  if (rows.relation.empty()) return std::optional<TableDescription>{};
  const Fields relation(rows.relation.front(), "describe relation");
  TableDescription table;

  auto relkind = relation.required("relkind");
  if (!relkind) return std::unexpected(std::move(relkind.error()));
  table.kind = RelationKind::from_relkind(*relkind);
  auto estimate = row_estimate(relation, table.kind);
  if (!estimate) return std::unexpected(std::move(estimate.error()));
  table.estimated_rows = *estimate;

  std::map<std::string, IdentityOptions, std::less<>> identity;
  // This result is optional: without it the map stays empty and identity columns are described
  // without their options.
  if (rows.identity_sequences) {
    for (const auto& row : *rows.identity_sequences) {
      const Fields fields(row, "describe identity sequences");
      auto name = fields.required("column_name");
      if (!name) return std::unexpected(std::move(name.error()));
      IdentityOptions options;
      options.start = owned(fields.text("start_value"));
      options.increment = owned(fields.text("increment_by"));
      options.min_value = owned(fields.text("min_value"));
      options.max_value = owned(fields.text("max_value"));
      options.cache = owned(fields.text("cache_size"));
      // The sequence's numbers are kept as text, so only this flag and the column name can make a
      // sequence row fail.
      auto cycle = fields.optional_flag("cycle");
      if (!cycle) return std::unexpected(std::move(cycle.error()));
      options.cycle = cycle->value_or(false);
      // If two sequences name the same column, the later row replaces the earlier one.
      identity.insert_or_assign(std::string(*name), std::move(options));
    }
  }

  // Columns keep the order of the result; their position is stored but not used for sorting.
  for (const auto& row : rows.columns) {
    auto column = parse_column(Fields(row, "describe columns"), identity);
    if (!column) return std::unexpected(std::move(column.error()));
    table.columns.push_back(std::move(*column));
  }

  // Collected by constraint name before the constraints themselves are read, since the columns
  // arrive in a result of their own. Entries whose name matches no constraint are never looked up
  // and so have no effect.
  std::map<std::string, std::vector<GatheredColumn>, std::less<>> gathered;
  for (const auto& row : rows.constraint_columns) {
    const Fields fields(row, "describe constraint columns");
    auto name = fields.required("constraint_name");
    if (!name) return std::unexpected(std::move(name.error()));
    auto position_text = fields.required("position");
    if (!position_text) return std::unexpected(std::move(position_text.error()));
    auto position = parse_decimal<std::int64_t>(*position_text, true);
    if (!position) return std::unexpected(fields.error("position", kUnexpected));
    auto column = fields.required("column_name");
    if (!column) return std::unexpected(std::move(column.error()));
    gathered[std::string(*name)].push_back({*position, std::string(*column), owned(fields.text("referenced_column"))});
  }
  // Column order is part of a composite key's meaning: rows with positions 2 for b and 1 for a
  // must come out as a, b. Equal positions keep the order in which they arrived.
  for (auto& [name, list] : gathered)
    std::stable_sort(list.begin(), list.end(),
                     [](const GatheredColumn& a, const GatheredColumn& b) { return a.position < b.position; });

  // Lets `list` below be a plain reference in both cases, so a constraint without gathered columns
  // is handled as one with an empty list and no lookup result is copied.
  static const std::vector<GatheredColumn> kNone;
  for (const auto& row : rows.constraints) {
    const Fields fields(row, "describe constraints");
    auto name = fields.required("constraint_name");
    if (!name) return std::unexpected(std::move(name.error()));
    auto definition = owned(fields.text("definition"));
    const auto found = gathered.find(*name);
    const auto& list = found == gathered.end() ? kNone : found->second;
    auto type = fields.required("constraint_type");
    if (!type) return std::unexpected(std::move(type.error()));
    // Skipped without an error, like the letters that the switch doesn't list, such as
    // PostgreSQL's 'x' for exclusion constraints. The name and type themselves must still be
    // present.
    if (type->size() != 1) continue;
    std::vector<std::string> columns;
    for (const auto& entry : list) columns.push_back(entry.column);
    switch ((*type)[0]) {
      case 'c':
        table.check_constraints.push_back({std::string(*name), std::move(definition)});
        break;
      case 'f': {
        ForeignKey key;
        key.name = std::string(*name);
        key.columns = std::move(columns);
        // Runs over the same sorted list that filled `columns`, so when each row names its
        // referenced column, entry i of one list belongs to entry i of the other: (a, b)
        // referencing (x, y) pairs a with x and b with y.
        for (const auto& entry : list)
          if (entry.referenced) key.referenced_columns.push_back(*entry.referenced);
        // Unlike the constraint's own name, a missing referenced schema or table is no error and
        // becomes an empty string.
        key.referenced_schema = std::string(fields.text("referenced_schema").value_or(""));
        key.referenced_table = std::string(fields.text("referenced_table").value_or(""));
        // A missing or unlisted code becomes NoAction, which is also SQL's default when a foreign
        // key names no action.
        key.on_update =
            foreign_key_action_from_code(fields.text("on_update").value_or("")).value_or(ForeignKeyAction::NoAction);
        key.on_delete =
            foreign_key_action_from_code(fields.text("on_delete").value_or("")).value_or(ForeignKeyAction::NoAction);
        // 'f' is PostgreSQL's code for MATCH FULL. A NULL or missing value is an empty optional,
        // which never equals "f", so it gives false.
        key.match_full = fields.text("match_type") == std::optional<std::string_view>("f");
        auto deferrable = fields.optional_flag("deferrable");
        if (!deferrable) return std::unexpected(std::move(deferrable.error()));
        auto deferred = fields.optional_flag("deferred");
        if (!deferred) return std::unexpected(std::move(deferred.error()));
        key.deferrable = deferrable->value_or(false);
        key.deferred = deferred->value_or(false);
        key.definition = std::move(definition);
        table.foreign_keys.push_back(std::move(key));
        break;
      }
      case 'p':
        // A table has at most one primary key, so this is a single slot and not a list; a second
        // 'p' row would replace the first.
        table.primary_key = KeyConstraint{std::string(*name), std::move(columns), std::move(definition)};
        break;
      case 'u':
        table.unique_constraints.push_back({std::string(*name), std::move(columns), std::move(definition)});
        break;
      default:
        break;
    }
  }

  for (const auto& row : rows.indexes) {
    const Fields fields(row, "describe indexes");
    auto name = fields.required("index_name");
    if (!name) return std::unexpected(std::move(name.error()));
    IndexDescription index;
    index.name = std::string(*name);
    index.definition = owned(fields.text("definition"));
    auto unique = fields.optional_flag("is_unique");
    if (!unique) return std::unexpected(std::move(unique.error()));
    auto primary = fields.optional_flag("is_primary");
    if (!primary) return std::unexpected(std::move(primary.error()));
    auto valid = fields.optional_flag("is_valid");
    if (!valid) return std::unexpected(std::move(valid.error()));
    // Same rule as in parse_index_validity: is_valid must be present, while is_ready counts as
    // true when absent. The two remaining flags default to false.
    if (!*valid) return std::unexpected(fields.error("is_valid", kMissing));
    auto ready = fields.optional_flag("is_ready");
    if (!ready) return std::unexpected(std::move(ready.error()));
    index.is_unique = unique->value_or(false);
    index.is_primary = primary->value_or(false);
    index.is_valid = **valid;
    index.is_ready = ready->value_or(true);
    index.method = owned(fields.text("method"));
    index.constraint_name = owned(fields.text("constraint_name"));
    table.indexes.push_back(std::move(index));
  }

  // Goes back to the relation row read at the start. As the names come last, an error in the
  // columns, constraints or indexes is reported ahead of a missing schema or table name.
  auto schema = relation.required("schema_name");
  if (!schema) return std::unexpected(std::move(schema.error()));
  auto name = relation.required("table_name");
  if (!name) return std::unexpected(std::move(name.error()));
  table.schema = std::string(*schema);
  table.name = std::string(*name);
  // Both texts are optional: NULL and a missing column leave the field unset, while an empty
  // comment is kept as empty text.
  table.comment = owned(relation.text("comment"));
  table.view_definition = owned(relation.text("view_definition"));
  return std::optional<TableDescription>(std::move(table));
}

}  // namespace corvabel::dsql::catalog
