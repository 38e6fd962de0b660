/*
 * Builds the final file of an export from its segment files, which hold one JSON value per line,
 * and removes what is no longer needed. finalize_output picks the format: compressed JSON lines
 * are a plain copy of the segments through a gzip writer, while CSV reads them twice, first to
 * collect the columns and then to write the rows. Segments are taken in the order of the given
 * vector. Failures while writing come back as texts; failures while removing are only logged.
 */
#include "corvabel_lib/service/full_table_export/output.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <platform/base/gzip.hpp>
#include <platform/base/log.hpp>
#include <platform/json/parser.hpp>
#include <platform/json/writer.hpp>

#include <corvabel/snapshots/artifact.hpp>

namespace corvabel_lib::service::full_table_export::output {
namespace {
namespace export_output_detail {

namespace json = platform::json;
namespace log = platform::base::log;
using corvabel::snapshots::SegmentResult;
constexpr std::string_view kTarget = "corvabel_lib::service::full_table_export::output";
constexpr std::size_t kBufferSize = 64 * 1024;

// Reads errno, so it has to be called before anything else can overwrite the failed call's code.
std::string os_error() { return std::strerror(errno); }

struct FileCloser {
  // The result of fclose is dropped, which loses nothing here because open_segment opens files for
  // reading only.
  void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

std::expected<File, std::string> open_segment(const std::filesystem::path& path) {
  File file(std::fopen(path.c_str(), "rb"));
  if (!file) return std::unexpected(fmt::format("Failed to open segment file: {}", os_error()));
  return file;
}

// A file written through a buffer, created 0600.
class OutputFile {
 public:
  OutputFile() = default;
  // Copying is ruled out because two owners would close the same descriptor.
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // Closes the descriptor but does not write out the buffer; data still held is lost unless flush
  // ran before.
  ~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool open(const std::filesystem::path& path) {
    // An existing file is emptied, and the mode applies only when the file is created.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    buffer_.reserve(kBufferSize);
    return fd_ >= 0;
  }
  // True means the data was accepted, not that it reached the file. The buffer is emptied once it
  // holds 64 KiB or more, so it can outgrow that size by one record, and the last part needs an
  // explicit flush.
  [[nodiscard]] bool append(std::string_view data) {
    buffer_.append(data);
    return buffer_.size() < kBufferSize || flush();
  }
  [[nodiscard]] bool flush() {
    std::size_t done = 0;
    // A write may take only part of the data: with 100 bytes held and 60 taken, the next round
    // starts at offset 60 with 40 left. An interrupted call is repeated from the same offset.
    while (done < buffer_.size()) {
      const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    buffer_.clear();
    return true;
  }
  [[nodiscard]] bool close() {
    const int fd = fd_;
    // Given up before the call, so the destructor does not close the same number again, even when
    // closing fails.
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_ = -1;
  std::string buffer_;
};

bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

// Reads a file line by line (without the line feed); `on_line` answers an
// error text to stop the reading with it.
template <class OnLine>
std::expected<void, std::string> for_each_line(const std::filesystem::path& path, OnLine&& on_line) {
  auto file = open_segment(path);
  if (!file) return std::unexpected(std::move(file.error()));
  char* raw = nullptr;
  std::size_t capacity = 0;
  // Holds the address of raw and not its value, because getline may move the buffer as lines grow;
  // on every way out the current one is freed.
  struct LineBuffer {
    char** line;
    ~LineBuffer() { std::free(*line); }
  } buffer{&raw};
  while (true) {
    const ssize_t n = ::getline(&raw, &capacity, file->get());
    if (n < 0) {
      // getline gives a negative result both at the end of the file and on a failure; only the
      // stream's error mark tells them apart.
      if (std::ferror(file->get()) != 0) {
        return std::unexpected(fmt::format("Failed to read segment line: {}", os_error()));
      }
      return {};
    }
    std::string_view line(raw, static_cast<std::size_t>(n));
    // The last line may lack its line feed, so the removal is conditional.
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (is_blank(line)) continue;
    std::optional<std::string> stop = on_line(line);
    if (stop) return std::unexpected(std::move(*stop));
  }
}

// A field is quoted only when it holds a comma, a quote or a line break, and inner quotes are
// doubled: a"b becomes "a""b".
void append_csv_field(std::string& out, std::string_view field) {
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
    out.append(field);
    return;
  }
  out.push_back('"');
  for (char c : field) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

// One record: the fields comma-separated and a line feed. A record of one
// empty field is written as "" so that it does not read back as no record.
void append_csv_record(std::string& out, const std::vector<std::string>& fields) {
  if (fields.size() == 1 && fields[0].empty()) {
    out.append("\"\"\n");
    return;
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_csv_field(out, fields[i]);
  }
  out.push_back('\n');
}

// Copies bytes without looking at lines. Nothing is put between segments, so the last line of one
// must bring its own line feed to stay apart from the next.
std::expected<void, std::string> write_jsonl_gzip(const std::filesystem::path& target,
                                                  const std::vector<SegmentResult>& segments) {
  auto writer = platform::base::GzipFileWriter::create(target, 0600);
  if (!writer) return std::unexpected(fmt::format("Failed to create output file: {}", writer.error()));
  std::string buffer(kBufferSize, '\0');
  for (const auto& segment : segments) {
    auto file = open_segment(segment.path);
    if (!file) return std::unexpected(std::move(file.error()));
    while (true) {
      const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), file->get());
      if (n > 0) {
        if (auto written = writer->write(std::string_view(buffer.data(), n)); !written) {
          return std::unexpected(fmt::format("Failed to copy segment: {}", written.error()));
        }
      }
      // A short read is either the end or a failure, so the error mark decides. A segment of
      // exactly 64 KiB takes one more read, which returns 0 bytes.
      if (n < buffer.size()) {
        if (std::ferror(file->get()) != 0) return std::unexpected(fmt::format("Failed to copy segment: {}", os_error()));
        break;
      }
    }
  }
  if (auto finished = writer->finish(); !finished) {
    return std::unexpected(fmt::format("Failed to finish gzip file: {}", finished.error()));
  }
  return {};
}

// The header must name every column before the first row, and keys can differ from line to line,
// hence two passes. For {"b":1} and {"a":2,"b":3} the header is a,b and the rows are ,1 and 2,3.
// kinds may be null when the caller does not want them.
std::expected<void, std::string> write_csv(const std::filesystem::path& target,
                                           const std::vector<SegmentResult>& segments,
                                           corvabel::snapshots::ExportKinds* kinds) {
  // Pass 1: the union of every object's keys, in byte order, and the kinds
  // of value each held, which the CSV's cells no longer tell.
  std::set<std::string, std::less<>> column_set;
  for (const auto& segment : segments) {
    auto read = for_each_line(segment.path, [&](std::string_view line) -> std::optional<std::string> {
      auto parsed = json::parse(line);
      // A line that does not parse is passed over here and stops the export in the second pass,
      // which reports it.
      if (!parsed) return std::nullopt;
      if (const json::Object* object = parsed->if_object()) {
        for (const auto& member : *object) {
          if (!column_set.contains(member.key)) column_set.insert(member.key);
        }
        if (kinds != nullptr) kinds->note_item(*object);
      }
      return std::nullopt;
    });
    if (!read) return read;
  }
  const std::vector<std::string> columns(column_set.begin(), column_set.end());

  // Opened after the first pass, so a segment that cannot be read is reported before the target is
  // created or emptied.
  OutputFile file;
  if (!file.open(target)) return std::unexpected(fmt::format("Failed to create CSV file: {}", os_error()));
  std::optional<std::size_t> field_count;
  std::string record;
  // The first record fixes the number of fields, and a later one with another number is an error.
  // Under a header of two columns, a line holding just 7 gives one field and stops the export.
  const auto write_record = [&](const std::vector<std::string>& fields) -> std::optional<std::string> {
    if (field_count && *field_count != fields.size()) {
      return fmt::format("found record with {} fields, but the previous record has {} fields", fields.size(),
                         *field_count);
    }
    field_count = fields.size();
    record.clear();
    append_csv_record(record, fields);
    if (!file.append(record)) return os_error();
    return std::nullopt;
  };
  // Without any key there is no header, and the first row sets the field count instead.
  if (!columns.empty()) {
    if (auto failed = write_record(columns)) return std::unexpected(fmt::format("Failed to write CSV header: {}", *failed));
  }

  // Pass 2: one record per line.
  std::vector<std::string> fields;
  for (const auto& segment : segments) {
    auto read = for_each_line(segment.path, [&](std::string_view line) -> std::optional<std::string> {
      auto parsed = json::parse(line);
      if (!parsed) return fmt::format("Invalid JSON row: {}", parsed.error().to_string());
      fields.clear();
      if (const json::Object* object = parsed->if_object()) {
        fields.reserve(columns.size());
        for (const auto& column : columns) {
          const json::Value* value = object->find(column);
          // A missing key gives an empty cell, as does a null value, and keeps later cells under
          // their own columns.
          fields.push_back(value == nullptr ? std::string() : value_to_string(*value));
        }
      } else {
        fields.push_back(value_to_string(*parsed));
      }
      if (auto failed = write_record(fields)) return fmt::format("Failed to write CSV row: {}", *failed);
      return std::nullopt;
    });
    if (!read) return read;
  }
  // The flush must come before the close, as the last records may still be in the buffer. Closing
  // is checked too, since a write error can surface only there.
  if (!file.flush() || !file.close()) return std::unexpected(fmt::format("Failed to flush CSV: {}", os_error()));
  return {};
}

}  // namespace export_output_detail
}  // namespace

namespace output_detail = export_output_detail;

// With the stem Orders and the job id 2024-03-05_14-07-09, CSV gives
// Orders_2024-03-05_14-07-09.csv; the other format ends in .jsonl.gz.
std::string output_file_name(std::string_view table_name, std::string_view job_id, ExportOutputFormat format) {
  const std::string stem = corvabel::snapshots::sanitize_table_name(table_name);
  if (format == ExportOutputFormat::csv) return fmt::format("{}_{}.csv", stem, job_id);
  return fmt::format("{}_{}.jsonl.gz", stem, job_id);
}

// Gives the text of one CSV cell. Strings lose their JSON quotes, so the string "5" and the number
// 5 look alike, and nested arrays and objects are written as JSON text.
std::string value_to_string(const platform::json::Value& value) {
  using Kind = platform::json::Kind;
  switch (value.kind()) {
    case Kind::null:
      return {};
    case Kind::boolean:
      return value.as_bool() ? "true" : "false";
    case Kind::number:
      return std::string(value.number_text());
    case Kind::string:
      return value.as_string();
    case Kind::array:
    case Kind::object:
      return platform::json::write(value);
  }
  return {};
}

// Returns the path of the written file inside the job's directory. csv_kinds is filled for CSV
// only, and the segment files are left for remove_segment_files.
std::expected<std::filesystem::path, std::string> finalize_output(
    const ExportJobState& job, const std::vector<corvabel::snapshots::SegmentResult>& segments,
    corvabel::snapshots::ExportKinds* csv_kinds) {
  const std::filesystem::path target = job.job_dir / output_file_name(job.table_name, job.job_id, job.output_format);
  auto written = job.output_format == ExportOutputFormat::csv ? output_detail::write_csv(target, segments, csv_kinds)
                                                              : output_detail::write_jsonl_gzip(target, segments);
  if (!written) return std::unexpected(std::move(written.error()));
  return target;
}

// One failed removal is logged and the loop goes on, so the remaining files still get their turn.
void remove_segment_files(const std::vector<corvabel::snapshots::SegmentResult>& segments) {
  for (const auto& segment : segments) {
    if (::unlink(segment.path.c_str()) != 0) {
      platform::base::log::warn(output_detail::kTarget, "Unable to remove temp file for segment {}: {}",
                                segment.segment_index, output_detail::os_error());
    }
  }
}

void cleanup_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  // The error code form reports failure without throwing, and a directory that does not exist
  // counts as success.
  std::filesystem::remove_all(dir, ec);
  if (ec) {
    platform::base::log::warn(output_detail::kTarget, "Unable to cleanup export dir \"{}\": {}", dir.string(),
                              ec.message());
  }
}

}  // namespace corvabel_lib::service::full_table_export::output
