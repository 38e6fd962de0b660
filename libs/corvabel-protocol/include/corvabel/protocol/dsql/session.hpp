#pragma once

// The front end's view of an SQL editor tab's DSQL session: its state, the
// notices that wait for the user's acknowledgement, and the commit status a
// statement leaves behind.

#include <array>
#include <cstdint>
#include <optional>
#include <platform/json/reader.hpp>
#include <platform/json/writer.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace corvabel::protocol::dsql {

// "closed" only says that the tab has no live connection at the moment.
enum class DsqlSessionState : std::uint8_t {
  connecting,
  idle,
  running,
  in_transaction,
  failed_transaction,
  renewing,
  closed,
};
inline constexpr std::array<std::string_view, 7> kDsqlSessionStateNames{
    "connecting", "idle", "running", "inTransaction", "failedTransaction", "renewing", "closed"};

enum class DsqlSessionNoticeKind : std::uint8_t {
  transaction_rolled_back,
  prepared_statements_lost,
  unknown_outcome,
  connection_deleted,
  connection_changed,
  settings_not_restored,
  // Work the server did not finish (a statement that went on after its
  // cancel, a settings read that never answered) cost the tab its session.
  session_replaced,
  // That work could not be stopped on the server.
  statement_not_stopped,
  // The replaced session held temporary tables the tab created.
  temporary_tables_lost,
};
inline constexpr std::array<std::string_view, 9> kDsqlSessionNoticeKindNames{
    "transactionRolledBack", "preparedStatementsLost", "unknownOutcome",      "connectionDeleted",  "connectionChanged",
    "settingsNotRestored",   "sessionReplaced",        "statementNotStopped", "temporaryTablesLost"};

enum class DsqlCommitStatus : std::uint8_t { committed, rolled_back, unknown };
inline constexpr std::array<std::string_view, 3> kDsqlCommitStatusNames{"committed", "rolledBack", "unknown"};

// `at`: RFC 3339 in UTC with "+00:00", fractional seconds only when not zero.
struct DsqlSessionNotice {
  DsqlSessionNoticeKind kind = DsqlSessionNoticeKind::transaction_rolled_back;
  std::string message{};
  std::string at{};
  friend bool operator==(const DsqlSessionNotice&, const DsqlSessionNotice&) = default;
};

struct DsqlSessionStatus {
  std::string tab_id{};
  std::string connection_id{};
  DsqlSessionState state = DsqlSessionState::closed;
  std::optional<std::string> transaction_started_at{};
  std::vector<DsqlSessionNotice> notices{};
  std::optional<std::string> run_id{};
  friend bool operator==(const DsqlSessionStatus&, const DsqlSessionStatus&) = default;
};

// The payload of "dsql_session_updated": {"session": status}.
struct DsqlSessionUpdatedPayload {
  DsqlSessionStatus session{};
  friend bool operator==(const DsqlSessionUpdatedPayload&, const DsqlSessionUpdatedPayload&) = default;
};

void to_json(platform::json::Writer& w, DsqlSessionState v);
platform::json::ReadResult from_json(const platform::json::Value& v, DsqlSessionState& out);
void to_json(platform::json::Writer& w, DsqlSessionNoticeKind v);
platform::json::ReadResult from_json(const platform::json::Value& v, DsqlSessionNoticeKind& out);
void to_json(platform::json::Writer& w, DsqlCommitStatus v);
platform::json::ReadResult from_json(const platform::json::Value& v, DsqlCommitStatus& out);
void to_json(platform::json::Writer& w, const DsqlSessionNotice& v);
platform::json::ReadResult from_json(const platform::json::Value& v, DsqlSessionNotice& out);
// Keys in order; null for an absent transaction start or run id.
void to_json(platform::json::Writer& w, const DsqlSessionStatus& v);
platform::json::ReadResult from_json(const platform::json::Value& v, DsqlSessionStatus& out);
void to_json(platform::json::Writer& w, const DsqlSessionUpdatedPayload& v);

}  // namespace corvabel::protocol::dsql
