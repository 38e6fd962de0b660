/*
 * Writes DynamoDB items to an export file that appears under its final name only when it is
 * complete. write_item serialises each item as one line into a buffer that is flushed to a locked
 * temporary file in the destination's folder, collecting CSV columns and lost types on the way.
 * finish_with_control keeps those lines, or converts them to gzip, one JSON array or CSV in a
 * second temporary file, then syncs the final file and renames it without replacing anything.
 * Failures before that drop the temporary files through their owner's destructor; those of killed
 * exports are recognised by name and free lock.
 */
#include "corvabel/dynamodb/wexl_export/output.hpp"

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <corvabel/core/wexl/value/decimal.hpp>
#include <corvabel/dynamodb/dynamodb_json.hpp>
#include <platform/base/base64.hpp>
#include <platform/base/file.hpp>
#include <platform/base/gzip.hpp>
#include <platform/base/random.hpp>
#include <platform/json/number.hpp>
#include <platform/json/parser.hpp>
#include <platform/json/writer.hpp>

namespace corvabel::dynamodb::wexl_export {

namespace fs = std::filesystem;
namespace json = platform::json;

// ---- Errors and formats ----------------------------------------------------------------

ExportError ExportError::unsupported_target(std::string_view type) {
  return ExportError(Kind::unsupported_target, fmt::format("Unsupported export target: {}", type));
}
ExportError ExportError::invalid(std::string message) { return ExportError(Kind::invalid, std::move(message)); }
ExportError ExportError::service(std::string message) { return ExportError(Kind::service, std::move(message)); }
// Keeps the structured record next to the text, for to_failure to attach to the operation's
// failure.
ExportError ExportError::aws(std::string message, aws_tracing::AwsError record) {
  ExportError error(Kind::aws, std::move(message));
  error.aws_ = std::move(record);
  return error;
}
ExportError ExportError::io(std::string message) { return ExportError(Kind::io, std::move(message)); }
ExportError ExportError::json(std::string message) { return ExportError(Kind::json, std::move(message)); }
ExportError ExportError::csv(std::string message) { return ExportError(Kind::csv, std::move(message)); }
// Stores the termination itself as well as its text, because to_failure dereferences it for this
// kind.
ExportError ExportError::terminated(Termination termination) {
  ExportError error(Kind::terminated, std::string(termination.text()));
  error.termination_ = termination;
  return error;
}

namespace {

// Read in both directions, by format_from_str and to_string, so a format's name is written down
// once and both stay in step.
constexpr std::array<std::pair<ExportFormat, std::string_view>, 5> kFormatNames{{
    {ExportFormat::jsonl_gzip, "jsonl-gzip"},
    {ExportFormat::jsonl, "jsonl"},
    {ExportFormat::json, "json"},
    {ExportFormat::csv, "csv"},
    {ExportFormat::dynamodb_jsonl, "dynamodb-jsonl"},
}};

}  // namespace

// The match is exact, letter case included: "jsonl" is found, "JSONL" is an error.
ExportOutcome<ExportFormat> format_from_str(std::string_view text) {
  for (const auto& [format, name] : kFormatNames) {
    if (name == text) return format;
  }
  return std::unexpected(ExportError::invalid(fmt::format("Unknown export format: {}", text)));
}

std::string_view to_string(ExportFormat format) noexcept {
  for (const auto& [known, name] : kFormatNames) {
    if (known == format) return name;
  }
  return "jsonl-gzip";
}

std::string_view extension(ExportFormat format) noexcept {
  switch (format) {
    case ExportFormat::jsonl_gzip:
      return "jsonl.gz";
    case ExportFormat::json:
      return "json";
    case ExportFormat::csv:
      return "csv";
    // Both line formats share the extension "jsonl"; only the format name in the result tells them
    // apart.
    case ExportFormat::jsonl:
    case ExportFormat::dynamodb_jsonl:
      break;
  }
  return "jsonl";
}

// ---- JSON of attribute values -------------------------------------------------------------

namespace {

// Appends the normalised text itself, without going through a floating-point type here. Both
// checks come before the append, so a refused number leaves `out` unchanged.
ExportOutcome<void> append_export_number(std::string& out, std::string_view text) {
  auto normalised = core::wexl::value::json_decimal(text);
  if (!normalised) return std::unexpected(ExportError::invalid(normalised.error().message));
  if (!json::is_json_number(*normalised))
    return std::unexpected(ExportError::invalid(fmt::format("Invalid DynamoDB number: {}", text)));
  out += *normalised;
  return {};
}

// Elements are written as quoted strings; binary ones become base64 first because raw bytes are no
// valid JSON text.
void append_export_strings(std::string& out, const std::vector<std::string>& texts, bool base64) {
  out.push_back('[');
  bool first = true;
  for (const std::string& text : texts) {
    if (!first) out.push_back(',');
    first = false;
    json::append_quoted(out, base64 ? platform::base::base64_encode(text) : text);
  }
  out.push_back(']');
}

// Opens the typed wrapper {"TAG": ... and returns what closes it.
std::string_view open_typed(std::string& out, std::string_view tag, bool typed) {
  // For tag N and the number 5 this writes {"N": and the caller adds "5" and the returned brace,
  // giving {"N":"5"}. Untyped output gets nothing, and the empty closing text makes the caller's
  // final append harmless.
  if (!typed) return {};
  out += "{\"";
  out += tag;
  out += "\":";
  return "}";
}

}  // namespace

// Recurses through lists, and through append_item_json for maps. A list of 1 and true gives
// {"L":[{"N":"1"},{"BOOL":true}]} when typed and [1,true] otherwise. On an error `out` may already
// hold part of the value, so callers cut it back or discard it.
ExportOutcome<void> append_attribute_json(std::string& out, const ddb::AttributeValue& value, bool typed) {
  using ddb::AttributeType;
  const AttributeType type = value.type();
  // Tested before the wrapper is opened, so an unknown type writes nothing at all.
  if (type == AttributeType::unknown)
    return std::unexpected(ExportError::invalid("Unsupported DynamoDB attribute value in export"));
  const std::string_view close = open_typed(out, ddb::attribute_type_tag(type), typed);
  switch (type) {
    case AttributeType::S:
      json::append_quoted(out, *value.as_s());
      break;
    case AttributeType::N:
      // DynamoDB JSON carries numbers as strings, so the typed form keeps the original text. The
      // plain form writes a bare number and therefore has to check it.
      if (typed) {
        json::append_quoted(out, *value.as_n());
      } else if (auto written = append_export_number(out, *value.as_n()); !written) {
        return written;
      }
      break;
    case AttributeType::B:
      json::append_quoted(out, platform::base::base64_encode(*value.as_b()));
      break;
    case AttributeType::BOOL:
      out += *value.as_bool() ? "true" : "false";
      break;
    case AttributeType::NULL_:
      // In typed form the type tag already says null, and its value is true: {"NULL":true}.
      out += typed ? "true" : "null";
      break;
    case AttributeType::M:
      if (auto written = append_item_json(out, *value.as_m(), typed); !written) return written;
      break;
    case AttributeType::L: {
      out.push_back('[');
      bool first = true;
      for (const ddb::AttributeValue& element : *value.as_l()) {
        if (!first) out.push_back(',');
        first = false;
        if (auto written = append_attribute_json(out, element, typed); !written) return written;
      }
      out.push_back(']');
      break;
    }
    // In plain form a set becomes an ordinary array and reads back as a list; only the typed
    // wrapper keeps the difference.
    case AttributeType::SS:
      append_export_strings(out, *value.as_ss(), false);
      break;
    case AttributeType::NS:
      // Typed number sets keep their members as strings, like single numbers; the plain form
      // normalises and checks each member.
      if (typed) {
        append_export_strings(out, *value.as_ns(), false);
        break;
      }
      out.push_back('[');
      for (std::size_t i = 0; i < value.as_ns()->size(); ++i) {
        if (i > 0) out.push_back(',');
        if (auto written = append_export_number(out, (*value.as_ns())[i]); !written) return written;
      }
      out.push_back(']');
      break;
    case AttributeType::BS:
      append_export_strings(out, *value.as_bs(), true);
      break;
    case AttributeType::unknown:
      break;
  }
  out += close;
  return {};
}

// Serves whole items as well as nested maps. `typed` wraps the values, not the map itself:
// {"id":{"S":"a"}}. An empty map gives {}.
ExportOutcome<void> append_item_json(std::string& out, const ddb::AttributeMap& item, bool typed) {
  // The map keeps its names in ascending byte order already.
  out.push_back('{');
  bool first = true;
  for (const auto& [name, value] : item) {
    if (!first) out.push_back(',');
    first = false;
    json::append_quoted(out, name);
    out.push_back(':');
    if (auto written = append_attribute_json(out, value, typed); !written) return written;
  }
  out.push_back('}');
  return {};
}

namespace {

// The tree is parsed from the text the writers above produce, so it follows the same conversions
// and refusals as a line of the export file.
ExportOutcome<json::Value> export_json_tree(const std::string& text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(ExportError::json(parsed.error().message));
  return std::move(*parsed);
}

}  // namespace

ExportOutcome<json::Value> json_item(const ddb::AttributeMap& item, bool typed) {
  std::string text;
  if (auto written = append_item_json(text, item, typed); !written) return std::unexpected(written.error());
  return export_json_tree(text);
}

ExportOutcome<json::Value> json_attribute(const ddb::AttributeValue& value, bool typed) {
  std::string text;
  if (auto written = append_attribute_json(text, value, typed); !written) return std::unexpected(written.error());
  return export_json_tree(text);
}

// ---- CSV --------------------------------------------------------------------------------------

std::string csv_cell(const json::Value* value) {
  // A missing attribute and a null both give an empty cell, and so does an empty string. Strings
  // go in without JSON quotes; other values become JSON text, so a list shows as [1,2].
  if (value == nullptr || value->is_null()) return {};
  if (const std::string* text = value->if_string()) return *text;
  return json::write(*value);
}

void append_csv_record(std::string& out, const std::vector<std::string>& fields) {
  // A record of one empty field would be a blank line, which CSV readers commonly skip; a quoted
  // empty field keeps the row. This happens when the only column is missing from an item.
  if (fields.empty() || (fields.size() == 1 && fields.front().empty())) {
    out += "\"\"\n";
    return;
  }
  bool first = true;
  for (const std::string& field : fields) {
    if (!first) out.push_back(',');
    first = false;
    // Only a comma, a quote or a line break forces quoting, and inner quotes are doubled: a"b
    // becomes "a""b", while plain text stays as it is.
    if (field.find_first_of(",\"\n\r") == std::string::npos) {
      out += field;
      continue;
    }
    out.push_back('"');
    for (char c : field) {
      if (c == '"') out.push_back('"');
      out.push_back(c);
    }
    out.push_back('"');
  }
  out.push_back('\n');
}

// ---- Files ------------------------------------------------------------------------------------

namespace {

// The buffer is flushed as soon as it reaches this size, so it normally holds less than this plus
// one item.
constexpr std::size_t kWriteBuffer = 8192;
constexpr std::size_t kReadChunk = 65536;
// Used both when a file is created and by is_export_temp_name; the clean-up finds abandoned files
// only while the two agree.
constexpr std::string_view kTempPrefix = ".wexl-export-";

std::string at_path(int error, const fs::path& path) {
  return fmt::format("{} at path \"{}\"", std::strerror(error), path.string());
}

// A temporary file of the export: removed and closed when dropped, unless
// it was published. Its descriptor holds an exclusive flock on it for as
// long as it exists, which tells the clean-up of what killed exports left
// (remove_abandoned_export_files) that a live export still owns it.
struct ExportTempFile {
  int fd = -1;
  fs::path path;

