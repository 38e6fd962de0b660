#include "platform/aws/dynamodb/attribute_value_json.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <iterator>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/base/base64.hpp"

namespace platform::aws::dynamodb {

namespace {

void write_texts(json::Writer& out, const std::vector<std::string>& texts, bool base64, bool numbers) {
  out.begin_array();
  for (const auto& t : texts) {
    if (base64)
      out.string(base::base64_encode(t));
    else
      out.string(t);
  }
  (void)numbers;
  out.end_array();
}

}  // namespace

void write_attribute_value(json::Writer& out, const AttributeValue& value) {
  out.begin_object();
  switch (value.type()) {
    case AttributeType::S:
      out.key("S");
      out.string(*value.as_s());
      break;
    case AttributeType::N:
      out.key("N");
      out.string(*value.as_n());
      break;
    case AttributeType::B:
      out.key("B");
      out.string(base::base64_encode(*value.as_b()));
      break;
    case AttributeType::BOOL:
      out.key("BOOL");
      out.boolean(*value.as_bool());
      break;
    case AttributeType::NULL_:
      out.key("NULL");
      out.boolean(*value.as_null());
      break;
    case AttributeType::SS:
      out.key("SS");
      write_texts(out, *value.as_ss(), false, false);
      break;
    case AttributeType::NS:
      out.key("NS");
      write_texts(out, *value.as_ns(), false, true);
      break;
    case AttributeType::BS:
      out.key("BS");
      write_texts(out, *value.as_bs(), true, false);
      break;
    case AttributeType::L:
      out.key("L");
      out.begin_array();
      for (const auto& item : *value.as_l()) write_attribute_value(out, item);
      out.end_array();
      break;
    case AttributeType::M:
      out.key("M");
      write_attribute_map(out, *value.as_m());
      break;
    case AttributeType::unknown:
      out.key(value.as_unknown()->tag);
      out.raw(value.as_unknown()->raw_json);
      break;
  }
  out.end_object();
}

void write_attribute_map(json::Writer& out, const AttributeMap& map) {
  out.begin_object();
  for (const auto& [name, value] : map) {
    out.key(name);
    write_attribute_value(out, value);
  }
  out.end_object();
}

namespace {

// Reading builds each map, list and set in a scratch vector first and then
// moves it into a vector of its exact size: one allocation per container
// instead of one per growth step (or, for a map, one node per attribute).
// The scratch vectors are per thread and per nesting depth (a container
// read inside another uses the next one), kept for the next container.
//
// For maps, the names of the last few maps read at a depth are kept as
// shapes: the items of a page mostly have the same names in the same order,
// and the maps at one depth of an item take turns (an item's "address" map
// and the maps of its "history" list are both one level down).
struct MapShape {
  // The names in text order, and the position of each in name order.
  std::vector<std::string> names;
  std::vector<std::uint32_t> slots;
  // The same names in name order.
  std::vector<std::string> sorted;
};

// The shapes kept per depth.
constexpr std::size_t kShapes = 4;

template <class T>
class Scratch {
  struct Level {
    std::vector<T> items;
    // For maps: the name order of the last map read at this depth.
    std::vector<std::uint32_t> order;
    // For maps: the first `shape_count` are in use, most recent first; a
    // map that gave a name twice, needed escapes in one, or was empty or
    // large leaves none.
    std::array<MapShape, kShapes> shapes;
    std::size_t shape_count = 0;
    // For lists: the length of the last list read at this depth.
    std::size_t last_length = 0;
  };

 public:
  // The scratch vector of the next depth, cleared again when the lease ends
  // however reading ends.
  class Lease {
   public:
    Lease() : level_(acquire()) {}
    ~Lease() {
      // A rare huge container does not keep its memory for the thread's life.
      if (level_.items.capacity() > kKeep) {
        std::vector<T>().swap(level_.items);
        std::vector<std::uint32_t>().swap(level_.order);
      } else {
        level_.items.clear();
      }
      --depth();
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    std::vector<T>& operator*() { return level_.items; }
    std::vector<T>* operator->() { return &level_.items; }
    std::vector<std::uint32_t>& order() { return level_.order; }
    std::array<MapShape, kShapes>& shapes() { return level_.shapes; }
    std::size_t& shape_count() { return level_.shape_count; }
    std::size_t& last_length() { return level_.last_length; }

   private:
    static Level& acquire() {
      auto& levels = all();
      const std::size_t d = depth()++;
      if (d == levels.size()) levels.emplace_back();
      return levels[d];
    }
    Level& level_;
  };

