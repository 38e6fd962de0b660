#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <platform/json/tree_allocator.hpp>

namespace platform::aws::dynamodb {

// Name to value, kept as one vector of pairs in ascending byte order of the
// names, each name once. It has the std::map members callers use (find, at,
// operator[], try_emplace, insert_or_assign, erase, iteration in name
// order), but a whole item is one allocation instead of a node per
// attribute, and reading a page of items builds each map in one pass (see
// `from_unordered`).
//
// Unlike std::map, inserting or erasing moves the later entries, so it
// invalidates iterators and references into the map; and a name must not be
// changed through an iterator.
//
// The entries' block comes from the JSON tree's allocator: a map read while
// a reply is decoded (see `ReplyArena`) is cut from the chunks of that reply,
// with its neighbours, instead of one heap block per map; elsewhere it is a
// heap block as before.
template <class Value>
class FlatNameMap {
 public:
  using key_type = std::string;
  using mapped_type = Value;
  using value_type = std::pair<std::string, Value>;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = value_type&;
  using const_reference = const value_type&;
  using allocator_type = json::TreeAllocator<value_type>;
  using iterator = typename std::vector<value_type, allocator_type>::iterator;
  using const_iterator = typename std::vector<value_type, allocator_type>::const_iterator;

  FlatNameMap() = default;
  // As std::map: of entries with equal names the first is kept.
  FlatNameMap(std::initializer_list<value_type> entries) {
    entries_.reserve(entries.size());
    for (const auto& e : entries) try_emplace(e.first, e.second);
  }

  // Entries in any order; of equal names the LAST is kept, as when a reply
  // gives a name twice and the later value is the one that counts.
  static FlatNameMap from_unordered(std::vector<value_type> entries) {
    FlatNameMap out;
    out.assign_unordered(entries.data(), entries.data() + entries.size());
    return out;
  }

  // Replaces the content with the entries of [first, last), moved out, in
  // any order; of equal names the last is kept.
  void assign_unordered(value_type* first, value_type* last) {
    std::vector<std::uint32_t> order;
    assign_unordered(first, last, order);
  }

  // The same, with `order` the positions in name order of the previous
  // entries assigned through it: the items of one page mostly list their
  // attributes alike, and checking that order costs less than sorting
  // afresh. `order` is updated when it does not fit.
  void assign_unordered(value_type* first, value_type* last, std::vector<std::uint32_t>& order) {
    entries_.clear();
    const auto n = static_cast<std::size_t>(last - first);
    entries_.reserve(n);
    if (n <= 1 || ascending(first, last)) {
      // Already in order: the usual case for text a writer of ours produced.
      for (auto* p = first; p != last; ++p) entries_.push_back(std::move(*p));
      return;
    }
    if (!(order.size() == n && ascending_in(first, order))) sort_order(first, n, order);
    // Of a run of equal names (positions in text order) the last is kept.
    for (std::size_t i = 0; i < n; ++i) {
      if (i + 1 < n && first[order[i]].first == first[order[i + 1]].first) continue;
      entries_.push_back(std::move(first[order[i]]));
    }
  }

  // The entries themselves, for a reader that fills a map of a shape it has
  // just seen in place (each name straight into its slot in name order):
  // the names must be strictly ascending again, or the map cleared, before
  // the map is used otherwise.
  std::vector<value_type, allocator_type>& entries_to_fill() noexcept { return entries_; }

  iterator begin() noexcept { return entries_.begin(); }
  iterator end() noexcept { return entries_.end(); }
  const_iterator begin() const noexcept { return entries_.begin(); }
  const_iterator end() const noexcept { return entries_.end(); }
  const_iterator cbegin() const noexcept { return entries_.begin(); }
  const_iterator cend() const noexcept { return entries_.end(); }

  [[nodiscard]] bool empty() const noexcept { return entries_.empty(); }
  size_type size() const noexcept { return entries_.size(); }
  void clear() noexcept { entries_.clear(); }
  void reserve(size_type n) { entries_.reserve(n); }

  // The first entry whose name is not less than `name`.
  iterator lower_bound(std::string_view name) { return begin() + static_cast<difference_type>(lower_index(name)); }
  const_iterator lower_bound(std::string_view name) const {
    return begin() + static_cast<difference_type>(lower_index(name));
  }

  iterator find(std::string_view name) {
    const auto i = lower_index(name);
    return i < entries_.size() && entries_[i].first == name ? begin() + static_cast<difference_type>(i) : end();
  }
  const_iterator find(std::string_view name) const {
    const auto i = lower_index(name);
    return i < entries_.size() && entries_[i].first == name ? begin() + static_cast<difference_type>(i) : end();
  }
  bool contains(std::string_view name) const { return find(name) != end(); }
  size_type count(std::string_view name) const { return contains(name) ? 1 : 0; }

