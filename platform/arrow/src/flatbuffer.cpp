/*
 * Turns a tree of nodes into one flatbuffer and reads such buffers back through bounds-checked
 * views. When writing, an object is appended before its children, and its reference fields are
 * patched once a child's position is known. When reading, Table::at checks the framing of a table,
 * field_pos finds a field through the vtable, and scalar or target checks that field before it is
 * used. Strings, struct vectors and tables that are read are views, so the buffer must outlive
 * them.
 */
#include "flatbuffer.hpp"

#include <algorithm>
#include <cstring>

namespace platform::arrow::fb {

NodePtr Node::table() { return NodePtr(new Node(Kind::Table)); }

NodePtr Node::string(std::string_view text) {
  NodePtr node(new Node(Kind::String));
  node->raw_ = std::string(text);
  return node;
}

NodePtr Node::table_vector(std::vector<NodePtr> items) {
  NodePtr node(new Node(Kind::TableVector));
  node->items_ = std::move(items);
  return node;
}

NodePtr Node::struct_vector(std::string raw, std::uint32_t count, std::size_t align) {
  NodePtr node(new Node(Kind::StructVector));
  node->raw_ = std::move(raw);
  node->count_ = count;
  // The element count in front of the structs is itself 32 bits wide, so the alignment is never
  // below 4.
  node->align_ = std::max<std::size_t>(align, 4);
  return node;
}

Node& Node::add_scalar(std::uint16_t id, std::uint64_t bits, std::uint8_t size) {
  slots_.push_back(Slot{id, size, bits, nullptr});
  return *this;
}

Node& Node::add_child(std::uint16_t id, NodePtr child) {
  // A reference takes up 4 bytes in the table. Its bits stay 0 until write_table knows where the
  // child went.
  slots_.push_back(Slot{id, 4, 0, std::move(child)});
  return *this;
}

// Appends objects to `out` and refers to them by index, not by pointer, since growing the string
// may move its bytes.
class Serializer {
 public:
  std::string out;

  // Adds zeros until the size is `phase` modulo `align`; phase must be below align or the loop
  // would not end. From size 10, align 8 and phase 4 pad to 12.
  void pad_to(std::size_t align, std::size_t phase = 0) {
    while (out.size() % align != phase) out.push_back('\0');
  }
  // Overwrites bytes that already exist in `out` with the low `size` bytes of `bits`, so space has
  // to be appended first.
  void put(std::size_t at, std::uint64_t bits, std::size_t size) {
    // Little-endian host assumed (as everywhere in this layer).
    std::memcpy(out.data() + at, &bits, size);
  }
  void put_u32_at_end(std::uint32_t v) {
    out.append(4, '\0');
    put(out.size() - 4, v, 4);
  }

  // Appends the node with all its children and returns where the node itself starts, from which
  // the parent computes its offset.
  std::size_t write(const Node& node) {
    switch (node.kind_) {
      case Node::Kind::String: {
        pad_to(4);
        const auto pos = out.size();
        put_u32_at_end(static_cast<std::uint32_t>(node.raw_.size()));
        out += node.raw_;
        // The closing zero byte is part of the format but is not counted in the length.
        out.push_back('\0');
        return pos;
      }
      case Node::Kind::StructVector: {
        // The elements, not the count, must be aligned, so the count starts 4 bytes before a
        // boundary. With align 8 it sits at 4 modulo 8 and the elements at 0.
        pad_to(node.align_, node.align_ - 4);
        const auto pos = out.size();
        put_u32_at_end(node.count_);
        out += node.raw_;
        return pos;
      }
      case Node::Kind::TableVector: {
        pad_to(4);
        const auto pos = out.size();
        put_u32_at_end(static_cast<std::uint32_t>(node.items_.size()));
        const auto slots = out.size();
        // All slots are reserved before any item is written, because they must be contiguous and
        // the items must follow them.
        out.append(4 * node.items_.size(), '\0');
        for (std::size_t i = 0; i < node.items_.size(); ++i) {
          const auto item = write(*node.items_[i]);
          const auto at = slots + 4 * i;
          // Offsets count from their own slot: a slot at 20 and an item at 48 give 28.
          put(at, static_cast<std::uint32_t>(item - at), 4);
        }
        return pos;
      }
      case Node::Kind::Table:
        return write_table(node);
    }
    return 0;
  }

