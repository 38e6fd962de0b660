#pragma once

// The notices of one statement as the engine keeps them. A server may send
// any number (a trigger raising one per row of a million-row UPDATE), of any
// length: a statement keeps every notice up to a bound, and past it its
// first ones and its last ones, the ones between only counted.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include <corvabel/protocol/dsql/notice.hpp>

namespace corvabel::dsql {

using protocol::dsql::DsqlNotice;
using protocol::dsql::DsqlOmittedNotices;

// Kept notices in arrival order, and those left out between the first ones
// and the last ones (none when every notice was kept).
struct KeptNotices {
  std::vector<DsqlNotice> notices;
  std::optional<DsqlOmittedNotices> omitted;
  friend bool operator==(const KeptNotices&, const KeptNotices&) = default;
};

class NoticeList {
 public:
  // The first notices: up to this many, while their texts stay within
  // kFirstBytes.
  static constexpr std::size_t kFirst = 500;
  static constexpr std::size_t kFirstBytes = std::size_t{1} << 20;
  // The last notices: up to this many, within kLastBytes (the newest is
  // always kept).
  static constexpr std::size_t kLast = 500;
  static constexpr std::size_t kLastBytes = std::size_t{1} << 20;
  // Each text of a kept notice (message, detail, hint) is cut after this
  // many bytes, at a character's end, and ends in "…".
  static constexpr std::size_t kTextBytes = std::size_t{64} << 10;

  void push(DsqlNotice notice);
  // Appends notices taken from another list, in their order.
  void append(KeptNotices kept);
  [[nodiscard]] bool empty() const noexcept { return first_.empty() && last_.empty() && omitted_ == 0; }
  // Every notice pushed or appended so far, kept or not.
  [[nodiscard]] std::uint64_t total() const noexcept { return first_.size() + last_.size() + omitted_; }
  // The kept notices and what was left out; the list is left empty.
  [[nodiscard]] KeptNotices take();
  [[nodiscard]] KeptNotices copy() const;

 private:
  void skip(std::uint64_t count);

  std::vector<DsqlNotice> first_;
  std::size_t first_bytes_ = 0;
  bool first_closed_ = false;
  std::deque<DsqlNotice> last_;
  std::size_t last_bytes_ = 0;
  std::uint64_t omitted_ = 0;
};

// `notices` and `omitted` (a statement's) followed by `more`.
void append_notices(std::vector<DsqlNotice>& notices, std::optional<DsqlOmittedNotices>& omitted, KeptNotices more);

}  // namespace corvabel::dsql