  Value& at(std::string_view name) {
    auto it = find(name);
    if (it == end()) throw std::out_of_range("FlatNameMap::at: no such name");
    return it->second;
  }
  const Value& at(std::string_view name) const {
    auto it = find(name);
    if (it == end()) throw std::out_of_range("FlatNameMap::at: no such name");
    return it->second;
  }

  template <class Name>
  Value& operator[](Name&& name) {
    return try_emplace(std::forward<Name>(name)).first->second;
  }

  // Inserts only when the name is absent; as std::map. `name` is anything a
  // std::string can be made of and a std::string_view can view.
  template <class Name, class... Args>
  std::pair<iterator, bool> try_emplace(Name&& name, Args&&... args) {
    const std::string_view view(name);
    const auto i = lower_index(view);
    if (i < entries_.size() && entries_[i].first == view) return {begin() + static_cast<difference_type>(i), false};
    auto it = entries_.emplace(begin() + static_cast<difference_type>(i), std::piecewise_construct,
                               std::forward_as_tuple(std::forward<Name>(name)),
                               std::forward_as_tuple(std::forward<Args>(args)...));
    return {it, true};
  }
  template <class Name, class V>
  std::pair<iterator, bool> emplace(Name&& name, V&& value) {
    return try_emplace(std::forward<Name>(name), std::forward<V>(value));
  }
  std::pair<iterator, bool> insert(const value_type& entry) { return try_emplace(entry.first, entry.second); }
  std::pair<iterator, bool> insert(value_type&& entry) {
    return try_emplace(std::move(entry.first), std::move(entry.second));
  }

  template <class Name, class V>
  std::pair<iterator, bool> insert_or_assign(Name&& name, V&& value) {
    auto result = try_emplace(std::forward<Name>(name), std::forward<V>(value));
    if (!result.second) result.first->second = std::forward<V>(value);
    return result;
  }

  size_type erase(std::string_view name) {
    auto it = find(name);
    if (it == end()) return 0;
    entries_.erase(it);
    return 1;
  }
  iterator erase(const_iterator pos) { return entries_.erase(pos); }
  iterator erase(const_iterator first, const_iterator last) { return entries_.erase(first, last); }

  void swap(FlatNameMap& other) noexcept { entries_.swap(other.entries_); }

  friend bool operator==(const FlatNameMap& a, const FlatNameMap& b) { return a.entries_ == b.entries_; }

 private:
  // Byte order, unsigned; names mostly differ in their first byte, which is
  // compared before the library call.
  static bool less(std::string_view a, std::string_view b) {
    if (!a.empty() && !b.empty() && a[0] != b[0])
      return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
    return a < b;
  }

  std::size_t lower_index(std::string_view name) const {
    std::size_t lo = 0;
    std::size_t hi = entries_.size();
    // Appending in order is the common way of building: check the end first.
    if (hi && less(entries_[hi - 1].first, name)) return hi;
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (less(entries_[mid].first, name))
        lo = mid + 1;
      else
        hi = mid;
    }
    return lo;
  }

  // Strictly ascending: sorted and no name twice.
  static bool ascending(const value_type* first, const value_type* last) {
    for (auto* p = first + 1; p < last; ++p) {
      if (!less(p[-1].first, p->first)) return false;
    }
    return true;
  }

  // Strictly ascending when taken in `order` (a permutation of its size).
  static bool ascending_in(const value_type* first, const std::vector<std::uint32_t>& order) {
    for (std::size_t i = 1; i < order.size(); ++i) {
      if (!less(first[order[i - 1]].first, first[order[i]].first)) return false;
    }
    return true;
  }

  // Sorts positions rather than entries, stably, so that of equal names the
  // last given stays last.
  static void sort_order(const value_type* first, std::size_t n, std::vector<std::uint32_t>& order) {
    order.resize(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
    auto before = [first](std::uint32_t a, std::uint32_t b) { return less(first[a].first, first[b].first); };
    if (n <= 64) {
      for (std::size_t i = 1; i < n; ++i) {
        const std::uint32_t x = order[i];
        std::size_t j = i;
        for (; j > 0 && before(x, order[j - 1]); --j) order[j] = order[j - 1];
        order[j] = x;
      }
    } else {
      std::stable_sort(order.begin(), order.end(), before);
    }
  }

  std::vector<value_type, allocator_type> entries_;
};

// While one is open on a thread, the maps, lists and long texts read there
// are cut from shared chunks, each freed when the last value cut from it is
// (on any thread). Open one around the decoding of one reply, not longer: a
// chunk lives as long as any value cut from it.
using ReplyArena = json::detail::TreeArenaScope;

}  // namespace platform::aws::dynamodb
