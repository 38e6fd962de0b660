#pragma once

// The rules a request document must satisfy once built, and the order in
// which its operations run.
//
//   auto diagnostics = document::validate(doc);    // empty = every rule holds
//   auto order = document::execution_order(doc);  // positions into doc.operations

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "corvabel/core/wexl/diagnostic.hpp"
#include "corvabel/core/wexl/document.hpp"
#include "corvabel/core/wexl/value/value.hpp"

namespace corvabel::core::wexl::document {

// Every rule in a fixed order: extension keys and overriding unknown fields
// (either ends the check alone), version, schema, the integers of
// "execution", the file name when the source has a path, timeouts, duplicate
// names and root collisions of the operations, then the execution order.
// Diagnostics without a path get the source path's text.
[[nodiscard]] std::vector<Diagnostic> validate(const Document& document);

// Appends at most one diagnostic (field "/version") about the root field
// "version": MAJOR.MINOR of ASCII digits with major 1. Nothing when the
// field is absent or not a string (the schema reports those).
void check_version(const value::Map& root_fields, std::vector<Diagnostic>& diagnostics);

// The file-name rules `validate` applies when the source has a path: the
// ".wexl" extension and the name equal to the file stem. Only names are
// looked at, never the file system.
void check_file_name(const Document& document, const std::string& path_text, std::vector<Diagnostic>& diagnostics);

// The keys a document defines at its root: "version", "name",
// "description", "defaults", "variables", "execution", "x", "x-...",
// "dynamodb", "athena" and "dsql". Exact and case-sensitive.
[[nodiscard]] bool known_root_field(std::string_view key) noexcept;

// Each operation after the ones its "dependsOn" names (exact names; a
// repeated name means its last operation), otherwise in source order: the
// post-order of a depth-first walk with its own stack, so a chain of any
// length is fine. Fails with exactly one diagnostic at the first unknown
// name or cycle.
[[nodiscard]] std::expected<std::vector<std::size_t>, std::vector<Diagnostic>> execution_order(
    const Document& document);

}  // namespace corvabel::core::wexl::document
