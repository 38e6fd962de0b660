// Type descriptors (name, OID, kind, schema), the built-in types by OID, and
// the checked conversions of parameter values to wire bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sqlwire {

using Oid = std::uint32_t;

// An immutable byte block that shares the buffer it was cut from.
class Bytes {
 public:
  Bytes() = default;
  Bytes(std::shared_ptr<const char[]> owner, const char* data, std::size_t size)
      : owner_(std::move(owner)), data_(data), size_(size) {}
  static Bytes copy_of(std::string_view text);

  std::string_view view() const { return {data_, size_}; }
  std::span<const std::byte> bytes() const { return std::as_bytes(std::span(data_, size_)); }
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // A sub-range sharing the same owner.
  Bytes slice(std::size_t offset, std::size_t length) const { return Bytes(owner_, data_ + offset, length); }

 private:
  std::shared_ptr<const char[]> owner_;
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

namespace codec {

// A field's bytes within the DataRow body: offset and length, length -1 for NULL.
struct FieldRange {
  std::uint32_t offset = 0;
  std::int32_t length = -1;
};

}  // namespace codec

}  // namespace sqlwire

namespace sqlwire::types {

enum class Kind { Simple, Enum, Pseudo, Array, Range, Domain, Composite };

class Type;
struct Field;

class Type {
 public:
  // A simple type.
  Type(std::string name, Oid oid, std::string schema);
  static Type enumeration(std::string name, Oid oid, std::string schema, std::vector<std::string> labels);
  static Type pseudo(std::string name, Oid oid, std::string schema);
  static Type array(std::string name, Oid oid, std::string schema, Type element);
  static Type range(std::string name, Oid oid, std::string schema, Type subtype);
  static Type domain(std::string name, Oid oid, std::string schema, Type base);
  static Type composite(std::string name, Oid oid, std::string schema, std::vector<Field> fields);
  // The built-in type with this OID, when there is one.
  static std::optional<Type> from_oid(Oid oid);

  const std::string& name() const;
  Oid oid() const;
  const std::string& schema() const;
  Kind kind() const;
  // The element (array), subtype (range) or base type (domain).
  const Type* member() const;
  const std::vector<std::string>& enum_labels() const;
  const std::vector<Field>& fields() const;
  std::string debug() const;

  friend bool operator==(const Type& a, const Type& b);

 private:
  struct Inner;
  explicit Type(std::shared_ptr<const Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<const Inner> inner_;
};

struct Field {
  std::string name;
  Type type;
};

// Well-known OIDs used by the client itself.
inline constexpr Oid kCharOid = 18;
inline constexpr Oid kNameOid = 19;
inline constexpr Oid kTextOid = 25;
inline constexpr Oid kOidOid = 26;
inline constexpr Oid kUnknownOid = 705;
inline constexpr Oid kBpcharOid = 1042;
inline constexpr Oid kVarcharOid = 1043;

// True for text, varchar, bpchar, name, unknown and the types named citext,
// ltree, lquery and ltxtquery.
bool is_text_like(const Type& type);

// A parameter value that converts itself to a declared type.
class ToSql {
 public:
  virtual ~ToSql() = default;
  virtual bool accepts(const Type& type) const = 0;
  // Format code the value prefers for the type: 0 text, 1 binary.
  virtual std::int16_t format(const Type&) const { return 1; }
  // The wire bytes, or nothing for NULL.
  virtual std::expected<std::optional<std::string>, std::string> to_sql(const Type& type) const = 0;
  virtual std::string debug() const = 0;
  virtual std::string_view value_type_name() const = 0;
  // accepts() first, then to_sql(); the failure text names both types.
  std::expected<std::optional<std::string>, std::string> to_sql_checked(const Type& type) const;
};

// An OID parameter (binary, accepts the oid type).
class OidValue final : public ToSql {
 public:
  explicit OidValue(Oid value) : value_(value) {}
  bool accepts(const Type& type) const override { return type.oid() == kOidOid; }
  std::expected<std::optional<std::string>, std::string> to_sql(const Type& type) const override;
  std::string debug() const override;
  std::string_view value_type_name() const override { return "u32"; }

 private:
  Oid value_;
};

// A text parameter (binary format of the text-like types is the UTF-8 text).
class TextValue final : public ToSql {
 public:
  explicit TextValue(std::optional<std::string> value) : value_(std::move(value)) {}
  bool accepts(const Type& type) const override { return is_text_like(type); }
  std::expected<std::optional<std::string>, std::string> to_sql(const Type& type) const override;
  std::string debug() const override;
  std::string_view value_type_name() const override { return "String"; }

 private:
  std::optional<std::string> value_;
};

}  // namespace sqlwire::types

namespace sqlwire {
using types::Type;
}
