/*
 * Works out which statements of a script a run request covers, describes them for the editor, and
 * puts a row limit on them. The editor counts positions in UTF-16 units while the script splitter
 * counts bytes, so the cursor and selection are converted on the way in and statement ranges on
 * the way out. A plan carries both the statements and their spans, in the same order. The row
 * limit is a separate step that changes a list of statements in place.
 */
#include "corvabel_lib/service/dsql_session_manager/run_target.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include <corvabel/dsql/script/split.hpp>
#include <platform/base/log.hpp>

namespace corvabel_lib::service::dsql_session_manager::run_target {

namespace protocol = corvabel::protocol::dsql;
namespace script = corvabel::dsql::script;

namespace run_target_detail {

// Related kinds share one word: both SET forms, the four COPY forms, and DDL with asynchronous
// index creation. The switch has no default, so a compiler can warn when a new kind is not
// handled.
std::string_view kind_text(script::StatementKind kind) {
  using K = script::StatementKind;
  switch (kind) {
    case K::Query:
      return "select";
    case K::Insert:
      return "insert";
    case K::Update:
      return "update";
    case K::Delete:
      return "delete";
    case K::Merge:
      return "merge";
    case K::Ddl:
    case K::AsyncIndex:
      return "ddl";
    case K::Begin:
      return "begin";
    case K::Commit:
      return "commit";
    case K::Rollback:
      return "rollback";
    case K::Savepoint:
      return "savepoint";
    case K::Set:
    case K::SetLocal:
      return "set";
    case K::Reset:
      return "reset";
    case K::Discard:
      return "discard";
    case K::CopyToStdout:
    case K::CopyFromStdin:
    case K::CopyTo:
    case K::CopyFrom:
      return "copy";
    case K::Explain:
      return "explain";
    case K::Show:
      return "show";
    case K::Prepare:
      return "prepare";
    case K::Execute:
      return "execute";
    case K::Deallocate:
      return "deallocate";
    case K::Other:
      break;
  }
  return "other";
}

std::string_view mode_text(script::RunTargetKind kind) {
  switch (kind) {
    case script::RunTargetKind::Selection:
      return "Runs the selection";
    case script::RunTargetKind::AtCursor:
      return "Runs the statement at the cursor";
    case script::RunTargetKind::Next:
      return "Runs the next statement";
    case script::RunTargetKind::Last:
      break;
  }
  return "Runs the last statement";
}

// Counts from the start of the script on each call, which is fine for a single offset. For many
// offsets use Utf16Offsets.
std::uint32_t utf16_offset(std::string_view script_text, std::size_t byte_offset) {
  return static_cast<std::uint32_t>(script::byte_to_utf16(script_text, byte_offset));
}

// UTF-16 offsets of byte offsets that mostly come in increasing order (the
// statements' starts and ends): each is counted on from the one before, so a
// long script is read once for all its statements, not once per statement.
class Utf16Offsets {
 public:
  // Keeps a view only, so the text must outlive this object.
  explicit Utf16Offsets(std::string_view text) : text_(text) {}
  // For "é;x", at(2) counts the two-byte é as 1 unit; at(3) then counts just the ";" after it and
  // returns 2. A four-byte character adds 2 units.
  std::uint32_t at(std::size_t byte_offset) {
    byte_offset = std::min(byte_offset, text_.size());
    // As byte_to_utf16 counts: up to the start of the character it falls in.
    while (byte_offset > 0 && byte_offset < text_.size() &&
           (static_cast<unsigned char>(text_[byte_offset]) & 0xC0) == 0x80)
      --byte_offset;
    // An offset before the last one can't be reached by counting on, so the count restarts at
    // zero. The answer is still right, only slower.
    if (byte_offset < byte_) {
      byte_ = 0;
      units_ = 0;
    }
    units_ += script::byte_to_utf16(text_.substr(byte_), byte_offset - byte_);
    byte_ = byte_offset;
    return static_cast<std::uint32_t>(units_);
  }

