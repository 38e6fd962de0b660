#pragma once

// Command bodies for request documents in the editor: reading a text,
// writing the canonical text, renaming an operation. Each takes one
// argument "request"; none reads or writes a file.

#include <cstdint>
#include <optional>
#include <string>

#include <platform/json/reader.hpp>

#include <corvabel/core/wexl/document.hpp>

#include "corvabel_lib/ipc/command_call.hpp"
#include "corvabel_lib/ipc/invocation.hpp"

namespace corvabel_lib::commands::wexl {

struct ParseRequest {
  std::string source;
  std::optional<std::string> path;
};
struct SerializeRequest {
  corvabel::core::wexl::Document document;
};
struct RenameOperationRequest {
  corvabel::core::wexl::Document document;
  std::uint64_t index = 0;
  std::string name;
};

platform::json::ReadResult from_json(const platform::json::Value& json, ParseRequest& out);
platform::json::ReadResult from_json(const platform::json::Value& json, SerializeRequest& out);
platform::json::ReadResult from_json(const platform::json::Value& json, RenameOperationRequest& out);

// {"document": Document or null, "diagnostics": [...]}: problems of the text
// are answered, not failed; only a bad argument fails.
[[nodiscard]] ipc::CommandReply wexl_parse(const ipc::CommandCall& call);
// The canonical text as a JSON string, or the JSON array of diagnostics.
[[nodiscard]] ipc::CommandReply wexl_serialize(const ipc::CommandCall& call);
// The renamed document, or the JSON array of diagnostics.
[[nodiscard]] ipc::CommandReply wexl_rename_operation(const ipc::CommandCall& call);

}  // namespace corvabel_lib::commands::wexl
