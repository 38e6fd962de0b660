#pragma once

// The AWS activity of one request run: the executor's call events become
// records of the AWS call ledger, each under the run id as parent, with the
// run's secrets hidden; after the run, one skipped record per operation the
// run skipped.
//
//   auto activity = std::make_shared<Activity>(app, scope, secrets, kinds);
//   executor = std::move(executor).with_observer(Activity::observer(activity));
//   ... run ...
//   activity->skipped(name, kind, context, reason);     // per skipped outcome
//   activity->release();                                 // closes what is still open
//
// Every event of a run is handled under one mutex, and its ledger event is
// emitted under it, so a call's started record always precedes its terminal
// record. Calls still open when the activity is released (the run was
// cancelled and its executor work abandoned) are closed as failed with a
// cancelled error, so the activity view never shows them running forever.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <corvabel/aws_tracing/aws_error.hpp>
#include <corvabel/aws_tracing/error_context.hpp>
#include <corvabel/aws_tracing/wexl/wexl_aws_event.hpp>
#include <corvabel/core/wexl/document.hpp>
#include <corvabel/core/wexl/expression.hpp>
#include <corvabel/wexl/execution/execution.hpp>

#include "corvabel_lib/host/app_handle.hpp"
#include "corvabel_lib/service/aws_call_ledger.hpp"

namespace corvabel_lib::commands::wexl_activity {

using corvabel::aws_tracing::AwsError;
using corvabel::aws_tracing::AwsErrorContext;
using corvabel::aws_tracing::wexl::WexlAwsEvent;
using corvabel::aws_tracing::wexl::WexlAwsEventSink;
using service::aws_call_ledger::AwsCallContext;
using service::aws_call_ledger::AwsCallRun;
using service::aws_call_ledger::AwsCallScope;

// Operation name (as written) to its kind text ("dynamodb.query").
using OperationKinds = std::unordered_map<std::string, std::string>;
// Operation name (as written) to the context its calls would have had.
using SkippedContexts = std::unordered_map<std::string, AwsErrorContext>;

class Activity {
 public:
  Activity(host::AppHandle app, AwsCallScope scope, const std::vector<std::string>& secrets, OperationKinds kinds);
  Activity(const Activity&) = delete;
  Activity& operator=(const Activity&) = delete;
  ~Activity();

  // The callback the executor reports through; it keeps the activity alive.
  [[nodiscard]] static WexlAwsEventSink observer(std::shared_ptr<Activity> activity);

  // One event of the run, from any thread.
  void handle(WexlAwsEvent event);
  // One skipped record for an operation the run skipped; no started record.
  void skipped(std::string_view operation, std::string_view kind, const AwsErrorContext& context,
               std::string_view reason) const;
  // Closes every call still open as failed (cancelled), and ignores the
  // calls that start afterwards. Also done when the activity is destroyed.
  void release();

  [[nodiscard]] AwsCallContext context(const AwsErrorContext& event_context, std::string_view request_operation,
                                       std::string_view kind, std::optional<std::string_view> skip_reason) const;
  // The secrets, in every form the run's redaction looks for
  // (`SecretForms`), longest first, become "[REDACTED]"; then everything
  // from the slash after the first "s3://" on becomes "/[REDACTED]".
  [[nodiscard]] std::string redact(std::string_view text) const;
  // The error as call records show it: a fixed sentence naming the
  // redacted error code, the code and the identifying fields redacted, no
  // chain of causes and no raw text.
  [[nodiscard]] AwsError safe_error(AwsError error) const;

 private:
  struct OpenCall {
    AwsCallRun run;
    AwsErrorContext context;
  };
  [[nodiscard]] std::string_view kind_of(std::string_view operation) const;

  host::AppHandle app_;
  AwsCallScope scope_;
  corvabel::wexl::execution::SecretForms secrets_;
  OperationKinds kinds_;
  std::mutex mutex_;
  bool released_ = false;                              // guarded by mutex_
  std::unordered_map<std::uint64_t, OpenCall> open_;   // guarded by mutex_
};

// What each operation's calls would have carried: profile ("default" when
// neither the operation nor the defaults name one), region and resource
// read from the operation's fields, else the defaults, resolved against
// `roots` (only string results count).
[[nodiscard]] SkippedContexts skipped_contexts(const corvabel::core::wexl::Document& document,
                                               const corvabel::core::wexl::expression::Roots& roots);

}  // namespace corvabel_lib::commands::wexl_activity
