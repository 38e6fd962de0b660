/*
 * Checks a WEXL document against its rules and works out an order in which its operations can run.
 * A full check starts in validate, which stops early on badly placed keys and otherwise gathers
 * findings from the version, the JSON form of the document, the execution integers, the file name
 * and the operations. It then calls execution_order for its errors alone and gives the document's
 * path to diagnostics that carry none. The document is never changed: findings travel in the
 * returned vector or in the one passed to a helper.
 */
#include "corvabel/core/wexl/document/rules.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include <platform/base/utf.hpp>

#include "corvabel/core/wexl/operation.hpp"
#include "corvabel/core/wexl/resolved/field_rules.hpp"
#include "corvabel/core/wexl/validation.hpp"

namespace corvabel::core::wexl::document {

namespace {

// Empty text passes, since no character fails, so check_version tests for empty parts separately.
bool rules_all_ascii_digits(std::string_view text) noexcept {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The bare key "x" counts as well as "x-" prefixes; "xy" does not.
bool rules_is_extension_key(std::string_view key) noexcept { return key == "x" || key.starts_with("x-"); }

}  // namespace

// Extension keys count as known here, so validate refuses them inside unknown_fields just as it
// refuses "name" or "version".
bool known_root_field(std::string_view key) noexcept {
  return key == "version" || key == "name" || key == "description" || key == "defaults" || key == "variables" ||
         key == "execution" || rules_is_extension_key(key) || key == "dynamodb" || key == "athena" || key == "dsql";
}

void check_file_name(const Document& document, const std::string& path_text, std::vector<Diagnostic>& diagnostics) {
  const std::filesystem::path path(path_text);
  const std::string extension = path.extension().string();
  // The comparison is case-sensitive, so ".WEXL" is refused. A wrong extension doesn't end the
  // check; the stem is still compared below.
  if (extension != ".wexl") {
    diagnostics.emplace_back(codes::schema, "documents must use the .wexl extension");
  }
  // Just the last suffix is cut off: "jobs/daily.v2.wexl" has the stem "daily.v2", and the
  // document must carry exactly that name.
  const std::string stem = path.stem().string();
  if (stem.empty() || !platform::base::is_valid_utf8(stem) || stem != document.name) {
    diagnostics.push_back(Diagnostic(codes::schema, "request name must equal the file stem").with_field("/name"));
  }
}

void check_version(const value::Map& root_fields, std::vector<Diagnostic>& diagnostics) {
  const auto found = root_fields.find("version");
  // A version that is absent or not a string yields no finding here. The call from validate always
  // supplies a string.
  if (found == root_fields.end()) return;
  const std::string* text = found->second.if_string();
  if (text == nullptr) return;

  // Splitting at the first dot leaves any further dots in the minor part, so "1.2.3" gives the
  // minor "2.3" and fails the digit test.
  const std::size_t dot = text->find('.');
  const std::string_view whole(*text);
  const std::string_view major = dot == std::string::npos ? whole : whole.substr(0, dot);
  const std::string_view minor = dot == std::string::npos ? std::string_view() : whole.substr(dot + 1);
  if (dot == std::string::npos || major.empty() || minor.empty() || !rules_all_ascii_digits(major) ||
      !rules_all_ascii_digits(minor)) {
    diagnostics.push_back(Diagnostic(codes::schema, "version must have MAJOR.MINOR format").with_field("/version"));
    return;
  }
  // Leading zeros are dropped as text, so a major of any length is classified without integer
  // overflow. "2.0" and "02.0" both reach the unsupported-version case, while "0.9" strips to
  // nothing and is a schema error.
  const std::size_t significant = major.find_first_not_of('0');
  const std::string_view stripped =
      significant == std::string_view::npos ? std::string_view() : major.substr(significant);
  if (stripped.empty() || stripped == "0" || stripped == "1") {
    // Tests the major as written, not the stripped form: "1.4" passes, but "01.4" strips to "1"
    // and is still refused.
    if (major != "1") {
      diagnostics.push_back(Diagnostic(codes::schema, "WEXL 1.x version is required").with_field("/version"));
    }
    return;
  }
  diagnostics.push_back(
      Diagnostic(codes::unsupported_version, "unsupported WEXL major version").with_field("/version"));
}

// Depth-first search with an explicit stack, so a long dependency chain can't exhaust the call
// stack. The result holds positions in document.operations, each after the positions it depends
// on. With a depending on c, then b, then c, the order is 2, 0, 1. The search ends at the first
// unknown name or cycle.
std::expected<std::vector<std::size_t>, std::vector<Diagnostic>> execution_order(const Document& document) {
  const auto& operations = document.operations;
  const std::size_t count = operations.size();

  std::unordered_map<std::string_view, std::size_t> position_of;
  position_of.reserve(count);
  std::vector<std::vector<std::string_view>> dependencies(count);
  for (std::size_t i = 0; i < count; ++i) {
    // With duplicate names the last operation wins the lookup; validate reports the duplicates
    // itself.
    position_of.insert_or_assign(operations[i].name(), i);
    dependencies[i] = operations[i].dependencies();
  }

  enum class Mark : std::uint8_t { unvisited, in_progress, done };
  std::vector<Mark> marks(count, Mark::unvisited);
  std::vector<std::size_t> order;
  order.reserve(count);
  // Each entry pairs an operation's position with the index of its next dependency to look at,
  // which lets the search resume where it left off.
  std::vector<std::pair<std::size_t, std::size_t>> stack;

  auto fail = [&](std::size_t position, std::string_view code, std::string_view message) {
    return std::unexpected(std::vector<Diagnostic>{
        Diagnostic(code, message).with_operation(std::string(operations[position].name())).with_field("dependsOn")});
  };

  for (std::size_t root = 0; root < count; ++root) {
    // The stack is empty between roots, so an operation is either finished or unvisited here,
    // never in progress.
    if (marks[root] == Mark::done) continue;
    marks[root] = Mark::in_progress;
    stack.emplace_back(root, 0);
    while (!stack.empty()) {
      auto& [position, next] = stack.back();
      if (next < dependencies[position].size()) {
        const std::string_view name = dependencies[position][next];
        // Advanced before anything is pushed, so that on return to this operation the search goes
        // on with the following dependency.
        ++next;
        const auto found = position_of.find(name);
        if (found == position_of.end()) {
          return fail(position, codes::unknown_dependency, "operation depends on an unknown operation name");
        }
        const std::size_t target = found->second;
        // An operation in progress is still on the stack, so reaching it again closes a cycle. One
        // that depends on itself is caught here too.
        if (marks[target] == Mark::in_progress) {
          return fail(position, codes::dependency_cycle, "operation dependency graph contains a cycle");
        }
        if (marks[target] == Mark::unvisited) {
          marks[target] = Mark::in_progress;
          stack.emplace_back(target, 0);  // invalidates `position` and `next`, which are not used again
        }
        continue;
      }
      // Copied out because position refers into the stack entry that the pop destroys.
      const std::size_t finished = position;
      stack.pop_back();
      marks[finished] = Mark::done;
      order.push_back(finished);
    }
  }
  return order;
}

std::vector<Diagnostic> validate(const Document& document) {
  std::vector<Diagnostic> diagnostics;

  for (const auto& [key, value] : document.extensions) {
    if (!rules_is_extension_key(key)) {
      diagnostics.push_back(Diagnostic(codes::unknown_key, "extension keys must be x or begin with x-")
                                .with_field("")
                                .with_unknown_keys({key}));
    }
  }
  // A bad extension key ends validation here, before the document is turned into JSON; the same
  // holds for the unknown fields below.
  if (!diagnostics.empty()) return diagnostics;

  for (const auto& [key, value] : document.unknown_fields) {
    if (known_root_field(key)) {
      diagnostics.push_back(Diagnostic(codes::unknown_key, "unknown fields cannot override known document fields")
                                .with_field("")
                                .with_unknown_keys({key}));
    }
  }
  if (!diagnostics.empty()) return diagnostics;

  // check_version reads a map of root fields, so the version is wrapped in a map with that single
  // entry.
  check_version(value::Map{{"version", value::Value::string(document.version)}}, diagnostics);

  for (auto& diagnostic : validation::validate_request_tree(validation::document_to_json(document))) {
    diagnostics.push_back(std::move(diagnostic));
  }
  for (auto& diagnostic : resolved::validate_integer_fields(document.execution)) {
    diagnostics.push_back(std::move(diagnostic));
  }

  // Points into the document and stays null without a source path, in which case both the file
  // name check and the final path fill are skipped.
  const std::optional<std::string>* path = nullptr;
  if (document.source.has_value() && document.source->path.has_value()) path = &document.source->path;
  if (path != nullptr) check_file_name(document, **path, diagnostics);

  std::set<std::string, std::less<>> seen_names;
  for (const Operation& operation : document.operations) {
    const std::string name(operation.name());
    // A missing timeoutMs is accepted; a present one must convert to a signed 64-bit integer.
    if (const auto timeout = operation.fields.find("timeoutMs"); timeout != operation.fields.end()) {
      if (!value::as_i64(timeout->second).has_value()) {
        diagnostics.push_back(
            Diagnostic(codes::type_mismatch, "timeoutMs must be an exact integer within the signed 64-bit range")
                .with_operation(name)
                .with_field("timeoutMs"));
      }
    }
    std::string normalized = normalize_operation_name(name);
    // Names are compared in normalized form, so two different spellings clash if they normalize to
    // the same text. The first one passes and each later one is reported.
    if (!seen_names.insert(normalized).second) {
      diagnostics.push_back(Diagnostic(codes::duplicate_operation, "operation names must be unique after normalization")
                                .with_operation(name)
                                .with_field("name"));
    }
    // Variables are looked up by the operation's normalized name, since that is the root under
    // which its result is addressed.
    if (document.variables.contains(normalized)) {
      diagnostics.push_back(Diagnostic(codes::root_collision, "variable name collides with an operation result root")
                                .with_operation(name)
                                .with_field("/variables/" + normalized));
    }
  }

  if (auto order = execution_order(document); !order) {
    for (auto& diagnostic : order.error()) diagnostics.push_back(std::move(diagnostic));
  }

  if (path != nullptr) {
    for (auto& diagnostic : diagnostics) {
      // A path that a diagnostic already carries is kept.
      if (!diagnostic.path.has_value()) diagnostic.path = **path;
    }
  }
  return diagnostics;
}

}  // namespace corvabel::core::wexl::document
