/*
 * Turns WEXL text, which is TOML, into a Document or into diagnostics with line and column.
 * parse_tree converts the whole text to value maps once; parse_for_editing judges the shape of the
 * root, then moves the fields of the operation blocks out of those maps, builds the Document and
 * validates it, and parse refuses a Document that has findings. Findings made on the way can carry
 * a field pointer, which attach_locations later turns into an operation name and a position
 * through the spans of the TOML tree. relocate_to_source maps such positions onto the document's
 * own source text.
 */
#include "corvabel/core/wexl/document/reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_map>
#include <utility>

#include <platform/toml/parser.hpp>

#include "corvabel/core/wexl/document/rules.hpp"
#include "corvabel/core/wexl/validation.hpp"

namespace corvabel::core::wexl::document {

namespace toml = platform::toml;

namespace {

// A text counts as a collection marker by its type value or by its file name; parse_for_editing
// turns either away.
constexpr std::string_view reader_marker_type = "corvabel-collection";
constexpr std::string_view reader_marker_file_name = "collection.wexl";

std::optional<std::string> reader_display(const DocumentPath& path) {
  if (!path.has_value()) return std::nullopt;
  return path->string();
}

bool reader_is_extension_key(std::string_view key) noexcept { return key == "x" || key.starts_with("x-"); }

// reader_shape_holds spells out the same three names, so a new namespace has to be added in both
// places.
bool reader_is_namespace(std::string_view key) noexcept {
  return key == "dynamodb" || key == "athena" || key == "dsql";
}

// The fields parse_tree already converted for block `index` of kind
// `member` in namespace `key`, when it holds them as a map.
value::Map* reader_converted_block(value::Map& root_fields, const std::string& key, const std::string& member,
                                   std::size_t index) {
  // A step can miss, as the text may hold anything under a namespace. Null sends collect to
  // collect_block, which converts the block afresh.
  const auto space = root_fields.find(key);
  if (space == root_fields.end()) return nullptr;
  value::Map* kinds = space->second.if_map();
  if (kinds == nullptr) return nullptr;
  const auto blocks = kinds->find(member);
  if (blocks == kinds->end()) return nullptr;
  value::List* list = blocks->second.if_list();
  // The conversion keeps an array's elements in order and drops none, so an index counted in the
  // TOML array fits this list.
  if (list == nullptr || index >= list->size()) return nullptr;
  return (*list)[index].if_map();
}

// The operations of every [[namespace.kind]] block and inline-table element,
// in source order, and the headers that name no operation. Each block's
// fields are moved out of `root_fields` (the same TOML, converted once
// already), which then no longer holds them.
void reader_collect_operations(const toml::Table& root, value::Map& root_fields, const LineIndex& lines,
                               std::vector<Operation>& operations, std::vector<Diagnostic>& diagnostics) {
  const auto collect = [&](const toml::Table& block, const std::optional<toml::Span>& range, OperationKind kind,
                           value::Map* converted) {
    if (converted == nullptr || !range.has_value()) {
      collect_block(block, range, kind, lines, operations, diagnostics);
      return;
    }
    const LineColumn position = lines.position(range->start);
    Operation& operation = operations.emplace_back();
    operation.kind = kind;
    operation.fields = std::move(*converted);
    converted->clear();
    operation.span = SourceSpan{range->start, range->end, position.line, position.column};
  };
  for (const toml::Entry& entry : root.entries()) {
    const toml::Table* table = entry.item.as_table_like();
    if (table == nullptr) continue;
    const std::string& key = entry.key;
    // An array of tables inside these is plain data; without the skip it would be reported below
    // as an unknown namespace.
    if (reader_is_extension_key(key) || key == "defaults" || key == "variables" || key == "execution") continue;
    if (reader_is_namespace(key)) {
      for (const toml::Entry& member : table->entries()) {
        // The header [[dynamodb.get]] gives "dynamodb.get", the form operation_kind_from_str is
        // asked for.
        std::string kind_text = key + "." + member.key;
        auto kind = operation_kind_from_str(kind_text);
        if (!kind) {
          diagnostics.push_back(
              Diagnostic(codes::unsupported_operation, "unknown operation header").with_field(std::move(kind_text)));
          continue;
        }
        // Two spellings hold blocks: [[dynamodb.get]] headers, and get = [{...}] under [dynamodb].
        if (const toml::ArrayOfTables* blocks = member.item.as_array_of_tables()) {
          const auto& tables = blocks->tables();
          for (std::size_t i = 0; i < tables.size(); ++i) {
            collect(tables[i], tables[i].span(), *kind, reader_converted_block(root_fields, key, member.key, i));
          }
        } else if (const toml::Value* value = member.item.as_value();
                   value != nullptr && value->as_array() != nullptr) {
          const auto& elements = value->as_array()->elements();
          for (std::size_t i = 0; i < elements.size(); ++i) {
            // An element that is no table is passed over without a word, since reader_shape_holds
            // refuses a document with such a list.
            if (const toml::Table* block = elements[i].as_table()) {
              collect(*block, elements[i].span(), *kind, reader_converted_block(root_fields, key, member.key, i));
            }
          }
        }
      }
      continue;
    }
    for (const toml::Entry& member : table->entries()) {
      // A table under an unknown root key is reported just when it holds blocks; otherwise nothing
      // is said about it here.
      bool holds_blocks = member.item.kind() == toml::ItemKind::array_of_tables;
      if (const toml::Value* value = member.item.as_value(); value != nullptr && value->as_array() != nullptr) {
        const auto& elements = value->as_array()->elements();
        holds_blocks = std::ranges::any_of(elements, [](const toml::Value& e) { return e.as_table() != nullptr; });
      }
      if (holds_blocks) {
        diagnostics.push_back(Diagnostic(codes::unsupported_operation, "unknown operation namespace").with_field(key));
        // One finding for the root key is enough, however many block lists it has.
        break;
      }
    }
  }
  // Blocks were gathered kind by kind, not in text order: get at 10 and 90 and put at 50 come in
  // as 10, 90, 50 and leave as 10, 50, 90.
  std::ranges::stable_sort(operations, [](const Operation& a, const Operation& b) {
    // The added 1 keeps offset 0 apart from an operation without a span, which sorts first with 0.
    const auto start = [](const Operation& o) { return o.span ? o.span->start + 1 : 0; };
    return start(a) < start(b);
  });
}

bool reader_absent_or(const value::Map& fields, std::string_view key, value::Kind kind) {
  const auto found = fields.find(key);
  return found == fields.end() || found->second.kind() == kind;
}

// The shape a Document needs of the root fields before it can be built.
bool reader_shape_holds(const value::Map& fields) {
  // Judges kinds, not content: an empty version string passes.
  const auto version = fields.find("version");
  const auto name = fields.find("name");
  if (version == fields.end() || version->second.if_string() == nullptr) return false;
  if (name == fields.end() || name->second.if_string() == nullptr) return false;
  if (!reader_absent_or(fields, "description", value::Kind::string)) return false;
  for (std::string_view key : {"variables", "defaults", "execution"}) {
    if (!reader_absent_or(fields, key, value::Kind::map)) return false;
  }
  for (std::string_view key : {"dynamodb", "athena", "dsql"}) {
    const auto found = fields.find(key);
    if (found == fields.end()) continue;
    const value::Map* kinds = found->second.if_map();
    if (kinds == nullptr) return false;
    for (const auto& [kind, blocks] : *kinds) {
      const value::List* list = blocks.if_list();
      if (list == nullptr) return false;
      // The collecting step passes over elements that are not tables, so such a list has to be
      // refused here or no trace of them would show among the operations.
      if (!std::ranges::all_of(*list, [](const value::Value& v) { return v.if_map() != nullptr; })) return false;
    }
  }
  return true;
}

value::Map reader_map_or_empty(const value::Map& fields, std::string_view key) {
  const auto found = fields.find(key);
  if (found == fields.end()) return {};
  const value::Map* map = found->second.if_map();
  return map != nullptr ? *map : value::Map{};
}

// Needs a root for which reader_shape_holds gave true: at() throws on a missing key, and the
// results of if_string() are dereferenced unchecked.
Document reader_build_document(value::Map& fields, std::vector<Operation> operations, std::string_view text,
                               const DocumentPath& path) {
  Document document;
  document.version = *fields.at("version").if_string();
  document.name = *fields.at("name").if_string();
  if (const auto found = fields.find("description"); found != fields.end()) {
    document.description = *found->second.if_string();
  }
  document.variables = reader_map_or_empty(fields, "variables");
  document.defaults = reader_map_or_empty(fields, "defaults");
  document.execution = reader_map_or_empty(fields, "execution");
  for (const auto& [key, value] : fields) {
    if (reader_is_extension_key(key)) {
      document.extensions.emplace(key, value);
    } else if (!known_root_field(key)) {
      // Unknown keys are kept, not refused, so they survive into the JSON form.
      document.unknown_fields.emplace(key, value);
    }
  }
  // Remembers which sections the text spelled out, since an empty [defaults] and a missing one
  // both give an empty map above.
  for (std::string_view section : {"variables", "defaults", "execution", "x"}) {
    if (fields.contains(section)) document.present_sections.emplace(section);
  }
  document.operations = std::move(operations);
  document.source = SourceDocument{reader_display(path), std::string(text)};
  return document;
}

// Digits with an optional leading "+"; nothing for a lone sign or a number
// past the range.
std::optional<std::size_t> reader_index(std::string_view segment) {
  // from_chars refuses a plus sign, so one is taken off first; in "++1" the second one is left and
  // fails.
  if (segment.starts_with('+')) segment.remove_prefix(1);
  if (segment.empty()) return std::nullopt;
  std::size_t index = 0;
  const auto [end, error] = std::from_chars(segment.data(), segment.data() + segment.size(), index);
  // from_chars stops at the first character that is no digit, so "1a" is caught by the end test
  // and not by the error.
  if (error != std::errc() || end != segment.data() + segment.size()) return std::nullopt;
  return index;
}

std::vector<std::string_view> reader_segments(std::string_view field) {
  while (field.starts_with('/')) field.remove_prefix(1);
  // Views into field, which has to outlive them. "/dynamodb/get/0" gives three segments, an empty
  // field gives one empty segment, and the escapes ~0 and ~1 stay as they are.
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = field.find('/', start);
    segments.push_back(field.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return segments;
}

// The operations by name (the first of a name) and by kind, in order, for
// locating many diagnostics without a walk over all operations for each.
struct OperationLookup {
  explicit OperationLookup(const std::vector<Operation>& operations) {
    for (const Operation& operation : operations) {
      // Holds pointers into the caller's vector, which must not grow or be destroyed while the
      // lookup is used. An operation whose name is already taken cannot be reached by name.
      by_name.try_emplace(std::string(operation.name()), &operation);
      by_kind[std::string(to_string(operation.kind))].push_back(&operation);
    }
  }
  std::unordered_map<std::string, const Operation*> by_name;
  std::unordered_map<std::string, std::vector<const Operation*>> by_kind;
};

// An operation named through a pointer such as /dynamodb/get/1/tableName.
void reader_locate_by_pointer(Diagnostic& diagnostic, const OperationLookup& lookup) {
  const auto segments = reader_segments(*diagnostic.field);
  // Fewer than three segments cannot name a block, so a pointer to a root key such as /variables
  // keeps its field and gets no operation.
  if (segments.size() < 3) return;
  const auto index = reader_index(segments[2]);
  if (!index) return;
  std::string kind_text(segments[0]);
  kind_text += '.';
  kind_text += segments[1];
  const auto kind = lookup.by_kind.find(kind_text);
  // The index counts blocks of one kind: for /dynamodb/get/1/tableName the second dynamodb.get is
  // named and the field becomes tableName.
  if (kind == lookup.by_kind.end() || *index >= kind->second.size()) return;
  diagnostic.operation = std::string(kind->second[*index]->name());
  if (segments.size() == 3) {
    diagnostic.field.reset();
  } else {
    // The segments still view the field's own text, so the rest is put together apart before the
    // field is overwritten.
    std::string rest;
    for (std::size_t i = 3; i < segments.size(); ++i) {
      if (i > 3) rest += '/';
      rest += segments[i];
    }
    diagnostic.field = std::move(rest);
  }
}

Diagnostic reader_syntax(std::string_view message) { return Diagnostic(codes::syntax, message); }

}  // namespace

// Escapes as a JSON Pointer does, so a slash inside a key does not read as a new level: "a/b"
// under "/x" gives "/x/a~1b".
std::string pointer_child(std::string_view pointer, std::string_view key) {
  std::string child(pointer);
  child.reserve(pointer.size() + key.size() + 1);
  child += '/';
  for (char c : key) {
    if (c == '~') {
      child += "~0";
    } else if (c == '/') {
      child += "~1";
    } else {
      child += c;
    }
  }
  return child;
}

Diagnostic with_path(Diagnostic diagnostic, const DocumentPath& path) {
  diagnostic.path = reader_display(path);
  return diagnostic;
}

// Called once per operation with offsets anywhere in a text of a megabyte
// or more: the line feeds before the offset are found line by line with
// memchr rather than looked at byte by byte.
LineColumn line_column(std::string_view text, std::size_t offset) noexcept {
  // An offset past the end is cut to the end; one inside a multi-byte character then steps back
  // over its 10xxxxxx bytes to the first byte, so the position names a whole character.
  offset = std::min(offset, text.size());
  while (offset > 0 && offset < text.size() && (static_cast<unsigned char>(text[offset]) & 0xc0) == 0x80) --offset;
  LineColumn position;
  const char* line_start = text.data();
  const char* const end = text.data() + offset;
  while (line_start < end) {
    const void* line_feed = std::memchr(line_start, '\n', static_cast<std::size_t>(end - line_start));
    if (line_feed == nullptr) break;
    ++position.line;
    line_start = static_cast<const char*>(line_feed) + 1;
  }
  // Columns count code points, not bytes: a two-byte letter adds 1, as its continuation byte is
  // not counted.
  for (const char* c = line_start; c < end; ++c) position.column += (static_cast<unsigned char>(*c) & 0xc0) != 0x80;
  return position;
}

LineIndex::LineIndex(std::string_view text) : text_(text) {
  line_starts_.push_back(0);
  for (const char* at = text.data(), *end = text.data() + text.size();;) {
    const void* line_feed = std::memchr(at, '\n', static_cast<std::size_t>(end - at));
    if (line_feed == nullptr) break;
    at = static_cast<const char*>(line_feed) + 1;
    line_starts_.push_back(static_cast<std::size_t>(at - text.data()));
  }
}

LineColumn LineIndex::position(std::size_t offset) const noexcept {
  offset = std::min(offset, text_.size());
  while (offset > 0 && offset < text_.size() && (static_cast<unsigned char>(text_[offset]) & 0xc0) == 0x80) --offset;
  const auto next_line = std::upper_bound(line_starts_.begin(), line_starts_.end(), offset);
  const std::size_t line_start = *(next_line - 1);
  LineColumn position{static_cast<std::uint64_t>(next_line - line_starts_.begin()), 1};
  std::size_t from = line_start;
  // When the last answer lies on this line and not beyond the offset, counting goes on from there
  // and not from the line start, so lookups in rising order along one long line do not start over.
  if (last_.line == position.line && last_offset_ >= line_start && last_offset_ <= offset) {
    from = last_offset_;
    position.column = last_.column;
  }
  for (std::size_t i = from; i < offset; ++i) {
    position.column += (static_cast<unsigned char>(text_[i]) & 0xc0) != 0x80;
  }
  // This const method changes the index's memory of the last answer, so one LineIndex must not be
  // used by two threads at once.
  last_offset_ = offset;
  last_ = position;
  return position;
}

namespace {

// Where a converted value stands, as a chain of keys and indexes over the
// pointer the conversion started from. Its text is only built for a
// finding: converting a document names every entry, and almost none fails.
struct Place {
  // Points at the Place of the calling conversion step, often on its stack, so a chain is good
  // just while the conversion runs and must not be kept.
  const Place* parent = nullptr;
  std::string_view key;  // the pointer itself at the start of the chain
  std::optional<std::size_t> index;

