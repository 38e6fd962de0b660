#pragma once

// A small CSV record reader over bytes in memory: comma delimiter,
// double-quote quoting with doubled quotes inside quoted fields, records of
// any length, fields untrimmed, CRLF or LF line ends, blank lines skipped.
// Fields must be UTF-8.

#include <cstdint>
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

}  // namespace corvabel::import::csv_detail