 private:
  std::string_view text_;
  // units_ is the UTF-16 length of the first byte_ bytes of text_. byte_ stays on a character
  // boundary, so each count starts on a whole character.
  std::size_t byte_ = 0;
  std::size_t units_ = 0;
};

}  // namespace run_target_detail

using namespace run_target_detail;

namespace {

// start and end are already UTF-16 offsets; the statement's own byte offsets must not be passed
// here.
protocol::DsqlStatementSpan span_at(const script::Statement& statement, std::uint32_t start, std::uint32_t end) {
  protocol::DsqlStatementSpan span;
  span.index = static_cast<std::uint32_t>(statement.index);
  span.range = {start, end};
  span.start_line = statement.start_line;
  span.end_line = statement.end_line;
  span.kind = std::string(kind_text(statement.statement_class.kind));
  return span;
}

}  // namespace

protocol::DsqlStatementSpan span_for(std::string_view script_text, const script::Statement& statement) {
  return span_at(statement, utf16_offset(script_text, statement.start), utf16_offset(script_text, statement.end));
}

RunPlan plan_run(const protocol::DsqlRunTargetRequest& request) {
  RunPlan plan;
  // Stays empty for a run of the whole script, and when no statement is found to run.
  std::optional<script::RunTargetKind> mode;
  if (request.run_all) {
    plan.statements = script::split_script(request.script);
  } else {
    const std::size_t cursor = script::utf16_to_byte(request.script, request.cursor);
    std::optional<std::pair<std::size_t, std::size_t>> selection;
    if (request.selection)
      selection = std::pair{script::utf16_to_byte(request.script, request.selection->start),
                            script::utf16_to_byte(request.script, request.selection->end)};
    if (auto chosen = script::run_target(request.script, cursor, selection)) {
      plan.statements = std::move(chosen->statements);
      mode = chosen->kind;
    }
  }
  Utf16Offsets offsets(request.script);
  for (const auto& statement : plan.statements) {
    // Taken in its own statement because the order in which arguments are evaluated is not fixed.
    // Asking for the end first would make the start a step back and force a recount.
    const std::uint32_t start = offsets.at(statement.start);
    plan.target.statements.push_back(span_at(statement, start, offsets.at(statement.end)));
  }

  const auto& spans = plan.target.statements;
  if (spans.empty()) {
    plan.target.description = "Nothing to run";
  } else {
    const std::string kind = request.run_all
                                 ? fmt::format("Runs all {} statement{}", spans.size(), spans.size() == 1 ? "" : "s")
                                 : std::string(mode_text(*mode));
    const std::uint32_t first = spans.front().start_line, last = spans.back().end_line;
    const std::string lines =
        first == last ? fmt::format("line {}", first) : fmt::format("lines {}\u2013{}", first, last);
    plan.target.description = fmt::format("{} \u00b7 {}", kind, lines);
  }
  // An empty mode compares unequal, so running the whole script gives false.
  plan.target.from_selection = mode == script::RunTargetKind::Selection;
  return plan;
}

// No limit leaves the statements as they are. The range, 1 to 500,000 inclusive, is checked before
// the loop, so a refused limit changes no statement.
std::expected<void, std::string> apply_row_limit(std::vector<script::Statement>& statements,
                                                 std::optional<std::uint32_t> row_limit) {
  if (!row_limit) return {};
  if (*row_limit < 1 || *row_limit > 500'000) return std::unexpected(std::string(kRowLimitRange));
  for (script::Statement& statement : statements) {
    // A returned value is the reason this statement can't take the limit. That is logged, not
    // treated as an error, and the remaining statements still get theirs.
    if (auto skipped = statement.apply_row_limit(*row_limit)) {
      platform::base::log::debug("corvabel_lib::service::dsql_session_manager::run_target",
                                 "Statement {} is sent without the row limit: {}", statement.index,
                                 script::row_limit_skip_name(*skipped));
    }
  }
  return {};
}

}  // namespace corvabel_lib::service::dsql_session_manager::run_target
