/*
 * Splits CSV text held in memory into records of string fields, and finds the first repeated name
 * in a list such as a header row. next() works as a cursor: each call resumes where the last one
 * stopped and carries the line and record counts on, so records come out once and in order. A
 * record is split whole before its fields are checked as UTF-8.
 */
#include "csv_records.hpp"

#include <algorithm>
#include <utility>

namespace corvabel::import::csv_detail {

namespace {

// True when `text` is well-formed UTF-8.
bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses overlong forms, surrogates and values past U+10FFFF. The bytes C0 80, for example,
    // decode to 0 with a length of 2, and 0 is below 0x80.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

}  // namespace

CsvRecords::Next CsvRecords::next(std::vector<std::string>& fields) {
  fields.clear();
  // Blank lines hold no record.
  while (at_ < bytes_.size() && (bytes_[at_] == '\n' || bytes_[at_] == '\r')) {
    if (bytes_[at_] == '\n') ++line_;
    ++at_;
  }
  if (at_ >= bytes_.size()) return Next::end;
  // Kept before the fields are read, because a quoted field may span lines and an error should
  // name the line where the record starts.
  const std::uint64_t record_line = line_;
  std::string field;
  bool quoted = false;
  bool ended = false;
  while (!ended) {
    if (at_ >= bytes_.size()) {
      fields.push_back(std::move(field));
      break;
    }
    const char c = bytes_[at_];
    if (quoted) {
      if (c == '"') {
        if (at_ + 1 < bytes_.size() && bytes_[at_ + 1] == '"') {
          field += '"';
          at_ += 2;
        } else {
          quoted = false;
          ++at_;
        }
        continue;
      }
      // The loop below begins one byte later, so a newline in this first byte is counted here.
      if (c == '\n') ++line_;
      // Copy the run of plain bytes at once.
      const std::size_t stop = bytes_.find('"', at_);
      const std::size_t end = stop == std::string_view::npos ? bytes_.size() : stop;
      for (std::size_t k = at_ + 1; k < end; ++k) {
        if (bytes_[k] == '\n') ++line_;
      }
      field.append(bytes_.substr(at_, end - at_));
      at_ = end;
      continue;
    }
    switch (c) {
      case '"':
        quoted = true;
        ++at_;
        break;
      case ',':
        fields.push_back(std::move(field));
        // A moved-from string has no promised content, so it is emptied before the next field is
        // built.
        field.clear();
        ++at_;
        break;
      case '\r':
        ++at_;
        if (at_ < bytes_.size() && bytes_[at_] == '\n') {
          ++at_;
          ++line_;
        }
        fields.push_back(std::move(field));
        ended = true;
        break;
      case '\n':
        ++at_;
        ++line_;
        fields.push_back(std::move(field));
        ended = true;
        break;
      default: {
        // c is none of these four bytes, so the run holds at least one byte and the cursor moves
        // on.
        const std::size_t stop = bytes_.find_first_of(",\"\r\n", at_);
        const std::size_t end = stop == std::string_view::npos ? bytes_.size() : stop;
        field.append(bytes_.substr(at_, end - at_));
        at_ = end;
        break;
      }
    }
  }
  ++record_;
  // record_ has already moved on, so the message takes one off; the first record is number 0.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!valid_utf8(fields[i])) {
      error_ = "invalid utf-8: field " + std::to_string(i) + " of record " + std::to_string(record_ - 1) + " (line " +
               std::to_string(record_line) + ") is not valid UTF-8";
      return Next::error;
    }
  }
  return Next::record;
}

std::optional<std::size_t> first_repeated(const std::vector<std::string>& names) {
  // Equal names end up side by side, in their order in `names`; the second
  // of each run is a repeat, and the earliest of those is the answer.
  std::vector<std::pair<std::string_view, std::size_t>> sorted;
  sorted.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) sorted.emplace_back(names[i], i);
  std::sort(sorted.begin(), sorted.end());
  std::optional<std::size_t> first;
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i].first != sorted[i - 1].first) continue;
    // With names b, a, b, a the sorted pairs are (a,1), (a,3), (b,0), (b,2); the repeats are 3 and
    // 2, and 2 wins.
    if (!first || sorted[i].second < *first) first = sorted[i].second;
  }
  return first;
}

}  // namespace corvabel::import::csv_detail
