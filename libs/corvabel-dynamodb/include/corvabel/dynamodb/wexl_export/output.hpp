#pragma once

// The writer of request-document exports and its five file formats. Every
// item is appended as one line of JSON to a staging file next to the
// destination (".wexl-export-" and six random letters or digits, 0600);
// finishing converts the staged lines where the format needs it, forces the
// file to disk and publishes it under the destination name by a rename that
// never replaces anything. Until then nothing exists under that name, and a
// writer dropped unfinished (or a finish that fails) removes its temporary
// files; those of a writer killed part way are taken by
// remove_abandoned_export_files.
//
//   auto output = ExportOutput::create(destination, ExportFormat::csv);
//   for (const auto& item : page) if (auto w = output->write_item(item); !w) ...
//   auto size = std::move(*output).finish_with_control(&control);

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <corvabel/aws_tracing/aws_error.hpp>
#include <corvabel/core/wexl/control/run_control.hpp>
#include <platform/aws/dynamodb/attribute_value.hpp>
#include <platform/json/value.hpp>

namespace corvabel::dynamodb::wexl_export {

namespace ddb = platform::aws::dynamodb;
using core::wexl::control::OperationControl;
using core::wexl::control::Termination;

enum class ExportFormat : std::uint8_t { jsonl_gzip, jsonl, json, csv, dynamodb_jsonl };

class ExportError {
 public:
  enum class Kind : std::uint8_t { unsupported_target, invalid, service, aws, io, json, csv, terminated };

  // "Unsupported export target: {type}".
  [[nodiscard]] static ExportError unsupported_target(std::string_view type);
  [[nodiscard]] static ExportError invalid(std::string message);
  [[nodiscard]] static ExportError service(std::string message);
  [[nodiscard]] static ExportError aws(std::string message, aws_tracing::AwsError record);
  [[nodiscard]] static ExportError io(std::string message);
  [[nodiscard]] static ExportError json(std::string message);
  [[nodiscard]] static ExportError csv(std::string message);
  // "The deadline expired." or "Execution was cancelled.".
  [[nodiscard]] static ExportError terminated(Termination termination);

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // The text the operation's failure carries.
  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  [[nodiscard]] const std::optional<aws_tracing::AwsError>& aws_record() const noexcept { return aws_; }
  [[nodiscard]] const std::optional<Termination>& termination() const noexcept { return termination_; }

 private:
  ExportError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::optional<aws_tracing::AwsError> aws_;
  std::optional<Termination> termination_;
};

template <class T>
using ExportOutcome = std::expected<T, ExportError>;

// Exactly "jsonl-gzip", "jsonl", "json", "csv", "dynamodb-jsonl"; any other
// text fails Invalid "Unknown export format: {text}".
[[nodiscard]] ExportOutcome<ExportFormat> format_from_str(std::string_view text);
[[nodiscard]] std::string_view to_string(ExportFormat format) noexcept;
// "jsonl.gz", "jsonl", "json", "csv", "jsonl".
[[nodiscard]] std::string_view extension(ExportFormat format) noexcept;

// Appends the compact JSON of one item: members in ascending byte order of
// their names; plain (numbers as exact JSON numbers, binary as base64, sets
// as arrays, NULL as null) or typed ({"N":"1.50"}, {"NULL":true}, ...).
// On failure `out` may hold part of the text.
[[nodiscard]] ExportOutcome<void> append_item_json(std::string& out, const ddb::AttributeMap& item, bool typed);
[[nodiscard]] ExportOutcome<void> append_attribute_json(std::string& out, const ddb::AttributeValue& value,
                                                        bool typed);
// The same as JSON trees.
[[nodiscard]] ExportOutcome<platform::json::Value> json_item(const ddb::AttributeMap& item, bool typed);
[[nodiscard]] ExportOutcome<platform::json::Value> json_attribute(const ddb::AttributeValue& value, bool typed);

// Is handed the items of an export one at a time, each as its plain JSON.
using ItemObserver = std::function<void(const platform::json::Object& item)>;

// A CSV cell of a plain JSON value: absent and null give "", a string
// itself, anything else its compact JSON text.
[[nodiscard]] std::string csv_cell(const platform::json::Value* value);
// Appends one CSV record and its "\n": a field is quoted only when it holds
// ",", "\"", "\n" or "\r" (quotes doubled); a record with no fields or one
// empty field is written as "\"\"".
void append_csv_record(std::string& out, const std::vector<std::string>& fields);

class ExportOutput {
 public:
  // Refuses an existing destination (Io "Export destination already exists:
  // {path}"), then creates the staging file in the destination's folder.
  [[nodiscard]] static ExportOutcome<ExportOutput> create(std::filesystem::path destination, ExportFormat format);

