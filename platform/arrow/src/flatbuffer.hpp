// A small flatbuffer writer and a bounds-checked reader, enough for the Arrow
// IPC metadata (tables, strings, vectors of tables and of structs, unions as
// a type byte plus a table).
//
// Layout facts relied on: a buffer starts with a 32-bit offset to the root
// table; a table starts with a signed 32-bit distance back to its vtable
// (vtable = table - distance); a vtable is a 16-bit vtable size, a 16-bit
// table size and one 16-bit offset per field id (0 = absent); reference
// fields hold an unsigned 32-bit offset, relative to the field, to a string
// or vector (32-bit count, then the elements) or table placed after it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::arrow::fb {

class Node;
using NodePtr = std::unique_ptr<Node>;

// A tree of flatbuffer objects, serialised parent first.
class Node {
 public:
  static NodePtr table();
  static NodePtr string(std::string_view text);
  static NodePtr table_vector(std::vector<NodePtr> items);
  // Vector of structs: `raw` holds the packed elements, each `align`-aligned.
  static NodePtr struct_vector(std::string raw, std::uint32_t count, std::size_t align);

  // Table fields; a field with the type's default may still be written.
  Node& add_scalar(std::uint16_t id, std::uint64_t bits, std::uint8_t size);
  Node& add_bool(std::uint16_t id, bool value) { return add_scalar(id, value ? 1 : 0, 1); }
  Node& add_u8(std::uint16_t id, std::uint8_t value) { return add_scalar(id, value, 1); }
  Node& add_i16(std::uint16_t id, std::int16_t value) { return add_scalar(id, static_cast<std::uint16_t>(value), 2); }
  Node& add_i32(std::uint16_t id, std::int32_t value) { return add_scalar(id, static_cast<std::uint32_t>(value), 4); }
  Node& add_i64(std::uint16_t id, std::int64_t value) { return add_scalar(id, static_cast<std::uint64_t>(value), 8); }
  Node& add_child(std::uint16_t id, NodePtr child);

  // The whole buffer with this node as root.
  [[nodiscard]] std::string finish() const;

 private:
  friend class Serializer;
  enum class Kind { Table, String, TableVector, StructVector };
  struct Slot {
    std::uint16_t id;
    std::uint8_t size;
    std::uint64_t bits;
    NodePtr child;
  };
  explicit Node(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::vector<Slot> slots_;
  std::string raw_;
  std::vector<NodePtr> items_;
  std::uint32_t count_ = 0;
  std::size_t align_ = 4;
};

// A checked view of a table inside a buffer. Every accessor answers nothing
// (or the default) rather than reading outside the buffer.
class Table {
 public:
  // An empty view; every field reads as absent.
  Table() = default;
  // The root table of `buffer`, if its framing is sound.
  static std::optional<Table> root(std::string_view buffer);

  [[nodiscard]] bool has(std::uint16_t id) const noexcept { return field_pos(id) != 0; }
  [[nodiscard]] std::optional<std::uint64_t> scalar(std::uint16_t id, std::uint8_t size, std::uint64_t def) const;
  [[nodiscard]] std::optional<std::int64_t> i64(std::uint16_t id, std::int64_t def = 0) const;
  [[nodiscard]] std::optional<std::int32_t> i32(std::uint16_t id, std::int32_t def = 0) const;
  [[nodiscard]] std::optional<std::int16_t> i16(std::uint16_t id, std::int16_t def = 0) const;
  [[nodiscard]] std::optional<std::uint8_t> u8(std::uint16_t id, std::uint8_t def = 0) const;
  [[nodiscard]] std::optional<bool> boolean(std::uint16_t id, bool def = false) const;
  // Absent field: nothing; present but broken: `ok` set false.
  [[nodiscard]] std::optional<Table> table(std::uint16_t id, bool& ok) const;
  [[nodiscard]] std::optional<std::string_view> string(std::uint16_t id, bool& ok) const;
  [[nodiscard]] std::optional<std::vector<Table>> table_vector(std::uint16_t id, bool& ok) const;
  // The raw bytes of a vector of structs of `element_size` bytes each.
  [[nodiscard]] std::optional<std::string_view> struct_vector(std::uint16_t id, std::size_t element_size,
                                                              std::uint32_t& count, bool& ok) const;

 private:
  Table(std::string_view buffer, std::size_t pos, std::size_t vtable, std::size_t vtable_size)
      : buffer_(buffer), pos_(pos), vtable_(vtable), vtable_size_(vtable_size) {}
  static std::optional<Table> at(std::string_view buffer, std::size_t pos);
  [[nodiscard]] std::size_t field_pos(std::uint16_t id) const noexcept;
  [[nodiscard]] std::optional<std::size_t> target(std::uint16_t id, bool& ok) const;

  std::string_view buffer_;
  std::size_t pos_ = 0;
  std::size_t vtable_ = 0;
  std::size_t vtable_size_ = 0;
  // Field offsets are checked against the table's own declared size.
  std::size_t table_size_ = 0;
};

}  // namespace platform::arrow::fb