 private:
  // Lays out the vtable, then the table, then the children. This order keeps the distance back to
  // the vtable positive and all child offsets forward.
  std::size_t write_table(const Node& node) {
    std::vector<const Node::Slot*> order;
    std::uint16_t field_count = 0;
    bool has_wide = false;
    for (const auto& slot : node.slots_) {
      order.push_back(&slot);
      // The vtable reaches up to the highest id used, and ids left out keep a 0 entry, meaning
      // absent. Ids 0 and 3 need four entries, so 12 bytes with the two sizes.
      field_count = std::max<std::uint16_t>(field_count, static_cast<std::uint16_t>(slot.id + 1));
      has_wide = has_wide || slot.size == 8;
    }
    // Widest first keeps every field naturally aligned without gaps.
    std::stable_sort(order.begin(), order.end(), [](const auto* a, const auto* b) { return a->size > b->size; });

    pad_to(2);
    const auto vtable = out.size();
    const auto vtable_size = static_cast<std::size_t>(4 + 2 * field_count);
    out.append(vtable_size, '\0');
    if (has_wide) {
      // The table opens with a 4-byte distance, so starting at 4 modulo 8 puts the first 8-byte
      // field right on a boundary.
      pad_to(8, 4);
    } else {
      pad_to(4);
    }
    const auto table = out.size();
    std::vector<std::size_t> positions(order.size());
    std::size_t cursor = 4;
    // Positions are relative to the table. Fields of 1, 8 and 4 bytes are sorted to 8, 4, 1 and
    // land at 4, 12 and 16; the end at 17 is padded to 20.
    for (std::size_t i = 0; i < order.size(); ++i) {
      while ((table + cursor) % order[i]->size != 0) ++cursor;
      positions[i] = cursor;
      cursor += order[i]->size;
    }
    while (cursor % 4 != 0) ++cursor;
    out.append(cursor, '\0');
    put(table, static_cast<std::uint32_t>(static_cast<std::int32_t>(table - vtable)), 4);
    put(vtable, vtable_size, 2);
    put(vtable + 2, cursor, 2);
    for (std::size_t i = 0; i < order.size(); ++i) {
      put(vtable + 4 + 2 * order[i]->id, positions[i], 2);
      if (!order[i]->child) put(table + positions[i], order[i]->bits, order[i]->size);
    }
    // Children wait until the table's own bytes are complete, since writing one appends to the
    // same string.
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (!order[i]->child) continue;
      const auto child = write(*order[i]->child);
      const auto at = table + positions[i];
      put(at, static_cast<std::uint32_t>(child - at), 4);
    }
    return table;
  }
};

std::string Node::finish() const {
  Serializer s;
  // Reserves the root offset, which can be filled in only after the root table has been placed.
  s.out.append(4, '\0');
  const auto root = s.write(*this);
  s.put(0, static_cast<std::uint32_t>(root), 4);
  // The buffer's total size is made a multiple of 8.
  s.pad_to(8);
  return std::move(s.out);
}

namespace {

// Reads up to 8 bytes and leaves the upper ones zero. It checks nothing, so callers must have
// verified the range.
std::uint64_t load(std::string_view buffer, std::size_t at, std::size_t size) {
  std::uint64_t v = 0;
  std::memcpy(&v, buffer.data() + at, size);
  return v;
}

}  // namespace

std::optional<Table> Table::root(std::string_view buffer) {
  if (buffer.size() < 4) return std::nullopt;
  return at(buffer, static_cast<std::size_t>(load(buffer, 0, 4)));
}

std::optional<Table> Table::at(std::string_view buffer, std::size_t pos) {
  // Comparing the remaining bytes, instead of pos + 4, cannot wrap around for a huge pos.
  if (pos > buffer.size() || buffer.size() - pos < 4) return std::nullopt;
  const auto distance = static_cast<std::int32_t>(static_cast<std::uint32_t>(load(buffer, pos, 4)));
  // The distance is signed, so a vtable may also lie behind its table; 64-bit arithmetic lets a
  // position before the buffer show up as negative.
  const auto vtable = static_cast<std::int64_t>(pos) - distance;
  if (vtable < 0 || static_cast<std::uint64_t>(vtable) + 4 > buffer.size()) return std::nullopt;
  const auto vt = static_cast<std::size_t>(vtable);
  const auto vtable_size = static_cast<std::size_t>(load(buffer, vt, 2));
  const auto table_size = static_cast<std::size_t>(load(buffer, vt + 2, 2));
  if (vtable_size < 4 || vtable_size % 2 != 0 || vt + vtable_size > buffer.size()) return std::nullopt;
  // The declared size must cover the 4-byte distance and fit in the buffer. Later field checks
  // rely on this and compare only with the table's end.
  if (table_size < 4 || table_size > buffer.size() - pos) return std::nullopt;
  Table t(buffer, pos, vt, vtable_size);
  t.table_size_ = table_size;
  return t;
}

// Returns 0 for an absent field. An id beyond the vtable counts as absent too, so tables written
// with fewer fields stay readable: id 3 has its entry at byte 10 and needs a vtable of at least
// 12.
std::size_t Table::field_pos(std::uint16_t id) const noexcept {
  const std::size_t entry = 4 + 2 * static_cast<std::size_t>(id);
  if (entry + 2 > vtable_size_) return 0;
  const auto offset = static_cast<std::size_t>(load(buffer_, vtable_ + entry, 2));
  return offset == 0 ? 0 : pos_ + offset;
}