  ExportTempFile() = default;
  ExportTempFile(int descriptor, fs::path name) : fd(descriptor), path(std::move(name)) {}
  // The source is left with -1 and an empty path, so its destructor neither closes nor unlinks
  // what the new owner holds.
  ExportTempFile(ExportTempFile&& other) noexcept
      : fd(std::exchange(other.fd, -1)), path(std::exchange(other.path, fs::path())) {}
  ExportTempFile& operator=(ExportTempFile&&) = delete;
  ExportTempFile(const ExportTempFile&) = delete;
  ExportTempFile& operator=(const ExportTempFile&) = delete;
  ~ExportTempFile() {
    // The name goes while the lock is still held, so that no clean-up ever
    // finds it unlocked.
    if (!path.empty()) ::unlink(path.c_str());
    if (fd >= 0) ::close(fd);
  }
  // The file has another name now: nothing is removed any more.
  void published() noexcept { path.clear(); }
};

// Temporary files are created here, next to the destination, because a rename works only within
// one file system.
fs::path export_folder(const fs::path& destination) {
  fs::path folder = destination.parent_path();
  return folder;  // empty: the current folder
}

bool flock_retrying(int fd, int operation) noexcept {
  // A signal may interrupt the call, which is then simply repeated. On other failures errno is
  // left for the caller to judge.
  while (::flock(fd, operation) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

bool same_file(const struct stat& a, const struct stat& b) noexcept {
  // An inode number is unique only within its device, so both have to match.
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Locks the file just created at `path` for its writer. The file existed
// unlocked for a moment, in which a clean-up may have locked it and taken
// the name away: false then. A file system that refuses flock leaves the
// file unlocked, and the clean-up never takes it.
bool own_new_file(int fd, const fs::path& path) noexcept {
  // LOCK_NB returns at once instead of waiting. EWOULDBLOCK means someone else holds the lock, so
  // the file is given up; other errors mean that locking does not work here, and the file is used
  // unlocked.
  if (!flock_retrying(fd, LOCK_EX | LOCK_NB)) return errno != EWOULDBLOCK;
  struct stat opened {};
  struct stat named {};
  // Holding the lock is not enough: a clean-up may have locked, unlinked and closed the file just
  // before. The name must still lead to the very file that is open.
  return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 && same_file(opened, named);
}

// ".wexl-export-" and six random letters or digits in `folder`, created
// exclusively with the permission bits 0600 and locked for its writer.
ExportOutcome<ExportTempFile> create_export_temp(const fs::path& folder) {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // A name that is taken and a file lost to a clean-up each cost one attempt; after 64 the error
  // is reported as EEXIST.
  for (int attempt = 0; attempt < 64; ++attempt) {
    std::array<std::byte, 6> random{};
    if (auto drawn = platform::base::random_bytes(random); !drawn)
      return std::unexpected(ExportError::io(drawn.error().message));
    std::string name(kTempPrefix);
    // With 62 characters the remainder slightly favours the first eight. That does no harm,
    // because O_EXCL guarantees that the name is new, not the random draw.
    for (std::byte b : random) name.push_back(alphabet[static_cast<unsigned char>(b) % alphabet.size()]);
    fs::path path = folder.empty() ? fs::path(name) : folder / name;
    // Opened for reading too, since finishing reads the lines back. O_CLOEXEC matters for the
    // lock: a child program that inherited the descriptor would keep the file locked after the
    // export is gone.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno != EEXIST) return std::unexpected(ExportError::io(at_path(errno, path)));
      continue;
    }
    if (!own_new_file(fd, path)) {
      // A clean-up took the new file for an abandoned one and removes it.
      ::close(fd);
      continue;
    }
    // From here on the owner closes and removes the file, also when the next step fails.
    ExportTempFile file(fd, std::move(path));
    // The umask may only have taken bits away; make it exactly 0600.
    if (::fchmod(fd, 0600) != 0) return std::unexpected(ExportError::io(at_path(errno, file.path)));
    return file;
  }
  return std::unexpected(ExportError::io(at_path(EEXIST, folder / (std::string(kTempPrefix) + "XXXXXX"))));
}

// A single write may take only part of the data, so the rest is offered again until nothing is
// left. Returns 0 or the errno of the failure.
int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Reads a file from its current offset in chunks, line by line; a "\r"
// before the "\n" is dropped too.
class ExportLineReader {
 public:
  ExportLineReader(int fd, const fs::path& path) : fd_(fd), path_(path) {}

  // The next line (valid until the next call), none at the end.
  ExportOutcome<std::optional<std::string_view>> next() {
    while (true) {
      // Starts where the last search stopped, so a line that spans many chunks is not searched
      // again from its beginning.
      const std::size_t end = buffer_.find('\n', scan_from_);
      if (end != std::string::npos) {
        std::string_view line(buffer_.data() + start_, end - start_);
        start_ = end + 1;
        scan_from_ = start_;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return line;
      }
      if (eof_) {
        // A last line without "\n" is returned once; start_ then stands at the end of the buffer,
        // and the next call reports the end.
        if (start_ >= buffer_.size()) return std::optional<std::string_view>();
        std::string_view line(buffer_.data() + start_, buffer_.size() - start_);
        start_ = scan_from_ = buffer_.size();
        return line;
      }
      // Drops the lines already handed out and moves an unfinished one to the front. This is what
      // invalidates the view returned before.
      buffer_.erase(0, start_);
      start_ = 0;
      scan_from_ = buffer_.size();
      const std::size_t had = buffer_.size();
      buffer_.resize(had + kReadChunk);
      ssize_t n = 0;
      do {
        n = ::read(fd_, buffer_.data() + had, kReadChunk);
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        // Saved at once, since the resize that follows could change errno.
        const int error = errno;
        buffer_.resize(had);
        return std::unexpected(ExportError::io(at_path(error, path_)));
      }
      buffer_.resize(had + static_cast<std::size_t>(n));
      if (n == 0) eof_ = true;
    }
  }

 private:
  int fd_;
  // Held by reference and used for error texts only; the path must outlive the reader.
  const fs::path& path_;
  std::string buffer_;
  // start_ is where the current line begins and scan_from_ where the search for its end goes on;
  // start_ never passes scan_from_.
  std::size_t start_ = 0;
  std::size_t scan_from_ = 0;
  bool eof_ = false;
};

// Renames `from` to `to` without replacing anything there (nor following a
// link at `to`). Where the file system has no such rename, a hard link and
// the removal of the old name give the same guarantee.
int publish_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int error = errno;
  // Only the codes that mean "no such rename here" lead to the hard link. Others, EEXIST among
  // them, go to the caller, and link also fails with EEXIST when the name is taken.
  if (error != EINVAL && error != ENOSYS && error != ENOTSUP && error != EOPNOTSUPP) return error;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

}  // namespace

std::optional<std::string> untyped_attributes_warning(ExportFormat format,
                                                      const std::map<std::string, std::string>& attributes) {
  // The typed format loses nothing, so it needs no warning even if attributes are passed in.
  if (attributes.empty() || format == ExportFormat::dynamodb_jsonl) return std::nullopt;
  constexpr std::size_t kNamed = 10;
  std::string named;
  std::size_t count = 0;
  for (const auto& [name, reason] : attributes) {
    // Stops after ten names: with 12 attributes the text lists ten and ends with "and 2 more".
    if (count++ == kNamed) break;
    if (!named.empty()) named += ", ";
    named += fmt::format("\"{}\" ({})", name, reason);
  }
  if (attributes.size() > kNamed) named += fmt::format(" and {} more", attributes.size() - kNamed);
  return fmt::format("The {} format cannot carry the DynamoDB types of {}: they read back as other types. "
                     "Export as dynamodb-jsonl to keep every type.",
                     to_string(format), named);
}

struct ExportOutput::Staging {
  ExportTempFile file;
};

ExportOutput::ExportOutput(std::unique_ptr<Staging> staging, fs::path destination, ExportFormat format)
    : staging_(std::move(staging)), destination_(std::move(destination)), format_(format) {
  buffer_.reserve(kWriteBuffer * 2);
}

// Defined here, where Staging is a complete type, because the unique_ptr member needs that to
// destroy it.
ExportOutput::ExportOutput(ExportOutput&& other) noexcept = default;
ExportOutput::~ExportOutput() = default;

const fs::path& ExportOutput::staging_path() const noexcept {
  // Gives the returned reference something to name once the staging file has been moved away.
  static const fs::path none;
  return staging_ ? staging_->file.path : none;
}

ExportOutcome<ExportOutput> ExportOutput::create(fs::path destination, ExportFormat format) {
  struct stat info {};
  // lstat does not follow links, so even a dangling link counts as existing. This is the early
  // answer; the rename at the end enforces the rule again, for a file that appears in the
  // meantime.
  if (::lstat(destination.c_str(), &info) == 0) {
    return std::unexpected(
        ExportError::io(fmt::format("Export destination already exists: {}", destination.string())));
  }
  // ENOENT is the one good result; another error, such as a denied lookup, leaves open whether the
  // name is free.
  if (errno != ENOENT) return std::unexpected(ExportError::io(at_path(errno, destination)));
  auto file = create_export_temp(export_folder(destination));
  if (!file) return std::unexpected(std::move(file.error()));
  auto staging = std::make_unique<Staging>(Staging{std::move(*file)});
  return ExportOutput(std::move(staging), std::move(destination), format);
}

ExportOutcome<void> ExportOutput::flush() {
  if (buffer_.empty()) return {};
  if (const int error = write_all(staging_->file.fd, buffer_); error != 0)
    return std::unexpected(ExportError::io(at_path(error, staging_->file.path)));
  buffer_.clear();
  return {};
}

ExportOutcome<void> ExportOutput::write_item(const ddb::AttributeMap& item) {
  // Keeps the first reason found for each attribute name and does not examine that name again. The
  // typed format keeps types and skips this.
  if (format_ != ExportFormat::dynamodb_jsonl) {
    for (const auto& [name, value] : item) {
      if (untyped_.contains(name)) continue;
      if (auto reason = corvabel::dynamodb::plain_json_type_loss(value)) untyped_.emplace(name, std::string(*reason));
    }
  }
  // Columns come from all items, so the header is known only at the end: {a,b} followed by {c}
  // gives a,b,c. This is why CSV is converted in finish_with_control and not written directly.
  if (format_ == ExportFormat::csv) {
    for (const auto& [name, value] : item) {
      if (!columns_.contains(name)) columns_.emplace(name);
    }
  }
  const std::size_t start = buffer_.size();
  const bool typed = format_ == ExportFormat::dynamodb_jsonl;
  // A lone attribute named like a type would read back as that type's
  // wrapper: such an item is written wrapped in "M".
  const bool wrap = typed && item.size() == 1 && is_type_tag(item.begin()->first);
  if (wrap) buffer_ += "{\"M\":";
  if (auto written = append_item_json(buffer_, item, typed); !written) {
    // Cuts off the half-written item, so the buffer holds whole lines only.
    buffer_.resize(start);
    return written;
  }
  if (wrap) buffer_.push_back('}');
  buffer_.push_back('\n');
  if (buffer_.size() >= kWriteBuffer) return flush();
  return {};
}

// Callable only on an output that is given up. The staging file is moved out at the start, so a
// second call finds none and gets an error instead of an empty export.
ExportOutcome<std::uint64_t> ExportOutput::finish_with_control(const OperationControl* control) && {
  // Everything temporary is owned here from now on and removed on any failure.
  std::unique_ptr<Staging> staging = std::move(staging_);
  const auto checkpoint = [control]() -> ExportOutcome<void> {
    if (control == nullptr) return {};
    if (auto going = control->checkpoint(); !going) return std::unexpected(ExportError::terminated(going.error()));
    return {};
  };
  if (!staging) return std::unexpected(ExportError::io("The export file was already finished"));
  ExportTempFile& staged = staging->file;

  if (auto going = checkpoint(); !going) return std::unexpected(going.error());
  if (!buffer_.empty()) {
    // Writes directly instead of calling flush, which uses staging_, and that was moved away
    // above.
    if (const int error = write_all(staged.fd, buffer_); error != 0)
      return std::unexpected(ExportError::io(at_path(error, staged.path)));
    buffer_.clear();
  }
  // Writing left the offset at the end of the file; the converters read from the current offset
  // and would find nothing without this.
  if (::lseek(staged.fd, 0, SEEK_SET) != 0) return std::unexpected(ExportError::io(at_path(errno, staged.path)));

  std::optional<ExportTempFile> conversion;
  const bool in_place = format_ == ExportFormat::jsonl || format_ == ExportFormat::dynamodb_jsonl;
  // The line formats are published as staged. The others get a second temporary file, and the
  // staged lines are removed when this method returns.
  if (!in_place) {
    auto made = create_export_temp(export_folder(destination_));
    if (!made) return std::unexpected(std::move(made.error()));
    conversion.emplace(std::move(*made));
  }
  ExportTempFile& final_file = in_place ? staged : *conversion;

  if (format_ == ExportFormat::jsonl_gzip) {
    // The encoder gets a duplicate, so that the original descriptor stays usable for the sync and
    // the size below. Both refer to the same open file, so they share its offset and its lock.
    const int copy = ::fcntl(final_file.fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return std::unexpected(ExportError::io(at_path(errno, final_file.path)));
    auto encoder = platform::base::GzipFileWriter::adopt(copy);
    if (!encoder) return std::unexpected(ExportError::io(encoder.error()));
    std::string chunk(kReadChunk, '\0');
    while (true) {
      // Checked once per chunk of at most 64 KiB, so a long compression can still be cancelled.
      if (auto going = checkpoint(); !going) return std::unexpected(going.error());
      ssize_t n = 0;
      do {
        n = ::read(staged.fd, chunk.data(), chunk.size());
      } while (n < 0 && errno == EINTR);
      if (n < 0) return std::unexpected(ExportError::io(at_path(errno, staged.path)));
      if (n == 0) break;
      if (auto written = encoder->write(std::string_view(chunk.data(), static_cast<std::size_t>(n))); !written)
        return std::unexpected(ExportError::io(fmt::format("{} at path \"{}\"", written.error(), final_file.path.string())));
    }
    // Completes the gzip stream; it has to come before the sync and the size, or both would miss
    // the end of the file.
    if (auto finished = encoder->finish(); !finished)
      return std::unexpected(ExportError::io(fmt::format("{} at path \"{}\"", finished.error(), final_file.path.string())));
  } else if (format_ == ExportFormat::json || format_ == ExportFormat::csv) {
    ExportLineReader lines(staged.fd, staged.path);
    std::string out;
    out.reserve(kReadChunk + kWriteBuffer);
    // Collects output until it reaches 64 KiB and then writes it in one go; `all` forces out the
    // remainder at the end.
    const auto drain = [&](bool all) -> ExportOutcome<void> {
      if (out.size() < kReadChunk && !all) return {};
      if (const int error = write_all(final_file.fd, out); error != 0)
        return std::unexpected(ExportError::io(at_path(error, final_file.path)));
      out.clear();
      return {};
    };
    if (format_ == ExportFormat::json) {
      // The staged lines are JSON objects already and only need joining: {"a":1} and {"a":2}
      // become [{"a":1},{"a":2}]. Without items the file holds an empty array.
      out.push_back('[');
      bool first = true;
      while (true) {
        auto line = lines.next();
        if (!line) return std::unexpected(std::move(line.error()));
        if (!*line) break;
        if (auto going = checkpoint(); !going) return std::unexpected(going.error());
        if (!first) out.push_back(',');
        first = false;
        out += **line;
        if (auto drained = drain(false); !drained) return std::unexpected(drained.error());
      }
      out += "]\n";
    } else {
      const std::vector<std::string> header(columns_.begin(), columns_.end());
      // Without a single attribute in the export there is no header line; items without attributes
      // still give one row each.
      if (!header.empty()) append_csv_record(out, header);
      // Reused for all rows; each row overwrites every field, so nothing of the row before
      // remains.
      std::vector<std::string> fields(header.size());
      while (true) {
        auto line = lines.next();
        if (!line) return std::unexpected(std::move(line.error()));
        if (!*line) break;
        if (auto going = checkpoint(); !going) return std::unexpected(going.error());
        auto parsed = json::parse(**line);
        if (!parsed) return std::unexpected(ExportError::json(parsed.error().message));
        const json::Object* object = parsed->if_object();
        if (object == nullptr) return std::unexpected(ExportError::json("invalid type: expected a JSON object"));
        // The observer sees the parsed object with its JSON types, before the cells are flattened
        // to text.
        if (csv_items_) csv_items_(*object);
        // Members and columns are both in byte order: one walk finds most.
        std::size_t member = 0;
        // `member` moves on only after a match. With columns a, b, c and an item {a,c}: a matches;
        // b does not, find returns nothing and the cell stays empty; c then matches the waiting
        // member.
        for (std::size_t column = 0; column < header.size(); ++column) {
          const json::Value* cell = nullptr;
          if (member < object->size() && (*object)[member].key == header[column]) {
            cell = &(*object)[member++].value;
          } else {
            cell = object->find(header[column]);
          }
          fields[column] = csv_cell(cell);
        }
        append_csv_record(out, fields);
        if (auto drained = drain(false); !drained) return std::unexpected(drained.error());
      }
    }
    if (auto drained = drain(true); !drained) return std::unexpected(drained.error());
  }

  if (auto going = checkpoint(); !going) return std::unexpected(going.error());
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on an incomplete file.
  if (::fsync(final_file.fd) != 0) return std::unexpected(ExportError::io(at_path(errno, final_file.path)));
  struct stat info {};
  if (::fstat(final_file.fd, &info) != 0) return std::unexpected(ExportError::io(at_path(errno, final_file.path)));
  const auto size = static_cast<std::uint64_t>(info.st_size);
  // The last point at which a cancellation stops the export. Once the file has its final name the
  // call reports success.
  if (auto going = checkpoint(); !going) return std::unexpected(going.error());

  if (const int error = publish_no_replace(final_file.path, destination_); error != 0) {
    // Something took the name after create had found it free; the message is the same as there.
    if (error == EEXIST)
      return std::unexpected(
          ExportError::io(fmt::format("Export destination already exists: {}", destination_.string())));
    return std::unexpected(ExportError::io(at_path(error, destination_)));
  }
  // Only after the rename has succeeded: from now on the destructor must close the descriptor but
  // unlink nothing.
  final_file.published();
  // The new name on disk too; a failure here changes nothing of the result.
  const fs::path folder = export_folder(destination_);
  if (const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return size;
}

bool is_export_temp_name(std::string_view name) noexcept {
  // Accepts exactly the prefix and six ASCII letters or digits, the shape create_export_temp
  // produces, so the clean-up leaves files with other names alone.
  if (!name.starts_with(kTempPrefix) || name.size() != kTempPrefix.size() + 6) return false;
  for (const char c : name.substr(kTempPrefix.size())) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

void remove_abandoned_export_files(int folder_fd) noexcept {
  // Each export holds its temporary files under a lock: one that can be
  // locked belongs to no live export, here or in another process.
  platform::base::remove_unlocked_files(folder_fd, is_export_temp_name);
}

// A folder that cannot be opened, a missing one included, is skipped without a report.
void remove_abandoned_export_files(const fs::path& folder) noexcept {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  remove_abandoned_export_files(fd);
  ::close(fd);
}

}  // namespace corvabel::dynamodb::wexl_export