 private:
  static constexpr std::size_t kKeep = 4096;
  // A deque: a deeper level added does not move the ones in use.
  static std::deque<Level>& all() {
    thread_local std::deque<Level> levels;
    return levels;
  }
  static std::size_t& depth() {
    thread_local std::size_t d = 0;
    return d;
  }
};

template <class T, class Allocator = std::allocator<T>>
std::vector<T, Allocator> take_exact(std::vector<T>& scratch) {
  return std::vector<T, Allocator>(std::make_move_iterator(scratch.begin()), std::make_move_iterator(scratch.end()));
}

bool read_texts(json::StreamReader& in, std::vector<std::string>& texts, bool base64) {
  if (!in.begin_array()) return false;
  Scratch<std::string>::Lease scratch;
  while (in.next_element()) {
    auto text = in.read_string_view();
    if (!text) return false;
    if (base64) {
      auto bytes = base::base64_decode(*text);
      if (!bytes) return false;
      scratch->push_back(std::move(*bytes));
    } else {
      scratch->emplace_back(*text);
    }
  }
  if (in.failed()) return false;
  texts = take_exact(*scratch);
  return true;
}

bool read_list(json::StreamReader& in, AttributeList& items) {
  if (!in.begin_array()) return false;
  Scratch<AttributeValue>::Lease scratch;
  // The lists at one depth of a page's items mostly have the same length:
  // they are read straight into a vector of the last one's length, with no
  // move of the elements afterwards. A longer list goes on through the
  // scratch vector; a shorter one is cut to its size.
  constexpr std::size_t kLongestExpected = 256;
  std::size_t& expected = scratch.last_length();
  items.clear();
  items.reserve(expected);
  bool more = true;
  while (items.size() < expected && (more = in.next_element())) {
    // In place: an element's own containers use deeper scratch vectors.
    if (!read_attribute_value(in, items.emplace_back())) return false;
  }
  if (more && in.next_element()) {
    scratch->assign(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
    do {
      if (!read_attribute_value(in, scratch->emplace_back())) return false;
    } while (in.next_element());
    if (in.failed()) return false;
    items = take_exact<AttributeValue, AttributeList::allocator_type>(*scratch);
  } else {
    if (in.failed()) return false;
    if (items.size() != items.capacity()) items.shrink_to_fit();
  }
  expected = items.size() <= kLongestExpected ? items.size() : 0;
  return true;
}

enum class TypeTag { S, N, B, BOOL, NULL_, SS, NS, BS, L, M, other };

// The type tag, without a string comparison per candidate.
TypeTag tag_of(std::string_view t) {
  switch (t.size()) {
    case 1:
      switch (t[0]) {
        case 'S':
          return TypeTag::S;
        case 'N':
          return TypeTag::N;
        case 'B':
          return TypeTag::B;
        case 'L':
          return TypeTag::L;
        case 'M':
          return TypeTag::M;
        default:
          return TypeTag::other;
      }
    case 2:
      if (t[1] != 'S') return TypeTag::other;
      switch (t[0]) {
        case 'S':
          return TypeTag::SS;
        case 'N':
          return TypeTag::NS;
        case 'B':
          return TypeTag::BS;
        default:
          return TypeTag::other;
      }
    case 4:
      if (t == "BOOL") return TypeTag::BOOL;
      if (t == "NULL") return TypeTag::NULL_;
      return TypeTag::other;
    default:
      return TypeTag::other;
  }
}

}  // namespace

bool read_attribute_value(json::StreamReader& in, AttributeValue& value) {
  // Exactly one member: its name is the type tag.
  auto key = in.first_key();
  if (!key) return false;
  {
    const TypeTag tag = tag_of(*key);
    switch (tag) {
      case TypeTag::S: {
        auto s = in.read_string_view();
        if (!s) return false;
        value.assign_string(*s);
        break;
      }
      case TypeTag::N: {
        auto s = in.read_string_view();
        if (!s) return false;
        value.assign_number(*s);
        break;
      }
      case TypeTag::B: {
        // Decoded straight from the text: no copy of the base64 first.
        auto s = in.read_string_view();
        if (!s) return false;
        auto bytes = base::base64_decode(*s);
        if (!bytes) return false;
        value = AttributeValue::binary(std::move(*bytes));
        break;
      }
      case TypeTag::BOOL: {
        auto b = in.read_bool();
        if (!b) return false;
        value = AttributeValue::boolean(*b);
        break;
      }
      case TypeTag::NULL_: {
        auto b = in.read_bool();
        if (!b) return false;
        value = AttributeValue::null(*b);
        break;
      }
      case TypeTag::SS:
      case TypeTag::NS:
      case TypeTag::BS: {
        std::vector<std::string> texts;
        if (!read_texts(in, texts, tag == TypeTag::BS)) return false;
        value = tag == TypeTag::BS   ? AttributeValue::binary_set(std::move(texts))
                : tag == TypeTag::NS ? AttributeValue::number_set(std::move(texts))
                                     : AttributeValue::string_set(std::move(texts));
        break;
      }
      case TypeTag::L: {
        AttributeList items;
        if (!read_list(in, items)) return false;
        value.assign_list(std::move(items));
        break;
      }
      case TypeTag::M: {
        AttributeMap members;
        if (!read_attribute_map(in, members)) return false;
        value.assign_map(std::move(members));
        break;
      }
      case TypeTag::other: {
        std::string name(*key);
        auto raw = in.read_raw();
        if (!raw) return false;
        value = AttributeValue::unknown(std::move(name), std::string(*raw));
        break;
      }
    }
  }
  return in.end_object();
}

bool read_attribute_map(json::StreamReader& in, AttributeMap& map) {
  if (!in.begin_object()) return false;
  using Lease = Scratch<AttributeMap::value_type>::Lease;
  Lease scratch;
  auto& shapes = scratch.shapes();
  std::size_t& shape_count = scratch.shape_count();
  // The kept shape whose first name comes first here, if any (shape_count
  // when none does). Trying one consumes nothing unless its name matches.
  std::size_t matched = shape_count;
  if (map.empty()) {
    for (std::size_t i = 0; i < shape_count; ++i) {
      if (in.next_key_is_plain(shapes[i].names.front())) {
        matched = i;
        break;
      }
    }
  }
  std::optional<std::string_view> key;
  if (matched < shape_count) {
    // While the names come as in that shape, each entry is read straight
    // into its place in name order: no sorting and no move of the entries
    // afterwards.
    const MapShape& shape = shapes[matched];
    const std::size_t n = shape.names.size();
    auto& entries = map.entries_to_fill();
    // Each name is made once, as a copy of the shape's (no empty name
    // assigned over afterwards).
    entries.reserve(n);
    for (const auto& name : shape.sorted) {
      entries.emplace_back(std::piecewise_construct, std::forward_as_tuple(name), std::tuple<>());
    }
    // The first name has been consumed by the match above.
    std::size_t placed = 0;
    do {
      if (!read_attribute_value(in, entries[shape.slots[placed]].second)) {
        map.clear();  // not left with the unfilled places
        return false;
      }
      ++placed;
    } while (placed < n && in.next_key_is_plain(shape.names[placed]));
    key = in.next_key();
    if (in.failed()) {
      map.clear();
      return false;
    }
    if (!key && placed == n) {
      // The same names, each once and in name order (the shape's were).
      std::rotate(shapes.begin(), shapes.begin() + static_cast<std::ptrdiff_t>(matched),
                  shapes.begin() + static_cast<std::ptrdiff_t>(matched) + 1);
      return true;
    }
    // Another shape: what was read goes on the general way, in text order.
    for (std::size_t i = 0; i < placed; ++i) scratch->push_back(std::move(entries[shape.slots[i]]));
    map.clear();
  } else {
    key = in.next_key();
  }
  for (; key; key = in.next_key()) {
    // The name is copied before the value is read (reading may reuse its
    // buffer); the value is read in place, as a nested map uses the next
    // depth's scratch vector.
    auto& entry = scratch->emplace_back(std::piecewise_construct, std::forward_as_tuple(*key), std::tuple<>());
    if (!read_attribute_value(in, entry.second)) return false;
  }
  if (in.failed()) return false;
  auto* first = scratch->data();
  auto* last = first + scratch->size();
  if (!map.empty()) {
    for (auto* p = first; p != last; ++p) map.insert_or_assign(std::move(p->first), std::move(p->second));
    return true;
  }
  // The names in text order become a shape for the next maps at this depth,
  // unless one repeats or needs escapes. It takes the place of the shape
  // that matched only at its start, else of the least recent one.
  constexpr std::size_t kLargestShape = 256;
  const auto n = static_cast<std::size_t>(last - first);
  const bool keep = n > 0 && n <= kLargestShape && std::all_of(first, last, [](const auto& entry) {
                      return json::StreamReader::plain_name(entry.first);
                    });
  const std::size_t slot = matched < shape_count ? matched : std::min(shape_count, kShapes - 1);
  MapShape& shape = shapes[slot];
  if (keep) {
    shape.names.resize(n);
    for (std::size_t i = 0; i < n; ++i) shape.names[i].assign(first[i].first);
  }
  // A repeated name keeps the later value.
  map.assign_unordered(first, last, scratch.order());
  if (!keep || map.size() != n) {
    // No shape made. The one in `slot`, when its names were overwritten
    // above, is dropped; the others stay in their order.
    if (keep && slot < shape_count) {
      std::rotate(shapes.begin() + static_cast<std::ptrdiff_t>(slot),
                  shapes.begin() + static_cast<std::ptrdiff_t>(slot) + 1,
                  shapes.begin() + static_cast<std::ptrdiff_t>(shape_count));
      --shape_count;
    }
    return true;
  }
  shape.slots.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    shape.slots[i] = static_cast<std::uint32_t>(map.find(shape.names[i]) - map.begin());
  }
  shape.sorted.resize(n);
  for (std::size_t i = 0; i < n; ++i) shape.sorted[i].assign(map.begin()[static_cast<std::ptrdiff_t>(i)].first);
  if (slot == shape_count) ++shape_count;
  std::rotate(shapes.begin(), shapes.begin() + static_cast<std::ptrdiff_t>(slot),
              shapes.begin() + static_cast<std::ptrdiff_t>(slot) + 1);
  return true;
}

std::string attribute_map_to_json(const AttributeMap& map) {
  std::string text;
  json::Writer out(text);
  write_attribute_map(out, map);
  return text;
}

std::optional<AttributeMap> attribute_map_from_json(std::string_view text) {
  json::StreamReader in(text);
  AttributeMap map;
  if (!read_attribute_map(in, map) || !in.at_end()) return std::nullopt;
  return map;
}

}  // namespace platform::aws::dynamodb
