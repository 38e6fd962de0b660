/*
 * Turns JSON arrays into CSV text and saves CSV, JSON or downloaded content under the user's
 * downloads folder. The save functions reduce the requested name to a bare file name, then hand
 * the content to save_into, which writes it and answers with the resulting path as text. For CSV,
 * csv_text parses the data, picks the columns and joins the rows before that. The overloads
 * without a folder argument look it up through downloads_directory. Failures come back as error
 * strings.
 */
#include "corvabel_lib/service/tools_service.hpp"

#include <glib.h>

#include <algorithm>
#include <cctype>
#include <unordered_set>

#include <corvabel/app/unique_file.hpp>
#include <platform/base/file.hpp>
#include <platform/base/utf.hpp>
#include <platform/json/parser.hpp>
#include <platform/json/reader.hpp>
#include <platform/json/writer.hpp>

namespace corvabel_lib::service::tools_service {
namespace tools_detail {

namespace json = platform::json;

// Picks the header names in order of first appearance. Given names win once empty and repeated
// ones are dropped, so ["a", "", "a"] gives just a. If none remain, the keys of all object
// elements are gathered: {"a":1} and {"b":2,"a":3} give a, b.
std::vector<std::string> column_list(const std::optional<std::vector<std::string>>& given,
                                     const json::Array& elements) {
  std::vector<std::string> columns;
  std::unordered_set<std::string> taken;
  if (given) {
    for (const std::string& name : *given) {
      if (!name.empty() && taken.insert(name).second) columns.push_back(name);
    }
  }
  if (!columns.empty()) return columns;
  // The set is still empty here, because a name enters it only together with columns, so no key is
  // wrongly taken as seen.
  for (const json::Value& element : elements) {
    if (!element.is_object()) continue;
    for (const json::Member& member : element.as_object().members()) {
      if (taken.insert(member.key).second) columns.push_back(member.key);
    }
  }
  return columns;
}

// The path is returned as text, so bytes that aren't valid UTF-8 are refused instead of being
// passed on.
std::expected<std::string, std::string> answer_path(const std::filesystem::path& path) {
  if (!platform::base::is_valid_utf8(path.native())) return std::unexpected(std::string("Invalid path"));
  return path.native();
}

// Callers must check that downloads holds a value first, since it is dereferenced here without a
// test. The answer uses the path the write returned, not the one asked for.
std::expected<std::string, std::string> save_into(const std::optional<std::filesystem::path>& downloads,
                                                  std::string_view name, std::string_view content) {
  auto file = corvabel::app::write_unique_file(*downloads / std::string(name), content);
  if (!file) return std::unexpected(std::move(file.error()));
  return answer_path(*file);
}

}  // namespace tools_detail

// A null pointer, which stands for a missing key, and a JSON null both give empty text, so they
// look the same as an empty string in the CSV. Arrays and objects become JSON text inside one
// cell.
std::string stringify_value(const platform::json::Value* value) {
  if (value == nullptr) return {};
  switch (value->kind()) {
    case platform::json::Kind::null:
      return {};
    case platform::json::Kind::boolean:
      return value->as_bool() ? "true" : "false";
    case platform::json::Kind::number:
      return std::string(value->number_text());
    case platform::json::Kind::string:
      return value->as_string();
    case platform::json::Kind::array:
    case platform::json::Kind::object:
      return platform::json::write(*value);
  }
  return {};
}

std::string escape_csv_value(std::string_view cell) {
  // Returning early also keeps front() and back() below from being called on an empty view, which
  // is undefined.
  if (cell.empty()) return {};
  // Separators, line breaks and quotes would break the row apart if left bare; a space at either
  // end is quoted to keep it part of the cell.
  const bool quote =
      cell.find_first_of(",\n\r\"") != std::string_view::npos || cell.front() == ' ' || cell.back() == ' ';
  if (!quote) return std::string(cell);
  std::string out = "\"";
  for (char c : cell) {
    // A quote inside the cell is doubled, so a"b comes out as "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// Gives the header plus one row per element, in input order, so row i + 1 belongs to element i.
// Keys outside columns are left out.
std::vector<std::string> build_csv_rows(const std::vector<std::string>& columns,
                                        const platform::json::Array& elements) {
  std::vector<std::string> rows;
  rows.reserve(elements.size() + 1);
  std::string header;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) header += ',';
    header += escape_csv_value(columns[i]);
  }
  rows.push_back(std::move(header));
  for (const platform::json::Value& element : elements) {
    std::string line;
    if (element.is_object()) {
      for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i > 0) line += ',';
        line += escape_csv_value(stringify_value(element.as_object().find(columns[i])));
      }
    } else {
      // A non-object element still takes up a row of empty cells: three columns give two commas.
      // The empty check keeps size() - 1 from wrapping around.
      line.assign(columns.empty() ? 0 : columns.size() - 1, ',');
    }
    rows.push_back(std::move(line));
  }
  return rows;
}

