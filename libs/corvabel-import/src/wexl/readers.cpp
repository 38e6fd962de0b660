// The item readers of request-document imports: the format of a source, the
// control's checks between reads, and the JSON array, JSON Lines and CSV
// readers that hand every item to the preflight.

#include <cerrno>
#include <cstring>
#include <utility>

#include <sys/stat.h>

#include <fmt/format.h>

#include <platform/base/gzip.hpp>
#include <platform/base/path.hpp>
#include <platform/base/utf.hpp>
#include <platform/json/array_stream.hpp>
#include <platform/json/parser.hpp>

#include "corvabel/import/wexl.hpp"
#include "csv_records.hpp"

namespace corvabel::import::wexl {

namespace base = platform::base;
namespace json = platform::json;
namespace value = core::wexl::value;

namespace {

constexpr std::size_t reader_buffer_size = 8192;

// The refusal of a record longer than kMaxRecordBytes; each format puts its
// place in the source around it.
constexpr std::string_view kRecordTooLong = "record is longer than 4 MiB, the limit for one import item";
static_assert(kMaxRecordBytes == 4u << 20, "the refusal names the limit");

// ---- Lines ------------------------------------------------------------------------

// Splits a byte source into lines at line feeds, through an 8 KiB buffer.
class SourceLines {
 public:
  enum class Next : std::uint8_t { line, end, too_long };

  explicit SourceLines(base::ByteReader& source) : source_(source) {}

  // The next line without its line feed into `line`. A line longer than
  // kMaxRecordBytes is not read past that length: too_long.
  std::expected<Next, std::string> next(std::string& line) {
    line.clear();
    bool any = false;
    while (true) {
      if (at_ == end_) {
        if (eof_) return any ? Next::line : Next::end;
        auto got = source_.read(buffer_.data(), buffer_.size());
        if (!got) return std::unexpected(std::move(got.error()));
        at_ = 0;
        end_ = *got;
        if (*got == 0) eof_ = true;
        continue;
      }
      any = true;
      const char* start = buffer_.data() + at_;
      const void* newline = std::memchr(start, '\n', end_ - at_);
      const auto length = newline == nullptr ? end_ - at_
                                             : static_cast<std::size_t>(static_cast<const char*>(newline) - start);
      if (line.size() + length > kMaxRecordBytes) return Next::too_long;
      line.append(start, length);
      if (newline == nullptr) {
        at_ = end_;
        continue;
      }
      at_ += length + 1;
      return Next::line;
    }
  }

 private:
  base::ByteReader& source_;
  std::string buffer_ = std::string(reader_buffer_size, '\0');
  std::size_t at_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
};

bool blank_line(std::string_view line) {
  for (char c : line) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\v' && c != '\f') return false;
  }
  return true;
}

// ---- CSV --------------------------------------------------------------------------

// CSV records from a byte source: comma separator, double-quote quoting
// (a doubled quote inside quotes is a quote), records ending at LF, CR or
// CRLF, empty lines skipped, fields untrimmed, every record as long as the
// first. A UTF-8 byte-order mark at the very start is dropped.
class CsvStream {
 public:
  explicit CsvStream(base::ByteReader& source) : source_(source) {}