  ExportOutput(ExportOutput&& other) noexcept;
  ExportOutput& operator=(ExportOutput&& other) = delete;
  ExportOutput(const ExportOutput&) = delete;
  ExportOutput& operator=(const ExportOutput&) = delete;
  // An unfinished writer removes its staging file.
  ~ExportOutput();

  // Appends one item as one line; a conversion failure writes nothing.
  [[nodiscard]] ExportOutcome<void> write_item(const ddb::AttributeMap& item);

  // CSV only: finishing hands `observer` every item, in the order written,
  // as it turns the item into its record. A CSV field cannot tell the text
  // "1.5" from the number 1.5; the items it is made of can.
  void observe_csv_items(ItemObserver observer) { csv_items_ = std::move(observer); }

  // Converts, syncs and publishes; gives the published file's size. The
  // control's checkpoints (none without a control) fail Terminated. Every
  // temporary file is removed on failure; nothing can fail after the
  // publication.
  [[nodiscard]] ExportOutcome<std::uint64_t> finish_with_control(const OperationControl* control) &&;

  [[nodiscard]] const std::filesystem::path& destination() const noexcept { return destination_; }
  // Plain formats: each top-level attribute that held a value the format
  // cannot carry (binary, a set, a map shaped like a typed value), with why.
  [[nodiscard]] const std::map<std::string, std::string>& untyped_attributes() const noexcept { return untyped_; }
  // Empty once finishing has taken the file over.
  [[nodiscard]] const std::filesystem::path& staging_path() const noexcept;

 private:
  struct Staging;
  ExportOutput(std::unique_ptr<Staging> staging, std::filesystem::path destination, ExportFormat format);
  ExportOutcome<void> flush();

  std::unique_ptr<Staging> staging_;
  std::string buffer_;  // the write buffer in front of the staging file
  std::filesystem::path destination_;
  std::set<std::string, std::less<>> columns_;
  std::map<std::string, std::string> untyped_;
  ItemObserver csv_items_;
  ExportFormat format_;
};

// Removes the temporary files that exports killed part way (a kill -9, a
// crash, a power cut) left directly in a folder: each plain file named
// ".wexl-export-" and six letters or digits whose lock no live export
// holds, here or in another process. Best effort and silent: what cannot be
// opened or locked (a file system without flock) stays, as does everything
// else in the folder. The folder by path, or open as a descriptor.
void remove_abandoned_export_files(const std::filesystem::path& folder) noexcept;
void remove_abandoned_export_files(int folder_fd) noexcept;
// Whether `name` is that of an export's temporary file: ".wexl-export-" and
// exactly six letters or digits. A folder holding none has nothing for
// remove_abandoned_export_files to take.
[[nodiscard]] bool is_export_temp_name(std::string_view name) noexcept;

// The warning of an export whose plain format lost the types of these
// attributes (name to why), naming them; none for dynamodb-jsonl or none lost.
[[nodiscard]] std::optional<std::string> untyped_attributes_warning(
    ExportFormat format, const std::map<std::string, std::string>& attributes);

}  // namespace corvabel::dynamodb::wexl_export