std::expected<std::string, std::string> csv_text(std::string_view data,
                                                 const std::optional<std::vector<std::string>>& columns) {
  // A key repeated inside one record counts once, with its last value.
  const platform::json::ParseOptions options{.duplicate_keys = platform::json::ParseOptions::DuplicateKeys::last_wins};
  auto parsed = platform::json::parse(data, options);
  if (!parsed) return std::unexpected("Invalid JSON data: " + parsed.error().to_string());
  if (!parsed->is_array()) {
    return std::unexpected("Invalid JSON data: " +
                           platform::json::invalid_type(*parsed, "a sequence").locate(data).to_string());
  }
  const platform::json::Array& elements = parsed->as_array();
  const std::vector<std::string> list = tools_detail::column_list(columns, elements);
  // Without a column there is no header to write, so the result is empty text rather than an
  // error, as for the input [].
  if (list.empty()) return std::string();
  const std::vector<std::string> rows = build_csv_rows(list, elements);
  std::string text;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Newlines go between rows only, so the text doesn't end with one.
    if (i > 0) text += '\n';
    text += rows[i];
  }
  return text;
}

std::optional<std::filesystem::path> downloads_directory() {
  // GLib owns the returned string, so it must not be freed; the path makes its own copy.
  const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (dir != nullptr && *dir != '\0') return std::filesystem::path(dir);
  // Desktops without user-dirs.dirs still mostly have the usual folder.
  const char* home = g_get_home_dir();
  if (home == nullptr || *home == '\0') return std::nullopt;
  std::filesystem::path usual = std::filesystem::path(home) / "Downloads";
  std::error_code error;
  // The error_code overload doesn't throw, and a folder that can't be examined counts as absent.
  if (!std::filesystem::is_directory(usual, error)) return std::nullopt;
  return usual;
}

// Keeps only what follows the last slash, so "a/b.csv" becomes b.csv and the result can't step out
// of the target folder. "a/" leaves nothing and is refused, as are the dot names. The NUL check
// covers the whole input, including the part cut off.
std::expected<std::string, std::string> plain_file_name(std::string_view filename) {
  const std::size_t slash = filename.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? filename : filename.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || filename.find('\0') != std::string_view::npos) {
    return std::unexpected(std::string("Invalid file name"));
  }
  return std::string(name);
}

std::string csv_file_name(std::string_view filename) {
  std::string lower(filename);
  // Taking unsigned char matters, because tolower on a negative char is undefined. The lowered
  // copy serves only the suffix test, so "Report.CSV" keeps its spelling.
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower.ends_with(".csv")) return std::string(filename);
  // Trailing dots go before the suffix is added: "report.." becomes report.csv, while "data.json"
  // becomes data.json.csv.
  std::string_view stem = filename;
  while (!stem.empty() && stem.back() == '.') stem.remove_suffix(1);
  return std::string(stem) + ".csv";
}

std::expected<std::string, std::string> save_csv_to_file(std::string_view data, std::string_view filename,
                                                         const std::optional<std::vector<std::string>>& columns,
                                                         const std::optional<std::filesystem::path>& downloads) {
  // Conversion comes first, so bad data is reported ahead of a missing folder or bad name, and
  // nothing is written for it.
  auto text = csv_text(data, columns);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!downloads) return std::unexpected(std::string("Could not find downloads directory"));
  auto name = plain_file_name(filename);
  if (!name) return std::unexpected(std::move(name.error()));
  return tools_detail::save_into(downloads, csv_file_name(*name), *text);
}

std::expected<std::string, std::string> save_csv_to_file(std::string_view data, std::string_view filename,
                                                         const std::optional<std::vector<std::string>>& columns) {
  return save_csv_to_file(data, filename, columns, downloads_directory());
}

// The data is written as given, without parsing, and the name gets no extension added.
std::expected<std::string, std::string> save_json_to_file(std::string_view data, std::string_view filename,
                                                          const std::optional<std::filesystem::path>& downloads) {
  if (!downloads) return std::unexpected(std::string("Could not find downloads directory"));
  auto name = plain_file_name(filename);
  if (!name) return std::unexpected(std::move(name.error()));
  return tools_detail::save_into(downloads, *name, data);
}

std::expected<std::string, std::string> save_json_to_file(std::string_view data, std::string_view filename) {
  return save_json_to_file(data, filename, downloads_directory());
}

std::expected<std::string, std::string> save_downloaded_file(std::string_view suggested_name,
                                                             const std::filesystem::path& staged,
                                                             const std::optional<std::filesystem::path>& downloads) {
  if (!downloads) return std::unexpected(std::string("Could not find downloads directory"));
  auto content = platform::base::read_file(staged);
  if (!content) return std::unexpected("Failed to read download: " + content.error().message);
  auto name = plain_file_name(suggested_name);
  // A bad suggested name doesn't fail the save; the file is called "download" instead. UTF-8 is
  // tested here because answer_path would otherwise refuse the finished path.
  const bool usable = name && platform::base::is_valid_utf8(*name);
  return tools_detail::save_into(downloads, usable ? *name : std::string("download"), *content);
}

}  // namespace corvabel_lib::service::tools_service
