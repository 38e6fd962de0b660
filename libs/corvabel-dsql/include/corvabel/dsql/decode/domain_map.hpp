#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "corvabel/dsql/decode/dsql_type.hpp"

namespace corvabel::dsql::decode {

// One domain type as the catalogue reports it.
struct DomainInfo {
  std::string schema;
  std::string name;
  std::uint32_t oid = 0;
  std::uint32_t base_type_oid = 0;       // itself possibly a domain
  std::int32_t base_type_modifier = -1;  // -1 when none

  friend bool operator==(const DomainInfo&, const DomainInfo&) = default;
};

// A result column as the server describes it.
struct ColumnSpec {
  std::string name;
  std::uint32_t type_oid = 0;
  std::int32_t type_modifier = -1;
};

// What a column's type resolves to after following its domains.
struct Resolution {
  std::optional<std::string> domain;  // "{schema}.{name}" of the outermost domain
  std::uint32_t domain_oid = 0;       // meaningful only with `domain`
  DsqlType decode_type;
  std::uint32_t base_type_oid = 0;
  std::int32_t type_modifier = -1;

  friend bool operator==(const Resolution&, const Resolution&) = default;
};

// The column every decoder works from.
struct ResolvedColumn {
  std::string name;
  std::optional<std::string> domain;
  std::uint32_t domain_oid = 0;
  DsqlType decode_type;
  std::uint32_t base_type_oid = 0;
  std::int32_t type_modifier = -1;
  std::uint32_t type_oid = 0;  // as reported, before resolution
};

// Domain OID → domain. An empty map resolves every column to its own type.
class DomainMap {
 public:
  // Stores `domain` under its OID, replacing an earlier entry with that OID.
  void insert(DomainInfo domain);
  [[nodiscard]] const DomainInfo* find(std::uint32_t oid) const noexcept;
  [[nodiscard]] std::size_t size() const noexcept { return domains_.size(); }

  // Follows domains from `type_oid` (at most 33 lookups; a longer chain or a
  // cycle resolves to "unknown" of the reported OID with modifier -1, keeping
  // the outermost label). The effective modifier is the column's own when not
  // negative, else the first non-negative base modifier along the chain.
  [[nodiscard]] Resolution resolve(std::uint32_t type_oid, std::int32_t type_modifier) const;

 private:
  std::unordered_map<std::uint32_t, DomainInfo> domains_;
};

// One resolved column per column description, in order.
[[nodiscard]] std::vector<ResolvedColumn> resolve_columns(std::span<const ColumnSpec> columns,
                                                          const DomainMap& domains);

}  // namespace corvabel::dsql::decode