  // The next record into `fields`; false at the end.
  std::expected<bool, std::string> next(std::vector<std::string>& fields) {
    fields.clear();
    std::string field;
    bool quoted = false;
    bool in_record = false;
    bool field_started = false;  // at the start of a field, a quote opens quoting
    std::uint64_t record_line = line_;
    std::uint64_t record_byte = byte_;
    while (true) {
      // The plain runs below take at most a buffer at a time, so a record
      // is never read more than a buffer past the limit.
      if (byte_ - record_byte > kMaxRecordBytes) {
        return std::unexpected(fmt::format("CSV error: record {} (line: {}, byte: {}): {}", record_, record_line,
                                           record_byte, kRecordTooLong));
      }
      auto more = available();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) {
        if (quoted || in_record) {
          fields.push_back(std::move(field));
          break;
        }
        return false;
      }
      if (!bom_checked_) {
        bom_checked_ = true;
        if (end_ - at_ >= 3 && std::memcmp(buffer_.data() + at_, "\xEF\xBB\xBF", 3) == 0) {
          at_ += 3;
          byte_ += 3;
          continue;
        }
      }
      const char c = buffer_[at_];
      if (quoted) {
        if (c == '"') {
          ++at_;
          ++byte_;
          // A doubled quote stands for one; look at the next byte first.
          auto next_byte = available();
          if (!next_byte) return std::unexpected(std::move(next_byte.error()));
          if (*next_byte && buffer_[at_] == '"') {
            field.push_back('"');
            ++at_;
            ++byte_;
          } else {
            quoted = false;
          }
          continue;
        }
        if (c == '\n') ++line_;
        field.push_back(c);
        ++at_;
        ++byte_;
        continue;
      }
      if (!in_record && (c == '\n' || c == '\r')) {
        // An empty line holds no record.
        if (c == '\n') ++line_;
        ++at_;
        ++byte_;
        record_line = line_;
        record_byte = byte_;
        continue;
      }
      in_record = true;
      if (c == '"' && !field_started) {
        quoted = true;
        field_started = true;
        ++at_;
        ++byte_;
        continue;
      }
      if (c == ',') {
        fields.push_back(std::move(field));
        field.clear();
        field_started = false;
        ++at_;
        ++byte_;
        continue;
      }
      if (c == '\n' || c == '\r') {
        ++at_;
        ++byte_;
        if (c == '\r') {
          auto next_byte = available();
          if (!next_byte) return std::unexpected(std::move(next_byte.error()));
          if (*next_byte && buffer_[at_] == '\n') {
            ++at_;
            ++byte_;
          }
        }
        ++line_;
        fields.push_back(std::move(field));
        break;
      }
      field_started = true;
      // A run of plain bytes at once.
      std::size_t stop = at_;
      while (stop < end_ && buffer_[stop] != ',' && buffer_[stop] != '\n' && buffer_[stop] != '\r') ++stop;
      field.append(buffer_.data() + at_, stop - at_);
      byte_ += stop - at_;
      at_ = stop;
    }
    ++record_;
    if (expected_fields_ && fields.size() != *expected_fields_) {
      return std::unexpected(fmt::format(
          "CSV error: record {} (line: {}, byte: {}): found record with {} fields, but the previous record has {} "
          "fields",
          record_ - 1, record_line, record_byte, fields.size(), *expected_fields_));
    }
    expected_fields_ = fields.size();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!base::is_valid_utf8(fields[i])) {
        return std::unexpected(fmt::format("CSV parse error: record {} (line {}, field: {}, byte: {}): invalid utf-8",
                                           record_ - 1, record_line, i, record_byte));
      }
    }
    return true;
  }

 private:
  std::expected<bool, std::string> available() {
    if (at_ < end_) return true;
    if (eof_) return false;
    auto got = source_.read(buffer_.data(), buffer_.size());
    if (!got) return std::unexpected(std::move(got.error()));
    at_ = 0;
    end_ = *got;
    if (*got == 0) eof_ = true;
    return *got > 0;
  }

  base::ByteReader& source_;
  std::string buffer_ = std::string(reader_buffer_size, '\0');
  std::size_t at_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
  bool bom_checked_ = false;
  std::uint64_t line_ = 1;
  std::uint64_t byte_ = 0;
  std::uint64_t record_ = 0;
  std::optional<std::size_t> expected_fields_;
};

// ---- The three formats ----------------------------------------------------------------

std::expected<void, std::string> read_json_array(base::ByteReader& source, Preflight& preflight) {
  json::ArrayStreamReader reader(source, reader_buffer_size, 128);
  reader.limit_element_size(kMaxRecordBytes, std::string(kRecordTooLong));
  if (auto opened = reader.begin("an array of import items"); !opened) return std::unexpected(opened.error().to_string());
  while (true) {
    auto element = reader.next();
    if (!element) return std::unexpected(element.error().to_string());
    if (!*element) return {};
    const Value item = json_value(**element);
    element->reset();
    if (auto pushed = preflight.push(item); !pushed) {
      return std::unexpected(reader.error_here(std::move(pushed.error())).to_string());
    }
  }
}

