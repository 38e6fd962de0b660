#pragma once

// The text of every catalogue query the system sends. Parameters ($1, $2)
// travel as text; names are compared as the catalogue stores them.

#include <string_view>

namespace corvabel::dsql::catalog::sql {

// The schema list.
extern const std::string_view schemas;
// The table list: the base text, a line feed and its ORDER BY.
std::string_view tables();
// Domain types, for result decoding.
extern const std::string_view domains;
// Every asynchronous job, and one job by id ($1).
extern const std::string_view jobs;
extern const std::string_view job;
// Validity of an index by OID ($1, decimal text) or by schema and name.
extern const std::string_view index_validity_by_oid;
extern const std::string_view index_validity_by_name;
// The table description, run in this order with $1 schema and $2 table.
extern const std::string_view relation;
extern const std::string_view columns;
extern const std::string_view constraints;
extern const std::string_view constraint_columns;
extern const std::string_view indexes;
extern const std::string_view identity_sequences;

}  // namespace corvabel::dsql::catalog::sql
