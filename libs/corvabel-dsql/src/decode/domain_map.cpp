/*
 * Keeps known domains by oid and follows a column's type through nested domains to the base type
 * that decides decoding. Resolved columns keep the order of their input, the original oid and the
 * name of the outermost domain.
 */
#include "corvabel/dsql/decode/domain_map.hpp"

namespace corvabel::dsql::decode {

namespace {
// 32 nested domains are followed; the 33rd lookup finding yet another domain
// means a longer chain or a cycle.
constexpr int kMaxLookups = 33;
}  // namespace

void DomainMap::insert(DomainInfo domain) {
  const auto oid = domain.oid;
  // A domain with an oid already present replaces the earlier one.
  domains_.insert_or_assign(oid, std::move(domain));
}

const DomainInfo* DomainMap::find(std::uint32_t oid) const noexcept {
  auto it = domains_.find(oid);
  return it == domains_.end() ? nullptr : &it->second;
}

Resolution DomainMap::resolve(std::uint32_t type_oid, std::int32_t type_modifier) const {
  Resolution out;
  std::uint32_t current = type_oid;
  std::int32_t modifier = type_modifier;
  for (int lookup = 0; lookup < kMaxLookups; ++lookup) {
    const auto* domain = find(current);
    if (!domain) {
      out.decode_type = DsqlType::from_oid(current);
      out.base_type_oid = current;
      out.type_modifier = modifier;
      return out;
    }
    if (!out.domain) {
      out.domain = domain->schema + "." + domain->name;
      out.domain_oid = domain->oid;
    }
    // The outermost modifier that is set wins: a column with -1 over a numeric(10,2) domain takes
    // 655366 from it.
    if (modifier < 0) modifier = domain->base_type_modifier;
    current = domain->base_type_oid;
  }
  // Too long a chain, or a cycle, falls back to an unknown type under the column's own oid, though
  // the outermost domain stays recorded.
  out.decode_type = DsqlType(DsqlType::Variant::Unknown, type_oid);
  out.base_type_oid = type_oid;
  out.type_modifier = -1;
  return out;
}

std::vector<ResolvedColumn> resolve_columns(std::span<const ColumnSpec> columns, const DomainMap& domains) {
  std::vector<ResolvedColumn> out;
  out.reserve(columns.size());
  for (const auto& c : columns) {
    auto r = domains.resolve(c.type_oid, c.type_modifier);
    out.push_back(ResolvedColumn{c.name, std::move(r.domain), r.domain_oid, r.decode_type, r.base_type_oid,
                                 r.type_modifier, c.type_oid});
  }
  return out;
}

}  // namespace corvabel::dsql::decode