std::expected<void, std::string> read_json_lines(base::ByteReader& source, Preflight& preflight) {
  SourceLines lines(source);
  std::string line;
  for (std::uint64_t number = 1;; ++number) {
    auto more = lines.next(line);
    if (!more) return std::unexpected(std::move(more.error()));
    if (*more == SourceLines::Next::end) return {};
    if (*more == SourceLines::Next::too_long) return std::unexpected(fmt::format("line {}: {}", number, kRecordTooLong));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!base::is_valid_utf8(line)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    if (blank_line(line)) continue;
    auto parsed = json::parse(line);
    if (!parsed) return std::unexpected(fmt::format("line {}: {}", number, parsed.error().to_string()));
    if (auto pushed = preflight.push(json_value(*parsed)); !pushed) return pushed;
  }
}

// Wide records are worked through a slice of this many fields at a time,
// with the control asked before each slice: a stop is seen inside a record
// of many columns, not only between reads of the source.
constexpr std::size_t fields_per_checkpoint = 4096;

// The code of a stopped operation, or none while it may go on.
std::optional<std::string> stopped(const OperationControl* control) {
  if (control == nullptr) return std::nullopt;
  auto going_on = control->checkpoint();
  if (going_on) return std::nullopt;
  return std::string(going_on.error().code());
}

// Every name non-empty and none twice, in time in proportion to the
// header's bytes (see first_repeated), with the control asked on the way.
std::expected<void, std::string> check_headers(const std::vector<std::string>& headers,
                                               const OperationControl* control) {
  const auto refused = [] { return std::unexpected(std::string("CSV headers must be non-empty and unique.")); };
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (i % fields_per_checkpoint == 0) {
      if (auto stop = stopped(control)) return std::unexpected(std::move(*stop));
    }
    if (headers[i].empty()) return refused();
  }
  if (csv_detail::first_repeated(headers)) return refused();
  return {};
}

std::expected<void, std::string> read_csv(base::ByteReader& source, Preflight& preflight,
                                          const OperationControl* control) {
  CsvStream records(source);
  std::vector<std::string> headers;
  auto header = records.next(headers);
  if (!header) return std::unexpected(std::move(header.error()));
  if (auto checked = check_headers(headers, control); !checked) return checked;
  std::vector<std::string> fields;
  while (true) {
    auto more = records.next(fields);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    value::Map entries;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i % fields_per_checkpoint == 0 && i > 0) {
        if (auto stop = stopped(control)) return std::unexpected(std::move(*stop));
      }
      if (fields[i].empty()) continue;
      entries.insert_or_assign(headers[i], Value::string(std::move(fields[i])));
    }
    if (auto pushed = preflight.push(Value::native_map(std::move(entries))); !pushed) return pushed;
  }
  preflight.warnings().emplace_back("csv-values-imported-as-strings");
  return {};
}

}  // namespace

// ---- ImportFileFormat ----------------------------------------------------------------

std::expected<ImportFileFormat, std::string> ImportFileFormat::from_name(std::string_view name) {
  if (name == "json") return ImportFileFormat{json};
  if (name == "jsonl") return ImportFileFormat{jsonl};
  if (name == "csv") return ImportFileFormat{csv};
  return std::unexpected(fmt::format("Unsupported import format '{}'.", name));
}

std::expected<ImportFileFormat, std::string> ImportFileFormat::infer(const std::filesystem::path& path) {
  std::filesystem::path named = path;
  // std::filesystem gives a name that is only a leading dot no extension,
  // as the rule wants (".gz" is a name, not an extension).
  if (named.extension() == ".gz") {
    if (!named.has_filename()) return std::unexpected(std::string("Import path has no file name."));
    named = named.stem();
  }
  const std::string extension = named.extension().string();
  if (extension.size() <= 1 || !base::is_valid_utf8(extension)) {
    return std::unexpected(std::string("An import format is required for this file extension."));
  }
  return from_name(std::string_view(extension).substr(1));
}

