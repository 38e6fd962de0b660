// Writing an export into the user's Downloads folder, shared by the result
// exports: the checks of the wanted name, the final name, creating the
// target without ever writing over or through an existing file, buffered
// writing to a descriptor, and the CSV and JSON text of a value.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace corvabel_lib::service::export_files {

namespace fs = std::filesystem;

constexpr std::size_t kIoBufferSize = 8192;

inline std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Closes its descriptor on every path out.
class OwnedFd {
 public:
  explicit OwnedFd(int fd = -1) noexcept : fd_(fd) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const noexcept { return fd_; }

 private:
  int fd_;
};

inline int write_fully(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

// Writes through an 8 KiB buffer; the first failure is kept and returned by
// every later call.
class BufferedFdWriter {
 public:
  explicit BufferedFdWriter(int fd) : fd_(fd) { buffer_.reserve(kIoBufferSize); }
  int put(std::string_view text) {
    if (error_ != 0) return error_;
    if (buffer_.size() + text.size() > kIoBufferSize) {
      if (flush() != 0) return error_;
      if (text.size() >= kIoBufferSize) {
        error_ = write_fully(fd_, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
        return error_;
      }
    }
    buffer_.append(text);
    return 0;
  }
  int flush() {
    if (error_ != 0) return error_;
    error_ = write_fully(fd_, reinterpret_cast<const std::uint8_t*>(buffer_.data()), buffer_.size());
    buffer_.clear();
    return error_;
  }

 private:
  int fd_;
  int error_ = 0;
  std::string buffer_;
};

inline bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// A Unicode white-space character at either end goes.
inline std::string_view trim_unicode_white_space(std::string_view text) {
  const auto space_at = [&](std::size_t pos) -> std::size_t {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = b(pos);
    if (lead < 0x80) return (lead >= 0x09 && lead <= 0x0D) || lead == 0x20 ? 1 : 0;
    std::size_t length = (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : 0;
    if (length == 0 || pos + length > text.size()) return 0;
    std::uint32_t cp = lead & (length == 2 ? 0x1F : 0x0F);
    for (std::size_t i = 1; i < length; ++i) {
      if ((b(pos + i) & 0xC0) != 0x80) return 0;
      cp = (cp << 6) | (b(pos + i) & 0x3F);
    }
    const bool space = cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
                       cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
    return space ? length : 0;
  };
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t n = space_at(start);
    if (n == 0) break;
    start += n;
  }
  std::size_t end = text.size();
  while (end > start) {
    std::size_t found = 0;
    for (std::size_t length = 1; length <= 3 && length <= end - start; ++length) {
      if (space_at(end - length) == length) {
        found = length;
        break;
      }
    }
    if (found == 0) break;
    end -= found;
  }
  return text.substr(start, end - start);
}

// The export's file name after the checks: kept when it already ends in
// ".{ext}" (any ASCII case), else its trailing points go and ".{ext}" follows.
inline std::string export_file_name(std::string_view filename, std::string_view extension) {
  const std::string suffix = fmt::format(".{}", extension);
  if (filename.size() >= suffix.size() && ascii_iequals(filename.substr(filename.size() - suffix.size()), suffix)) {
    return std::string(filename);
  }
  std::string_view stem = filename;
  while (!stem.empty() && stem.back() == '.') stem.remove_suffix(1);
  return fmt::format("{}.{}", stem, extension);
}

inline void append_csv_field(std::string& out, std::string_view value) {
  if (value.find_first_of(",\"\r\n") == std::string_view::npos) {
    out.append(value);
    return;
  }
  out.push_back('"');
  for (const char c : value) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

inline void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t clean = 0;  // start of the run of characters written as they are
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + clean, i - clean);
    clean = i + 1;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default: {
        constexpr char kHex[] = "0123456789abcdef";
        const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(escaped, sizeof escaped);
      }
    }
  }
  out.append(text.data() + clean, text.size() - clean);
  out.push_back('"');
}

// The wanted file name, checked: it must name a file directly inside the
// folder (a NUL would cut the name short in the system call).
inline std::expected<void, std::string> check_export_filename(std::string_view filename) {
  const std::string_view trimmed = trim_unicode_white_space(filename);
  if (trimmed.empty()) return std::unexpected(std::string("Export filename cannot be empty"));
  if (trimmed.starts_with('/')) return std::unexpected(std::string("Export filename must not be an absolute path"));
  if (trimmed.find('/') != std::string_view::npos || trimmed.find('\0') != std::string_view::npos || trimmed == "." ||
      trimmed == "..") {
    return std::unexpected(std::string("Export filename cannot contain path separators"));
  }
  return {};
}

}  // namespace corvabel_lib::service::export_files