  [[nodiscard]] std::string pointer() const {
    // The start of the chain is already a finished pointer and goes in unescaped; the steps after
    // it are escaped as they are added.
    if (parent == nullptr) return std::string(key);
    if (index) return pointer_child(parent->pointer(), std::to_string(*index));
    return pointer_child(parent->pointer(), key);
  }
};

std::expected<value::Value, Diagnostic> convert_value(const toml::Value& value, const Place& place);
std::expected<value::Map, Diagnostic> convert_table(const toml::Table& table, const Place& place);

std::expected<value::Value, Diagnostic> convert_item(const toml::Item& item, const Place& place) {
  switch (item.kind()) {
    case toml::ItemKind::none:
      break;
    case toml::ItemKind::value:
      return convert_value(*item.as_value(), place);
    case toml::ItemKind::table: {
      auto fields = convert_table(*item.as_table(), place);
      if (!fields) return std::unexpected(std::move(fields.error()));
      return value::Value::map(std::move(*fields));
    }
    case toml::ItemKind::array_of_tables: {
      const auto& tables = item.as_array_of_tables()->tables();
      value::List list;
      list.reserve(tables.size());
      for (std::size_t i = 0; i < tables.size(); ++i) {
        // The temporary Place lives until the call has returned, which is as long as the chain
        // built on it is needed.
        auto fields = convert_table(tables[i], Place{&place, {}, i});
        if (!fields) return std::unexpected(std::move(fields.error()));
        list.push_back(value::Value::map(std::move(*fields)));
      }
      return value::Value::list(std::move(list));
    }
  }
  return std::unexpected(Diagnostic(codes::schema, "missing TOML value").with_field(place.pointer()));
}

std::expected<value::Map, Diagnostic> convert_table(const toml::Table& table, const Place& place) {
  value::Map fields;
  for (const toml::Entry& entry : table.entries()) {
    auto converted = convert_item(entry.item, Place{&place, entry.key, std::nullopt});
    // The first failure ends the conversion, so a text yields one finding of this sort at a time.
    if (!converted) return std::unexpected(std::move(converted.error()));
    fields.insert_or_assign(entry.key, std::move(*converted));
  }
  return fields;
}

std::expected<value::Value, Diagnostic> convert_value(const toml::Value& value, const Place& place) {
  switch (value.kind()) {
    case toml::ValueKind::string:
      return value::Value::string(*value.as_string());
    case toml::ValueKind::integer:
      return value::Value::integer(*value.as_integer());
    case toml::ValueKind::floating: {
      const double number = *value.as_float();
      // JSON has no number for these either, and the maps are turned into JSON for validation.
      if (!std::isfinite(number)) {
        return std::unexpected(
            Diagnostic(codes::type_mismatch, "inf and nan are forbidden").with_field(place.pointer()));
      }
      return value::Value::floating(number);
    }
    case toml::ValueKind::boolean:
      return value::Value::boolean(*value.as_bool());
    case toml::ValueKind::date_time:
      // A date-time is kept as its text, so later steps cannot tell it from a quoted string.
      return value::Value::string(value.as_date_time()->to_string());
    case toml::ValueKind::array: {
      const auto& elements = value.as_array()->elements();
      value::List list;
      list.reserve(elements.size());
      for (std::size_t i = 0; i < elements.size(); ++i) {
        auto element = convert_value(elements[i], Place{&place, {}, i});
        if (!element) return element;
        list.push_back(std::move(*element));
      }
      return value::Value::list(std::move(list));
    }
    case toml::ValueKind::inline_table: {
      auto fields = convert_table(*value.as_table(), place);
      if (!fields) return std::unexpected(std::move(fields.error()));
      return value::Value::map(std::move(*fields));
    }
  }
  return std::unexpected(Diagnostic(codes::schema, "missing TOML value").with_field(place.pointer()));
}

// The document's root, the empty pointer.
constexpr Place document_root{};

}  // namespace

std::expected<value::Value, Diagnostic> value_to_value(const toml::Value& value, std::string_view pointer) {
  return convert_value(value, Place{nullptr, pointer, std::nullopt});
}

// The pointer is put ahead of a finding's own path: with "/a" a bad value under b is reported at
// "/a/b", with "" at "/b".
std::expected<value::Map, Diagnostic> table_to_fields(const toml::Table& table, std::string_view pointer) {
  return convert_table(table, Place{nullptr, pointer, std::nullopt});
}

std::expected<value::Value, Diagnostic> item_to_value(const toml::Item& item, std::string_view pointer) {
  return convert_item(item, Place{nullptr, pointer, std::nullopt});
}

// On failure the list holds exactly one diagnostic. It has the path filled in, but a line just for
// a syntax error with a span; a conversion failure carries a field pointer instead.
std::expected<ParsedTree, std::vector<Diagnostic>> parse_tree(std::string_view text, const DocumentPath& path) {
  auto fail = [&](Diagnostic diagnostic) {
    return std::unexpected(std::vector<Diagnostic>{with_path(std::move(diagnostic), path)});
  };
  // extension() already gives nothing for a name that starts with its only ".".
  if (path.has_value() && path->extension() != ".wexl") {
    return fail(Diagnostic(codes::schema, "documents must use the .wexl extension"));
  }
  if (text.starts_with("\xEF\xBB\xBF")) return fail(reader_syntax("a byte order mark is not permitted"));

  auto root = toml::parse(text);
  if (!root) {
    Diagnostic diagnostic = reader_syntax(root.error().message);
    if (root.error().span.has_value()) {
      const LineColumn position = line_column(text, root.error().span->start);
      diagnostic.line = position.line;
      diagnostic.column = position.column;
    }
    return fail(std::move(diagnostic));
  }

  ParsedTree tree{std::move(*root), {}};
  for (const toml::Entry& entry : tree.root.entries()) {
    auto converted = convert_item(entry.item, Place{&document_root, entry.key, std::nullopt});
    if (!converted) return fail(std::move(converted.error()));
    tree.root_fields.insert_or_assign(entry.key, std::move(*converted));
  }
  return tree;
}

// A failing block adds a diagnostic and no operation, so the caller can go on with the next one.
void collect_block(const toml::Table& block, const std::optional<toml::Span>& range, OperationKind kind,
                   const LineIndex& lines, std::vector<Operation>& operations, std::vector<Diagnostic>& diagnostics) {
  if (!range.has_value()) {
    diagnostics.emplace_back(codes::schema, "operation source position is unavailable");
    return;
  }
  // With an empty pointer the finding's field is relative to the block, such as /tableName, and
  // does not tell which block it was.
  auto fields = table_to_fields(block, "");
  if (!fields) {
    diagnostics.push_back(std::move(fields.error()));
    return;
  }
  const LineColumn position = lines.position(range->start);
  Operation operation;
  operation.kind = kind;
  operation.fields = std::move(*fields);
  operation.span = SourceSpan{range->start, range->end, position.line, position.column};
  operations.push_back(std::move(operation));
}

void attach_locations(std::vector<Diagnostic>& diagnostics, const DocumentPath& path, const LineIndex& lines,
                      const toml::Table& root, const std::vector<Operation>& operations) {
  std::optional<OperationLookup> lookup;  // built on the first diagnostic that needs it
  for (Diagnostic& diagnostic : diagnostics) {
    diagnostic.path = reader_display(path);
    if (!diagnostic.operation.has_value() && diagnostic.field.has_value()) {
      if (!lookup) lookup.emplace(operations);
      // Runs first, as it may give the diagnostic the operation name the next step looks up.
      reader_locate_by_pointer(diagnostic, *lookup);
    }
    if (diagnostic.operation.has_value() && !operations.empty()) {
      if (!lookup) lookup.emplace(operations);
      const auto named = lookup->by_name.find(*diagnostic.operation);
      if (named != lookup->by_name.end() && named->second->span.has_value()) {
        diagnostic.line = named->second->span->line;
        diagnostic.column = named->second->span->column;
        // The position of the operation wins; the root key below is tried when no operation was
        // found or the one found has no span.
        continue;
      }
    }
    if (diagnostic.field.has_value()) {
      std::string_view field = *diagnostic.field;
      while (field.starts_with('/')) field.remove_prefix(1);
      const std::string_view key = field.substr(0, field.find('/'));
      // For /variables/a/b this looks up variables. When the key or its span is missing, line and
      // column are left as they were.
      if (const toml::Item* item = root.find(key)) {
        if (const auto span = item->span(); span.has_value()) {
          const LineColumn position = lines.position(span->start);
          diagnostic.line = position.line;
          diagnostic.column = position.column;
        }
      }
    }
  }
}

// Can succeed with findings: a text that can be built comes back with validate's list beside it,
// and failure is kept for one that does not parse or whose shape, headers or marker status forbid
// building.
std::expected<EditableDocument, std::vector<Diagnostic>> parse_for_editing(std::string_view text,
                                                                           const DocumentPath& path) {
  auto tree = parse_tree(text, path);
  if (!tree) return std::unexpected(std::move(tree.error()));

  const auto type = tree->root_fields.find("type");
  const bool marker = (path.has_value() && path->filename() == reader_marker_file_name) ||
                      (type != tree->root_fields.end() && type->second.if_string() != nullptr &&
                       *type->second.if_string() == reader_marker_type);

  const LineIndex lines(text);
  std::vector<Operation> operations;
  std::vector<Diagnostic> collected;
  // The shape is judged before the operations' fields are taken out of the
  // root's.
  const bool shape_holds = reader_shape_holds(tree->root_fields);
  reader_collect_operations(tree->root, tree->root_fields, lines, operations, collected);

  if (marker || !collected.empty() || !shape_holds) {
    // The whole tree again, as parse_tree converted it (without a failure).
    tree->root_fields.clear();
    for (const toml::Entry& entry : tree->root.entries()) {
      if (auto converted = convert_item(entry.item, Place{&document_root, entry.key, std::nullopt})) {
        tree->root_fields.insert_or_assign(entry.key, std::move(*converted));
      }
    }
    std::vector<Diagnostic> diagnostics;
    // The version's findings head the list, before the header errors, the marker finding and the
    // tree checks.
    check_version(tree->root_fields, diagnostics);
    for (auto& diagnostic : collected) diagnostics.push_back(std::move(diagnostic));
    if (marker) {
      diagnostics.emplace_back(codes::schema, "collection markers must be loaded as collection.wexl markers");
    }
    const platform::json::Value json = value::to_json_lossy(value::Value::map(tree->root_fields));
    for (auto& diagnostic : validation::validate_request_tree(json)) diagnostics.push_back(std::move(diagnostic));
    // The operations gathered so far go along, so a pointer such as /dynamodb/get/0 can still be
    // turned into a name.
    attach_locations(diagnostics, path, lines, tree->root, operations);
    return std::unexpected(std::move(diagnostics));
  }

  EditableDocument editable{reader_build_document(tree->root_fields, std::move(operations), text, path), {}};
  editable.diagnostics = validate(editable.document);
  // The operations were moved into the document, so the list is taken from there.
  attach_locations(editable.diagnostics, path, lines, tree->root, editable.document.operations);
  return editable;
}

std::expected<Document, std::vector<Diagnostic>> parse(std::string_view text, const DocumentPath& path) {
  auto editable = parse_for_editing(text, path);
  if (!editable) return std::unexpected(std::move(editable.error()));
  // One finding is enough to refuse the text; the return type has no room for a document and its
  // findings together.
  if (!editable->diagnostics.empty()) return std::unexpected(std::move(editable->diagnostics));
  return std::move(editable->document);
}

// Adds a path to a document that was read without one, with no second parse. None comes back where
// the path would bring a finding of its own, or where there is no source to store it in.
std::optional<Document> with_path(Document read_without_path, const DocumentPath& path) {
  if (!path.has_value()) return read_without_path;
  if (path->extension() != ".wexl" || path->filename() == reader_marker_file_name) return std::nullopt;
  std::optional<std::string> display = reader_display(path);
  std::vector<Diagnostic> findings;
  check_file_name(read_without_path, *display, findings);
  if (!findings.empty() || !read_without_path.source.has_value()) return std::nullopt;
  read_without_path.source->path = std::move(display);
  return read_without_path;
}

namespace {

// Where each root key of a TOML text stands, by key; keys without a span
// are left out.
std::unordered_map<std::string, LineColumn> root_key_positions(const toml::Table& root, const LineIndex& lines) {
  std::unordered_map<std::string, LineColumn> positions;
  for (const toml::Entry& entry : root.entries()) {
    if (const auto span = entry.item.span(); span.has_value())
      positions.emplace(entry.key, lines.position(span->start));
  }
  return positions;
}

}  // namespace

// Lines that were found in another text of this document are looked up again in its stored source.
// A diagnostic without a line is left alone.
void relocate_to_source(std::vector<Diagnostic>& diagnostics, const Document& document) {
  const auto located = [](const Diagnostic& diagnostic) { return diagnostic.line.has_value(); };
  if (std::none_of(diagnostics.begin(), diagnostics.end(), located)) return;

  // The first operation of each name, where it stands in the source; none
  // for one the editor made, which has no span.
  std::unordered_map<std::string, std::optional<LineColumn>> operations;
  for (const Operation& operation : document.operations) {
    std::optional<LineColumn> at;
    if (operation.span) at = LineColumn{operation.span->line, operation.span->column};
    // try_emplace keeps the first of a name even when it has no span, the same choice as by_name
    // in OperationLookup.
    operations.try_emplace(std::string(operation.name()), at);
  }
  // An empty optional means not read yet; an empty map means read with no result, so a text that
  // fails to parse is not parsed again for the next diagnostic.
  std::optional<std::unordered_map<std::string, LineColumn>> root_keys;  // read on first need
  const auto root_key = [&](std::string_view field) -> std::optional<LineColumn> {
    if (!root_keys) {
      root_keys.emplace();
      if (document.source) {
        const std::string_view text = document.source->text;
        if (auto root = toml::parse(text)) *root_keys = root_key_positions(*root, LineIndex(text));
      }
    }
    while (field.starts_with('/')) field.remove_prefix(1);
    const auto found = root_keys->find(std::string(field.substr(0, field.find('/'))));
    if (found == root_keys->end()) return std::nullopt;
    return found->second;
  };

  for (Diagnostic& diagnostic : diagnostics) {
    if (!located(diagnostic)) continue;
    // Where attach_locations placed it in the other text: at the first
    // operation of its name, else at the root key its field starts with.
    const auto named = diagnostic.operation ? operations.find(*diagnostic.operation) : operations.end();
    std::optional<LineColumn> mapped;
    if (named != operations.end()) {
      // A known operation without a span ends here with none and is not sought among the root
      // keys.
      mapped = named->second;
    } else if (diagnostic.field) {
      mapped = root_key(*diagnostic.field);
    }
    if (mapped) {
      diagnostic.line = mapped->line;
      diagnostic.column = mapped->column;
    } else {
      // The old line belongs to the other text and could point at the wrong place in this one.
      diagnostic.line.reset();
      diagnostic.column.reset();
    }
  }
}

std::expected<value::Map, std::vector<Diagnostic>> parse_marker(std::string_view text, const DocumentPath& path) {
  auto tree = parse_tree(text, path);
  if (!tree) return std::unexpected(std::move(tree.error()));
  std::vector<Diagnostic> diagnostics;
  check_version(tree->root_fields, diagnostics);
  // Without a path the name is not judged. Another extension never gets here, as parse_tree has
  // refused it.
  if (path.has_value() && path->has_filename() && path->filename() != reader_marker_file_name) {
    diagnostics.emplace_back(codes::schema, "a collection marker must be named collection.wexl");
  }
  const platform::json::Value json = value::to_json_lossy(value::Value::map(tree->root_fields));
  for (auto& diagnostic : validation::validate_marker_tree(json)) diagnostics.push_back(std::move(diagnostic));
  if (!diagnostics.empty()) {
    // No operations are given, so positions come from the root keys alone.
    attach_locations(diagnostics, path, LineIndex(text), tree->root, {});
    return std::unexpected(std::move(diagnostics));
  }
  return std::move(tree->root_fields);
}

}  // namespace corvabel::core::wexl::document
