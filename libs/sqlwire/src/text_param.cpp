/*
 * Passes a parameter's text through unchanged whatever the type, and signals NULL by the return
 * value alone.
 */
#include "text_param.hpp"

namespace sqlwire::text_param {

Type TextParam::unspecified_type() { return Type::pseudo("unknown", 0, "pg_catalog"); }

bool TextParam::to_sql_checked(const Type&, std::string& out) const {
  if (!text) return false;
  out.append(*text);
  return true;
}

}  // namespace sqlwire::text_param
