#pragma once

// The text formats the table editor reads rows in and applies changes
// under. A row's loaded values go back with its update or delete as the
// check that the row is still as it was loaded, so their text must mean the
// same value at the apply as at the read, whatever the user has set on the
// tab's session meanwhile (DateStyle, IntervalStyle or extra_float_digits,
// in the tab's SQL mode or as a role default): a float written with too few
// digits matches no stored value, and a date written 03/04/2024 reads as
// another day under another order. So pages and applies run under formats
// of the editor's own, set for their own transaction only and never left
// behind on the session: ISO dates (the user's day-month order stays: it
// only decides how an ambiguous date they type reads), intervals in the
// server's default style, and floats written with the shortest text that
// reads back exactly.

#include <string>
#include <string_view>

namespace corvabel::dsql::table {

// One statement setting the editor's formats until the end of the
// transaction it runs in.
[[nodiscard]] std::string editor_formats_sql();

// One row: the three settings as they stand, in the order of the parameters
// of restore_formats_sql.
[[nodiscard]] std::string current_formats_sql();

// Sets the three settings back to $1, $2 and $3 (what current_formats_sql
// read) until the end of the transaction.
[[nodiscard]] std::string restore_formats_sql();

// The page statement `select` made to run under the editor's formats. Run
// outside a transaction block, the settings end with the statement; its
// parameters, its rows and their order are those of `select`.
[[nodiscard]] std::string with_editor_formats(std::string_view select);

}  // namespace corvabel::dsql::table
