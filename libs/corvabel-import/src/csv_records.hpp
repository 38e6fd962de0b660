#pragma once

// A small CSV record reader over bytes in memory: comma delimiter,
// double-quote quoting with doubled quotes inside quoted fields, records of
// any length, fields untrimmed, CRLF or LF line ends, blank lines skipped.
// Fields must be UTF-8.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvabel::import::csv_detail {

class CsvRecords {
 public:
  explicit CsvRecords(std::string_view bytes) : bytes_(bytes) {}

  enum class Next { record, end, error };
  // Reads the next record into `fields`; on error, `error()` says why.
  Next next(std::vector<std::string>& fields);
  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
  std::uint64_t record_ = 0;
  std::uint64_t line_ = 1;
  std::string error_;
};

// The position of the first name that repeats one before it, or none.
// The names are sorted, not hashed: the cost stays in proportion to their
// bytes (times the logarithm of their count) whatever they are, where names
// made to collide could pile up in one bucket of a hash set.
[[nodiscard]] std::optional<std::size_t> first_repeated(const std::vector<std::string>& names);

}  // namespace corvabel::import::csv_detail
