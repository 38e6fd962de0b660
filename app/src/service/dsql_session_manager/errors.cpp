#include "corvabel_lib/service/dsql_session_manager/errors.hpp"

#include <corvabel/dsql/script/split.hpp>

namespace corvabel_lib::service::dsql_session_manager::errors {

namespace proto = corvabel::protocol::dsql;

proto::DsqlStatementError statement_error(const corvabel::dsql::DsqlError& error,
                                          std::optional<std::string_view> script, std::optional<std::size_t> position,
                                          const std::optional<std::string>& role) {
  proto::DsqlStatementError out;
  // The engine's mapping: 25P02 is a failed transaction, every other server
  // error a database error; configuration and AWS failures are internal.
  out.kind = error.protocol_kind();
  // A profile whose session ended: what to do is the message, as every
  // service's failure says it; the provider's own words are its detail.
  std::optional<std::string> signed_out = error.signed_out_message();
  const bool ended = signed_out.has_value();
  if (const corvabel::dsql::DbError* record = error.db_error()) {
    out.sql_state = record->code;
    out.message = record->message;
    out.detail = record->detail;
    out.hint = record->hint;
    out.where = record->where;
  } else if (signed_out) {
    out.message = std::move(*signed_out);
    out.detail = error.display();
  } else {
    out.message = error.display();
  }
  if (script && position) {
    out.script_position = static_cast<std::uint32_t>(corvabel::dsql::script::byte_to_utf16(*script, *position));
  }
  if (!ended) out.guidance = error.guidance(corvabel::dsql::GuidanceContext{role, std::nullopt});
  return out;
}

std::string command_error(const corvabel::dsql::DsqlError& error, const std::optional<std::string>& role) {
  const proto::DsqlStatementError statement = statement_error(error, std::nullopt, std::nullopt, role);
  std::string text = statement.message;
  if (statement.detail) text += "\n" + *statement.detail;
  if (statement.hint) text += "\nHint: " + *statement.hint;
  if (statement.guidance) text += "\n" + *statement.guidance;
  return text;
}

}  // namespace corvabel_lib::service::dsql_session_manager::errors
