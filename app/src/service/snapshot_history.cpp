#include "corvabel_lib/service/snapshot_history.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <corvabel/snapshots/attribute_kinds.hpp>
#include <corvabel/snapshots/column_types.hpp>
#include <platform/duckdb/database.hpp>
#include <platform/duckdb/prepared_statement.hpp>

namespace corvabel_lib::service::snapshot_query_service {

// Named, not anonymous: these files are compiled together with others.
namespace snapshot_history_detail {

namespace fs = std::filesystem;
namespace duck = platform::duckdb;
using ConnectionSource = std::function<std::expected<duck::Connection*, std::string>()>;

// More read_parquet calls than this in one view cost the query more to plan
// than reading the files' own columns by name costs it to bind.
constexpr std::size_t kMostReads = 64;

// DuckDB matches names without regard to ASCII case.
std::string folded(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A type's name as DuckDB compares it.
std::string canonical_type(std::string_view type) {
  std::string out;
  for (const char c : type) {
    if (c != ' ') out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return out;
}

// One column of a file: its name, its type, and the attribute it holds
// (none for a file that does not say).
struct SourceColumn {
  std::string name;
  std::string type;
  std::optional<std::string> attribute;
  friend auto operator<=>(const SourceColumn&, const SourceColumn&) = default;
};

// One file of the history and its columns, in the file's own order.
struct PlannedFile {
  fs::path path;
  std::int64_t written_ns = 0;
  std::vector<SourceColumn> columns;
};

// What DuckDB reads of the columns of the file at `path`.
std::expected<std::vector<SourceColumn>, std::string> described_columns(const fs::path& path,
                                                                        const ConnectionSource& connection) {
  auto con = connection();
  if (!con) return std::unexpected(std::move(con.error()));
  auto statement = (*con)->prepare("DESCRIBE SELECT * FROM read_parquet([" + duck::string_literal(path.string()) +
                                   "], hive_partitioning = false)");
  if (!statement) return std::unexpected(std::move(statement.error().message));
  auto reader = statement->stream();
  if (!reader) return std::unexpected(std::move(reader.error().message));
  std::vector<SourceColumn> columns;
  for (;;) {
    auto chunk = reader->next();
    if (!chunk) return std::unexpected(std::move(chunk.error().message));
    if (!*chunk) break;
    for (std::size_t r = 0; r < (*chunk)->size(); ++r) {
      columns.push_back({std::string((*chunk)->bytes_at(0, r)), std::string((*chunk)->bytes_at(1, r)), std::nullopt});
    }
  }
  return columns;
}

// Each file's columns: what it says, else what DuckDB reads of one file of
// the same schema (kept in `described` for the rest of the history), so
// that the snapshots of a build that did not say describe a few times, not
// once each.
class FilePlanner {
 public:
  explicit FilePlanner(const ConnectionSource& connection) : connection_(connection) {}

  std::expected<PlannedFile, std::string> plan(const HistoryFile& file) {
    PlannedFile planned{file.path, file.written_ns, {}};
    if (file.columns) {
      for (const auto& column : *file.columns) {
        planned.columns.push_back({column.name, column.data_type, column.attribute});
      }
      return planned;
    }
    auto known = described_.find(file.schema);
    if (known == described_.end()) {
      auto columns = described_columns(file.path, connection_);
      if (!columns) return std::unexpected(std::move(columns.error()));
      known = described_.emplace(file.schema, std::move(*columns)).first;
    }
    planned.columns = known->second;
    return planned;
  }

 private:
  const ConnectionSource& connection_;
  std::map<std::string, std::vector<SourceColumn>, std::less<>> described_;
};

// Files read by one read_parquet: their columns, in the order first met.
// Files that hold the same columns are read by position of name alone; a
// group of files that differ in which columns they hold (but agree on each
// they share) is read by name.
struct Group {
  std::vector<fs::path> paths;
  std::vector<SourceColumn> columns;
  bool union_by_name = false;
};

// Whether every column of `b` that `a` holds under the same name (in any
// case) is the same column: one group of files may then be read together.
bool agree(const std::vector<SourceColumn>& a, const std::vector<SourceColumn>& b) {
  for (const auto& column : b) {
    for (const auto& other : a) {
      if (folded(other.name) == folded(column.name) && other != column) return false;
    }
  }
  return true;
}

std::vector<Group> group_files(const std::vector<PlannedFile>& files) {
  std::map<std::vector<SourceColumn>, std::size_t> by_columns;
  std::vector<Group> groups;
  for (const auto& file : files) {
    std::vector<SourceColumn> key = file.columns;
    std::ranges::sort(key);
    const auto [at, added] = by_columns.try_emplace(std::move(key), groups.size());
    if (added) groups.push_back({{}, file.columns, false});
    groups[at->second].paths.push_back(file.path);
  }
  if (groups.size() <= kMostReads) return groups;
  std::vector<Group> merged;
  for (auto& group : groups) {
    const auto into = std::ranges::find_if(merged, [&](const Group& m) { return agree(m.columns, group.columns); });
    if (into == merged.end()) {
      merged.push_back(std::move(group));
      continue;
    }
    into->union_by_name = true;
    for (auto& column : group.columns) {
      if (std::ranges::find(into->columns, column) == into->columns.end()) into->columns.push_back(std::move(column));
    }
    into->paths.insert(into->paths.end(), group.paths.begin(), group.paths.end());
  }
  return merged;
}

// Each attribute's SQL name in the history: the name the table's snapshots
// gave it, the oldest first, as a build names a new snapshot's columns. A
// snapshot built before its table's names were kept may have named an
// attribute otherwise (its own attributes differed but for case): it still
// adds its values to the same column.
std::map<std::string, std::string, std::less<>> history_names(const std::vector<PlannedFile>& files) {
  std::vector<const PlannedFile*> by_age;
  for (const auto& file : files) by_age.push_back(&file);
  std::ranges::sort(by_age, [](const PlannedFile* a, const PlannedFile* b) {
    return a->written_ns != b->written_ns ? a->written_ns < b->written_ns : a->path < b->path;
  });
  std::vector<std::string> attributes;
  std::vector<corvabel::snapshots::NamedAttribute> given;
  std::set<std::string, std::less<>> seen;
  for (const PlannedFile* file : by_age) {
    for (const auto& column : file->columns) {
      if (!column.attribute) continue;
      if (seen.insert(*column.attribute).second) attributes.push_back(*column.attribute);
      given.push_back({*column.attribute, column.name});
    }
  }
  const std::vector<std::string> names = corvabel::snapshots::snapshot_column_names(attributes, given);
  std::map<std::string, std::string, std::less<>> history_name;
  for (std::size_t i = 0; i < attributes.size(); ++i) history_name.emplace(attributes[i], names[i]);
  return history_name;
}

// What the history makes of the columns of `files`.
HistoryColumns history_columns(const std::vector<PlannedFile>& files) {
  HistoryColumns out;
  out.name_of_attribute = history_names(files);
  std::map<std::string, std::vector<std::string>, std::less<>> types;
  for (const auto& file : files) {
    for (const auto& column : file.columns) {
      const std::string& name = column.attribute ? out.name_of_attribute.at(*column.attribute) : column.name;
      types[folded(name)].push_back(column.type);
    }
  }
  for (auto& [name, of_files] : types) {
    out.type_of_column.emplace(name, corvabel::snapshots::common_column_type(of_files));
  }
  return out;
}

// The columns of `group` under their history names and types, then the
// snapshot's id.
std::string history_projection(const std::vector<SourceColumn>& columns, const HistoryColumns& history) {
  std::string out;
  for (const auto& column : columns) {
    const std::string& name = column.attribute ? history.name_of_attribute.at(*column.attribute) : column.name;
    const std::string& type = history.type_of_column.at(folded(name));
    std::string expression = duck::quoted_identifier(column.name);
    const bool cast = canonical_type(type) != canonical_type(column.type);
    if (cast) expression = "CAST(" + expression + " AS " + type + ")";
    if (cast || name != column.name) expression += " AS " + duck::quoted_identifier(name);
    out += expression + ", ";
  }
  return out + "snapshot_id";
}

// The paths as the elements of an SQL list.
std::string path_list(const std::vector<fs::path>& paths) {
  std::string list;
  for (const auto& path : paths) {
    if (!list.empty()) list += ", ";
    list += duck::string_literal(path.string());
  }
  return list;
}

// One read of the files `files` names (an SQL list) as `group` reads them;
// "snapshot_id" is always the folder's text, whatever the ids look like, as
// the snapshot's own columns say.
std::string read_group(const Group& group, const std::string& files) {
  return "read_parquet(" + files + ", hive_partitioning = true, hive_types = {'snapshot_id': VARCHAR}" +
         (group.union_by_name ? ", union_by_name = true" : "") + ")";
}

std::unexpected<HistoryError> failed(std::string message) {
  return std::unexpected(HistoryError{"Failed to load snapshot history: " + message, false});
}

// Every file's columns, the history's own way: those held open where they
// lie, or past the budget, `also` for each batch while it is open.
std::expected<std::vector<PlannedFile>, HistoryError> plan_history(
    SnapshotFiles& files, const ConnectionSource& connection,
    const std::function<std::expected<void, std::string>(const std::vector<PlannedFile>&)>& also, bool& in_place) {
  std::vector<PlannedFile> planned;
  FilePlanner planner(connection);
  const auto plan = [&](std::span<const HistoryFile> some) -> std::expected<std::vector<PlannedFile>, std::string> {
    std::vector<PlannedFile> out;
    for (const auto& file : some) {
      auto one = planner.plan(file);
      if (!one) return std::unexpected(std::move(one.error()));
      out.push_back(std::move(*one));
    }
    return out;
  };
  auto listing =
      files.history(history_pin_budget(), [&](std::span<const HistoryFile> batch) -> std::expected<void, std::string> {
        auto some = plan(batch);
        if (!some) return std::unexpected(std::move(some.error()));
        if (auto done = also(*some); !done) return done;
        planned.insert(planned.end(), std::make_move_iterator(some->begin()), std::make_move_iterator(some->end()));
        return {};
      });
  if (!listing) {
    HistoryError error = std::move(listing.error());
    if (!error.refuses) error.message = "Failed to load snapshot history: " + error.message;
    return std::unexpected(std::move(error));
  }
  in_place = (*listing)->pinned;
  if (in_place) {
    auto all = plan((*listing)->files);
    if (!all) return failed(std::move(all.error()));
    planned = std::move(*all);
  }
  if (planned.empty()) return std::unexpected(HistoryError{"No finished snapshot of the table", false});
  return planned;
}

}  // namespace snapshot_history_detail

using namespace snapshot_history_detail;

std::expected<std::vector<std::vector<std::string>>, HistoryError> create_history_rows(duck::Connection& connection,
                                                                                       SnapshotFiles& files) {
  const ConnectionSource own = [&]() -> std::expected<duck::Connection*, std::string> { return &connection; };
  // Past the budget: each batch's files copied as they are, a table per
  // group, renamed and cast once every file's columns are known.
  struct Part {
    std::string table;
    std::vector<SourceColumn> columns;
  };
  std::vector<Part> parts;
  const auto copy = [&](const std::vector<PlannedFile>& batch) -> std::expected<void, std::string> {
    for (const Group& group : group_files(batch)) {
      Part part{fmt::format("history_part_{}", parts.size() + 1), group.columns};
      auto made = connection.execute("CREATE TEMP TABLE " + part.table + " AS SELECT * FROM " +
                                     read_group(group, "[" + path_list(group.paths) + "]"));
      if (!made) return std::unexpected(std::move(made.error().message));
      parts.push_back(std::move(part));
    }
    return {};
  };
  bool in_place = false;
  auto planned = plan_history(files, own, copy, in_place);
  if (!planned) return std::unexpected(std::move(planned.error()));
  const HistoryColumns history = history_columns(*planned);
  // In place, the macro takes each group's files as a list of its own,
  // handed to it as a value where a statement reads "history": no text of
  // thousands of paths to parse.
  std::vector<std::vector<std::string>> lists;
  std::string parameters;
  std::string rows;
  const auto add = [&](const std::string& select) {
    if (!rows.empty()) rows += " UNION ALL BY NAME ";
    rows += select;
  };
  if (in_place) {
    for (const Group& group : group_files(*planned)) {
      const std::string parameter = fmt::format("files_{}", lists.size() + 1);
      parameters += (parameters.empty() ? "" : ", ") + parameter;
      std::vector<std::string>& list = lists.emplace_back();
      for (const auto& path : group.paths) list.push_back(path.string());
      add("SELECT " + history_projection(group.columns, history) + " FROM " + read_group(group, parameter));
    }
  } else {
    for (const Part& part : parts) add("SELECT " + history_projection(part.columns, history) + " FROM " + part.table);
  }
  auto created =
      connection.execute("CREATE TEMP MACRO " + std::string(kHistoryRows) + "(" + parameters + ") AS TABLE " + rows);
  if (!created) return failed(std::move(created.error().message));
  return lists;
}

std::expected<HistoryColumns, HistoryError> describe_history(SnapshotFiles& files, const ConnectionSource& connection) {
  bool in_place = false;
  auto planned = plan_history(
      files, connection, [](const std::vector<PlannedFile>&) -> std::expected<void, std::string> { return {}; },
      in_place);
  if (!planned) return std::unexpected(std::move(planned.error()));
  return history_columns(*planned);
}

}  // namespace corvabel_lib::service::snapshot_query_service
