#pragma once

// One type for a column that the snapshots of a table typed differently.
//
// A build types each snapshot's columns from that snapshot's items alone, so
// one attribute can be DECIMAL(18,2) in one snapshot and DECIMAL(38,0) or
// BOOLEAN in the next. DuckDB, reading such files together, would take the
// first type or a common one of its own that cuts scales and turns booleans
// into numbers; the history reads each file's values into the type chosen
// here instead, which holds every one of them exactly.

#include <string>
#include <vector>

namespace corvabel::snapshots {

// For the types one column has in the files that hold it (DuckDB's names of
// them, in any order, repeats allowed, at least one): the type that holds
// every value of each of them exactly, cast from it.
//   - one type: that type;
//   - signed integers only: the widest of them;
//   - integers and decimals: DECIMAL(18, s) or DECIMAL(38, s), the
//     narrowest that holds the most integer digits and the largest scale
//     any of them allows (an integer type by its own digits: BIGINT 19);
//   - FLOAT and DOUBLE: DOUBLE;
//   - anything else (a boolean beside a number, a text, numbers no DECIMAL
//     holds together): VARCHAR, each value as its own type writes it.
[[nodiscard]] std::string common_column_type(const std::vector<std::string>& types);

}  // namespace corvabel::snapshots
