#pragma once

// A parallel Scan of a table as one lazy sequence of pages. Each segment is
// read page after page (a page's LastEvaluatedKey starts the next); several
// segments are read at once and their pages come out in the order they
// arrive. Nothing new is read until the consumer asks for the next page, and
// dropping the sequence abandons the Scans in flight. The caller supplies the
// page fetch, so the Scan request, its retries and its error type are its own.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <platform/async/join_set.hpp>
#include <platform/async/task.hpp>
#include <platform/aws/dynamodb/operations.hpp>

namespace corvabel::import::scan {

// No more segments than this are read at once, whatever the caller asks.
inline constexpr std::size_t kMaxSegmentsAtOnce = 64;

using platform::aws::dynamodb::AttributeMap;
using platform::aws::dynamodb::ScanResponse;

// Reads one page of `segment`, after `start` (none for the first page).
template <class E>
using PageFetch =
    std::function<platform::async::Task<std::expected<ScanResponse, E>>(std::int32_t segment,
                                                                        std::optional<AttributeMap> start)>;

// The items of one page, or the error that ended its segment.
template <class E>
using SegmentPage = std::expected<std::vector<AttributeMap>, E>;

namespace segment_detail {

template <class E>
struct SegmentStep {
  std::int32_t segment = 0;
  std::expected<ScanResponse, E> reply;
};

template <class E>
platform::async::Task<SegmentStep<E>> fetch_segment_page(PageFetch<E> fetch, std::int32_t segment,
                                                         std::optional<AttributeMap> start) {
  auto fetching = fetch(segment, std::move(start));
  std::expected<ScanResponse, E> reply = co_await std::move(fetching);
  co_return SegmentStep<E>{segment, std::move(reply)};
}

}  // namespace segment_detail

template <class E>
class SegmentPages {
 public:
  SegmentPages(PageFetch<E> fetch, std::int32_t segments, std::size_t concurrency)
      : state_(std::make_unique<State>()) {
    state_->fetch = std::move(fetch);
    state_->segments = std::max<std::int32_t>(segments, 0);
    state_->limit = std::clamp<std::size_t>(concurrency, 1, kMaxSegmentsAtOnce);
  }

  // The next page of any segment, in the order they arrive; none once every
  // segment has ended. The task refers to this object: keep it alive (and
  // ask for one page at a time) until the task ends. A page fetch that ends
  // by an exception is rethrown here.
  [[nodiscard]] platform::async::Task<std::optional<SegmentPage<E>>> next() { return next_of(state_.get()); }

 private:
  struct State {
    PageFetch<E> fetch;
    std::int32_t segments = 0;
    std::size_t limit = 1;
    std::int32_t next_segment = 0;
    std::size_t active = 0;  // segments begun and not yet ended
    // Segments whose last page was handed out, waiting for the next ask.
    std::deque<std::pair<std::int32_t, AttributeMap>> resume;
    platform::async::JoinSet<segment_detail::SegmentStep<E>> in_flight;
  };

  static platform::async::Task<std::optional<SegmentPage<E>>> next_of(State* state) {
    using Result = std::optional<SegmentPage<E>>;
    for (auto& [segment, key] : state->resume) {
      state->in_flight.spawn(segment_detail::fetch_segment_page<E>(state->fetch, segment, std::move(key)));
    }
    state->resume.clear();
    while (state->active < state->limit && state->next_segment < state->segments) {
      state->in_flight.spawn(segment_detail::fetch_segment_page<E>(state->fetch, state->next_segment, std::nullopt));
      ++state->next_segment;
      ++state->active;
    }
    auto joining = state->in_flight.join_next();
    auto done = co_await std::move(joining);
    if (!done) co_return Result();
    if (!done->result) {
      // Only a fetch that threw gets here: the set is never aborted while
      // this object lives.
      --state->active;
      throw std::runtime_error("a segment read ended unexpectedly");
    }
    segment_detail::SegmentStep<E>& step = *done->result;
    if (!step.reply) {
      --state->active;
      co_return Result(SegmentPage<E>(std::unexpected(std::move(step.reply.error()))));
    }
    std::vector<AttributeMap> items = std::move(step.reply->items).value_or(std::vector<AttributeMap>{});
    auto& last_key = step.reply->last_evaluated_key;
    if (last_key && !last_key->empty()) {
      state->resume.emplace_back(step.segment, std::move(*last_key));
    } else {
      --state->active;
    }
    co_return Result(SegmentPage<E>(std::move(items)));
  }

  std::unique_ptr<State> state_;
};

// The merged pages of segments 0 … `segments` − 1, at most
// min(`concurrency`, 64) read at once (a concurrency of 0 counts as 1).
template <class E>
[[nodiscard]] SegmentPages<E> segment_pages(PageFetch<E> fetch, std::int32_t segments, std::size_t concurrency) {
  return SegmentPages<E>(std::move(fetch), segments, concurrency);
}

}  // namespace corvabel::import::scan