// An absent field gives the default, while nothing means that the field reaches past its table.
std::optional<std::uint64_t> Table::scalar(std::uint16_t id, std::uint8_t size, std::uint64_t def) const {
  const auto at = field_pos(id);
  if (at == 0) return def;
  if (at + size > pos_ + table_size_) return std::nullopt;
  return load(buffer_, at, size);
}

std::optional<std::int64_t> Table::i64(std::uint16_t id, std::int64_t def) const {
  auto v = scalar(id, 8, static_cast<std::uint64_t>(def));
  if (!v) return std::nullopt;
  return static_cast<std::int64_t>(*v);
}

std::optional<std::int32_t> Table::i32(std::uint16_t id, std::int32_t def) const {
  // Going through uint32 keeps the default in the zero-extended form that load returns, so -1
  // travels as 0xFFFFFFFF and comes back as -1.
  auto v = scalar(id, 4, static_cast<std::uint32_t>(def));
  if (!v) return std::nullopt;
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(*v));
}

std::optional<std::int16_t> Table::i16(std::uint16_t id, std::int16_t def) const {
  auto v = scalar(id, 2, static_cast<std::uint16_t>(def));
  if (!v) return std::nullopt;
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(*v));
}

std::optional<std::uint8_t> Table::u8(std::uint16_t id, std::uint8_t def) const {
  auto v = scalar(id, 1, def);
  if (!v) return std::nullopt;
  return static_cast<std::uint8_t>(*v);
}

std::optional<bool> Table::boolean(std::uint16_t id, bool def) const {
  auto v = scalar(id, 1, def ? 1 : 0);
  if (!v) return std::nullopt;
  return *v != 0;
}

// Follows a reference field to an absolute position. Absent and broken both give nothing; only
// broken clears ok. Since ok is not set back to true, a caller can start it as true and check it
// once after several reads.
std::optional<std::size_t> Table::target(std::uint16_t id, bool& ok) const {
  const auto at = field_pos(id);
  if (at == 0) return std::nullopt;
  if (at + 4 > pos_ + table_size_) {
    ok = false;
    return std::nullopt;
  }
  const auto distance = static_cast<std::size_t>(load(buffer_, at, 4));
  // The field lies inside the table and the table inside the buffer, so this subtraction cannot
  // wrap.
  if (distance > buffer_.size() - at) {
    ok = false;
    return std::nullopt;
  }
  return at + distance;
}

std::optional<Table> Table::table(std::uint16_t id, bool& ok) const {
  const auto pos = target(id, ok);
  if (!pos) return std::nullopt;
  auto t = at(buffer_, *pos);
  if (!t) ok = false;
  return t;
}

std::optional<std::string_view> Table::string(std::uint16_t id, bool& ok) const {
  const auto pos = target(id, ok);
  if (!pos) return std::nullopt;
  // target also accepts a position at the very end of the buffer, so room for the length must
  // still be checked.
  if (buffer_.size() - *pos < 4) {
    ok = false;
    return std::nullopt;
  }
  const auto length = static_cast<std::size_t>(load(buffer_, *pos, 4));
  if (length > buffer_.size() - *pos - 4) {
    ok = false;
    return std::nullopt;
  }
  return buffer_.substr(*pos + 4, length);
}

std::optional<std::vector<Table>> Table::table_vector(std::uint16_t id, bool& ok) const {
  const auto pos = target(id, ok);
  if (!pos) return std::nullopt;
  if (buffer_.size() - *pos < 4) {
    ok = false;
    return std::nullopt;
  }
  const auto count = static_cast<std::size_t>(load(buffer_, *pos, 4));
  // Bounding the count by the bytes left keeps the reserve below in proportion to the buffer: 20
  // bytes after the count allow at most 5 items.
  if (count > (buffer_.size() - *pos - 4) / 4) {
    ok = false;
    return std::nullopt;
  }
  std::vector<Table> items;
  items.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto slot = *pos + 4 + 4 * i;
    const auto distance = static_cast<std::size_t>(load(buffer_, slot, 4));
    std::optional<Table> item;
    // Each offset is relative to its own slot. One broken item fails the whole vector rather than
    // being skipped.
    if (distance <= buffer_.size() - slot) item = at(buffer_, slot + distance);
    if (!item) {
      ok = false;
      return std::nullopt;
    }
    items.push_back(*item);
  }
  return items;
}

// element_size must not be zero, as it divides the bytes left. count is 0 whenever nothing is
// returned.
std::optional<std::string_view> Table::struct_vector(std::uint16_t id, std::size_t element_size, std::uint32_t& count,
                                                     bool& ok) const {
  count = 0;
  const auto pos = target(id, ok);
  if (!pos) return std::nullopt;
  if (buffer_.size() - *pos < 4) {
    ok = false;
    return std::nullopt;
  }
  const auto n = static_cast<std::size_t>(load(buffer_, *pos, 4));
  if (n > (buffer_.size() - *pos - 4) / element_size) {
    ok = false;
    return std::nullopt;
  }
  count = static_cast<std::uint32_t>(n);
  return buffer_.substr(*pos + 4, n * element_size);
}

}  // namespace platform::arrow::fb