std::string_view ImportFileFormat::name() const noexcept {
  switch (kind) {
    case json:
      return "json";
    case jsonl:
      return "jsonl";
    case csv:
      return "csv";
  }
  return "json";
}

// ---- Reading ------------------------------------------------------------------------

std::expected<std::size_t, std::string> CheckedReader::read(char* buffer, std::size_t size) {
  if (control_ != nullptr) {
    if (auto going_on = control_->checkpoint(); !going_on) return std::unexpected(std::string(going_on.error().code()));
  }
  return inner_->read(buffer, size);
}

Value json_value(const json::Value& source) {
  switch (source.kind()) {
    case json::Kind::null:
      return Value::null();
    case json::Kind::boolean:
      return Value::boolean(source.as_bool());
    case json::Kind::number:
      return Value::decimal(std::string(source.number_text()));
    case json::Kind::string:
      return Value::string(source.as_string());
    case json::Kind::array: {
      value::List elements;
      elements.reserve(source.as_array().size());
      for (const json::Value& element : source.as_array()) elements.push_back(json_value(element));
      return Value::list(std::move(elements));
    }
    case json::Kind::object: {
      value::Map entries;
      for (const json::Member& member : source.as_object()) entries.insert_or_assign(member.key, json_value(member.value));
      return Value::map(std::move(entries));
    }
  }
  return Value::null();
}

std::expected<PreparedImport, std::string> prepare_reader_control(std::unique_ptr<base::ByteReader> reader,
                                                                  ImportFileFormat format,
                                                                  const DestinationKeySchema& key_schema,
                                                                  const OperationControl* control) {
  auto preflight = Preflight::create(key_schema, control);
  if (!preflight) return std::unexpected(std::move(preflight.error()));
  CheckedReader checked(control, std::move(reader));
  std::expected<void, std::string> read;
  switch (format.kind) {
    case ImportFileFormat::json:
      read = read_json_array(checked, *preflight);
      break;
    case ImportFileFormat::jsonl:
      read = read_json_lines(checked, *preflight);
      break;
    case ImportFileFormat::csv:
      read = read_csv(checked, *preflight, control);
      break;
  }
  if (!read) return std::unexpected(std::move(read.error()));
  return std::move(*preflight).finish();
}

std::expected<PreparedImport, std::string> prepare_file_control(const std::filesystem::path& path,
                                                                std::optional<ImportFileFormat> format,
                                                                const DestinationKeySchema& key_schema,
                                                                const OperationControl* control) {
  if (!format) {
    auto inferred = ImportFileFormat::infer(path);
    if (!inferred) return std::unexpected(std::move(inferred.error()));
    format = *inferred;
  }
  if (base::holds_nul(path.native())) return std::unexpected(std::string(base::kNulInPathText));
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::unexpected(base::os_error_text(errno));
  constexpr std::string_view not_regular = "Import path must identify a regular file.";
  if (!S_ISREG(status.st_mode)) return std::unexpected(std::string(not_regular));
  // The type is checked again on the open file: a FIFO put in its place
  // meanwhile must not block the reading.
  auto file = base::open_regular_file(path);
  if (!file) {
    if (file.error().kind == base::OpenError::not_regular) return std::unexpected(std::string(not_regular));
    return std::unexpected("Import file could not be read: " + file.error().text);
  }
  std::unique_ptr<base::ByteReader> reader = std::make_unique<base::FileReader>(std::move(*file));
  // The extension alone decides, also when the format was given.
  if (path.extension() == ".gz") reader = std::make_unique<base::GzipReader>(std::move(reader));
  return prepare_reader_control(std::move(reader), *format, key_schema, control);
}

}  // namespace corvabel::import::wexl
