/*
 * Keeps a bounded selection of notices: the first ones up to a count and a byte budget, then a
 * sliding window of the latest, while those between are only counted. push shortens the texts
 * before measuring them, so the budgets apply to stored sizes. Once the first part closes it stays
 * closed until take resets the list, which keeps the gap in one place. take and copy return both
 * parts as one vector with the gap's position and size beside it, and append replays such a result
 * into a list.
 */
#include "corvabel/dsql/notices.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>

#include <platform/base/utf.hpp>

namespace corvabel::dsql {
namespace {

void cut(std::string& text) {
  if (text.size() <= NoticeList::kTextBytes) return;
  std::size_t end = 0;
  while (end < NoticeList::kTextBytes) {
    const std::size_t length = platform::base::utf8_sequence_length(text, end);
    // An invalid byte counts alone (the wire client checks its texts).
    const std::size_t step = length == 0 ? 1 : length;
    // Stops before a character that would cross the limit, so no valid sequence is split; the
    // ellipsis comes on top of the limit.
    if (end + step > NoticeList::kTextBytes) break;
    end += step;
  }
  text.resize(end);
  text += "\u2026";
}

std::size_t bytes_of(const DsqlNotice& notice) {
  return notice.severity.size() + notice.message.size() + (notice.detail ? notice.detail->size() : 0) +
         (notice.hint ? notice.hint->size() : 0);
}

}  // namespace

void NoticeList::push(DsqlNotice notice) {
  cut(notice.message);
  if (notice.detail) cut(*notice.detail);
  if (notice.hint) cut(*notice.hint);
  cut(notice.severity);
  const std::size_t bytes = bytes_of(notice);
  if (!first_closed_) {
    if (first_.size() < kFirst && first_bytes_ + bytes <= kFirstBytes) {
      first_bytes_ += bytes;
      first_.push_back(std::move(notice));
      return;
    }
    // Closes at the first notice that doesn't fit, even if a smaller one would fit later, so
    // first_ stays an unbroken run from the start.
    first_closed_ = true;
  }
  last_bytes_ += bytes;
  last_.push_back(std::move(notice));
  // The size check in the byte rule keeps the newest notice even when it alone exceeds kLastBytes.
  while (last_.size() > kLast || (last_bytes_ > kLastBytes && last_.size() > 1)) {
    last_bytes_ -= bytes_of(last_.front());
    last_.pop_front();
    ++omitted_;
  }
}

// `count` notices came that nobody kept: every notice before them is too
// old for the last ones.
void NoticeList::skip(std::uint64_t count) {
  // Notices pushed after the gap must land in last_, behind it, even if first_ still has room.
  first_closed_ = true;
  omitted_ += last_.size() + count;
  last_.clear();
  last_bytes_ = 0;
}

void NoticeList::append(KeptNotices kept) {
  // Clamped so that a position past the end can't index outside the vector. Five notices with
  // after 2 and count 7 are replayed as two pushes, a skip of 7 and three more pushes.
  const std::size_t after =
      kept.omitted ? std::min<std::size_t>(kept.omitted->after, kept.notices.size()) : kept.notices.size();
  for (std::size_t i = 0; i < after; ++i) push(std::move(kept.notices[i]));
  if (kept.omitted && kept.omitted->count > 0) skip(kept.omitted->count);
  for (std::size_t i = after; i < kept.notices.size(); ++i) push(std::move(kept.notices[i]));
}

KeptNotices NoticeList::take() {
  KeptNotices out;
  // The gap lies right behind first_, so its size is the position; it must be read before the move
  // below.
  if (omitted_ > 0) out.omitted = DsqlOmittedNotices{first_.size(), omitted_};
  out.notices = std::move(first_);
  out.notices.insert(out.notices.end(), std::make_move_iterator(last_.begin()), std::make_move_iterator(last_.end()));
  *this = NoticeList{};
  return out;
}

KeptNotices NoticeList::copy() const {
  KeptNotices out;
  if (omitted_ > 0) out.omitted = DsqlOmittedNotices{first_.size(), omitted_};
  out.notices = first_;
  out.notices.insert(out.notices.end(), last_.begin(), last_.end());
  return out;
}

void append_notices(std::vector<DsqlNotice>& notices, std::optional<DsqlOmittedNotices>& omitted, KeptNotices more) {
  if (more.notices.empty() && !more.omitted) return;
  NoticeList list;
  list.append(KeptNotices{std::move(notices), omitted});
  list.append(std::move(more));
  KeptNotices merged = list.take();
  notices = std::move(merged.notices);
  omitted = merged.omitted;
}

}  // namespace corvabel::dsql
