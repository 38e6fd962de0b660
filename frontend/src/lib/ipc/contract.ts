import type { Channel } from "./channel";
import type {
  AthenaQueryStatus,
  AthenaTableColumn,
  CancelAthenaQueryRequest,
  ExportAthenaQueryResultArgs,
  GetAthenaQueryStatusRequest,
  StartAthenaQueryRequest,
  StartAthenaQueryResponse,
} from "./types/athena";
import type { DsqlRunStatus, DsqlSessionStatus } from "./types/dsql";
import type { AppEnvironment, AppEnvVarState } from "./types/environments";
import type {
  AuthStatus,
  AwsProfile,
  CallerIdentity,
  CompleteSsoLoginReply,
  LoginFlowStatus,
  LoginMode,
  PollSsoLoginReply,
  SsoSessionStatus,
  StartLoginReply,
  StartSsoLoginReply,
} from "./types/identity";

// The front end's half of the IPC contract: every command of the back end's
// dispatcher and every event it sends, with the argument and reply types of
// those a screen calls. A command whose screen has not come yet is listed by
// name, its arguments an open object and its reply unknown, until the screen
// brings its types. The contract test compares these names with the back
// end's own lists (`corvabel-ipc --list-commands`, `--list-events`), so a
// renamed command or event fails the build; `IpcClient` accepts only these
// names.

// The types ride on the values below as a field that is never set: only the
// names exist at run time.
interface CommandShape<Args, Reply> {
  readonly types?: { args: Args; reply: Reply };
}

interface EventShape<Payload> {
  readonly types?: { payload: Payload };
}

function command<Args, Reply>(): CommandShape<Args, Reply> {
  return {};
}

function event<Payload>(): EventShape<Payload> {
  return {};
}

// A command that takes no argument object at all.
type NoArgs = undefined;

// An argument value of any one channel: a channel of any message type may be
// passed where a command streams messages back.
export type AnyChannel = Channel<never>;

export type Request = Record<string, unknown>;

// Request-document and DSQL commands take their one argument under
// "request"; without one they are invoked with no argument object.
export type RequestArgs = { request: Request } | undefined;

// One report of a DSQL connection test's stage, as its "onStage" channel
// carries it; the answer holds every stage's outcome in stage order.
export type DsqlProbeStageKind = "credentials" | "cluster" | "tcp" | "tls" | "authentication" | "identity";
export type DsqlProbeStageStatus = "running" | "passed" | "warning" | "failed" | "skipped";
export interface DsqlProbeStage {
  kind: DsqlProbeStageKind;
  status: DsqlProbeStageStatus;
  summary: string;
  detail: string | null;
  guidance: string | null;
  durationMs: number | null;
}
export interface DsqlProbeResult {
  stages: DsqlProbeStage[];
  passed: boolean;
  currentUser: string | null;
  dsqlMajorVersion: string | null;
  // The endpoint GetCluster answered in the test (the one it connected to).
  clusterEndpoint?: string | null;
}

// The profile a credential command works on, with the flow its AWS calls
// group under and the tab that asked.
export interface ProfileScope {
  profileName: string;
  flowId?: string;
  tabId?: string;
}

// The device grant of an IAM Identity Center sign-in in progress.
export interface DeviceGrant {
  clientId: string;
  clientSecret: string;
  deviceCode: string;
  registrationExpiresAt?: string;
}

const requestCommand = command<RequestArgs, unknown>();
const untyped = command<Record<string, unknown> | undefined, unknown>();

// The back end's application state as it sends it; the frame normalises it
// before any screen reads it. The four Athena maps are left out when the
// reader named the revision they are at ("athenaRevision" of its last read).
export interface AppStatePayload {
  profiles?: unknown[];
  databases?: Record<string, unknown>;
  athenaCatalogs?: Record<string, unknown>;
  athenaDatabases?: Record<string, unknown>;
  athenaTables?: Record<string, unknown>;
  athenaWorkgroups?: Record<string, unknown>;
  dsqlClusters?: unknown[];
  dsqlConnections?: unknown[];
  requestCollections?: unknown[];
  environments?: Record<string, unknown>;
  tableExports?: unknown[];
  athenaRevision?: number;
}

// The back end's dispatcher, in its own grouping.
const dispatcherCommands = {
  // Application shell
  get_app_state: command<{ athenaRevision: number } | undefined, AppStatePayload>(),
  refresh_app_state: untyped,
  save_csv_to_file: untyped,
  save_json_to_file: untyped,
  fetch_update: command<NoArgs, { version: string; currentVersion: string } | null>(),
  install_update: command<{ onEvent: AnyChannel }, null>(),
  get_aws_config_path: command<NoArgs, string>(),
  // AWS credentials and sign-in
  list_aws_profiles: command<NoArgs, AwsProfile[]>(),
  detect_auth_kind: command<{ profileName: string }, string>(),
  get_sso_config: untyped,
  check_auth_status: command<ProfileScope, AuthStatus>(),
  complete_mfa_login: command<ProfileScope & { tokenCode: string }, AuthStatus>(),
  start_sso_login: command<ProfileScope, StartSsoLoginReply>(),
  poll_sso_login: command<ProfileScope & DeviceGrant, PollSsoLoginReply>(),
  complete_sso_login: command<ProfileScope & DeviceGrant, CompleteSsoLoginReply>(),
  check_sso_session: command<ProfileScope, SsoSessionStatus>(),
  start_aws_login: command<{ profileName: string; mode: LoginMode; tabId?: string }, StartLoginReply>(),
  submit_aws_login_code: command<{ flowId: string; code: string }, LoginFlowStatus>(),
  get_aws_login_status: command<{ flowId: string }, LoginFlowStatus>(),
  cancel_aws_login: command<{ flowId: string }, unknown>(),
  // Table commands, truncate jobs and discovery runs
  get_dynamo_table_list: untyped,
  get_table_schema: untyped,
  scan_dynamo_table: untyped,
  scan_dynamo_table_page: untyped,
  query_dynamo_table: untyped,
  query_dynamo_table_page: untyped,
  cancel_table_reads: command<{ tabId: string }, boolean>(),
  update_table_item: untyped,
  update_multiple_table_items: untyped,
  batch_write_table_items: untyped,
  list_table_filter_paths: untyped,
  truncate_dynamo_table: untyped,
  start_truncate_table: untyped,
  cancel_truncate_table: untyped,
  get_latest_table_truncate: untyped,
  run_discovery: command<{ request: Request; onEvent: AnyChannel }, unknown>(),
  cancel_discovery_run: command<{ runId: string }, unknown>(),
  discover_tables_multi_region: untyped,
  check_profile_credentials: untyped,
  get_identity_for_profile: command<{ profileName: string; tabId?: string }, CallerIdentity>(),
  update_profile_endpoint: untyped,
  // Request collections on disk
  create_collection_command: untyped,
  save_dynamo_request_command: untyped,
  load_dynamo_request_command: untyped,
  migrate_collections_command: untyped,
  delete_collection_environment_command: command<{ folderPath: string; environmentName: string }, unknown>(),
  add_global_environment_command: command<{ environment: AppEnvironment }, unknown>(),
  update_global_environment_command: command<{ envName: string; variables: AppEnvVarState[] }, unknown>(),
  delete_global_environment_command: command<{ envName: string }, unknown>(),
  environment_secret_storage: command<NoArgs, string>(),
  rename_dynamo_request_command: untyped,
  get_requests_base_path_command: command<NoArgs, string>(),
  update_collection_environment_command: command<
    { folderPath: string; environmentName: string; variables: AppEnvVarState[] },
    unknown
  >(),
  // Request runs
  wexl_prepare: requestCommand,
  wexl_preview: requestCommand,
  wexl_execute: command<{ request: { preparationId: string; acknowledged: boolean } }, unknown>(),
  wexl_cancel: command<{ request: { runId: string; operationOnly: boolean } }, unknown>(),
  wexl_save: requestCommand,
  wexl_serialize: requestCommand,
  wexl_rename: requestCommand,
  wexl_rename_operation: requestCommand,
  wexl_delete: requestCommand,
  wexl_migrate: requestCommand,
  wexl_convert_legacy_draft: requestCommand,
  wexl_legacy_requests: requestCommand,
  wexl_create_collection: requestCommand,
  wexl_track_collection: requestCommand,
  wexl_environments: requestCommand,
  wexl_save_environment: requestCommand,
  wexl_delete_environment: requestCommand,
  wexl_load: requestCommand,
  wexl_parse: requestCommand,
  wexl_discover: command<NoArgs, unknown>(),
  // DSQL commands
  open_dsql_session: requestCommand,
  get_dsql_session_status: requestCommand,
  ack_dsql_session_notices: requestCommand,
  close_dsql_session: requestCommand,
  run_dsql_script: requestCommand,
  get_dsql_run_status: requestCommand,
  get_dsql_run_target: requestCommand,
  cancel_dsql_run: requestCommand,
  read_dsql_result_window: requestCommand,
  sort_dsql_result: requestCommand,
  export_dsql_result: requestCommand,
  ack_dsql_result: requestCommand,
  get_dsql_job_status: requestCommand,
  load_dsql_catalog: command<{ request: { connectionId: string; refresh: boolean } }, unknown>(),
  describe_dsql_table: requestCommand,
  get_stored_dsql_table_description: requestCommand,
  fetch_dsql_table_page: requestCommand,
  preview_dsql_table_changes: requestCommand,
  apply_dsql_table_changes: requestCommand,
  add_dsql_cluster_manual: requestCommand,
  refresh_dsql_cluster: requestCommand,
  resolve_dsql_privatelink: requestCommand,
  get_dsql_cluster_network: requestCommand,
  save_dsql_cluster_network: requestCommand,
  import_dsql_ca: requestCommand,
  save_dsql_connection: requestCommand,
  delete_dsql_connection: requestCommand,
  test_dsql_connection: command<{ request: Request; onStage: AnyChannel }, DsqlProbeResult>(),
  // Athena query service
  start_athena_query: command<{ request: StartAthenaQueryRequest }, StartAthenaQueryResponse>(),
  get_athena_query_status: command<{ request: GetAthenaQueryStatusRequest }, AthenaQueryStatus>(),
  cancel_athena_query: command<{ request: CancelAthenaQueryRequest }, null>(),
  ack_athena_query_result: command<{ queryExecutionId: string; arrowIpcPath: string }, null>(),
  export_athena_query_result: command<ExportAthenaQueryResultArgs, string>(),
  list_athena_table_columns: command<{ tableId: string }, AthenaTableColumn[]>(),
  // Table import
  preflight_table_import: untyped,
  cancel_table_import_preflight: untyped,
  start_table_import: untyped,
  list_table_imports: untyped,
  get_latest_table_import: untyped,
  cancel_table_import: untyped,
  acknowledge_table_import: untyped,
  // Table export and snapshots
  start_full_table_export: untyped,
  list_full_table_exports: untyped,
  get_latest_table_export: untyped,
  cancel_full_table_export: untyped,
  acknowledge_full_table_export: untyped,
  list_table_snapshots: untyped,
  list_deleted_table_snapshots: untyped,
  get_table_snapshot: untyped,
  list_table_snapshot_columns: untyped,
  query_table_snapshot: untyped,
  cancel_table_snapshot_query: untyped,
  export_table_snapshot_query_result: untyped,
  ack_table_snapshot_query_result: untyped,
  delete_table_snapshot: untyped,
  restore_table_snapshot: untyped,
};

export interface DialogOptions {
  directory: boolean;
  multiple: boolean;
  title: string | undefined;
  defaultPath: string | undefined;
  filters?: Array<{ name: string; extensions: string[] }> | undefined;
}

export interface SaveDialogOptions {
  title: string | undefined;
  defaultPath: string | undefined;
  filters?: Array<{ name: string; extensions: string[] }> | undefined;
}

// The window's own plug-in commands, answered by the shell, not the
// dispatcher (so not in the back end's command list).
const shellCommands = {
  "plugin:event|listen": command<{ event: string }, number>(),
  "plugin:event|unlisten": command<{ event: string; eventId: number }, null>(),
  "plugin:path|dirname": command<{ path: string }, string>(),
  "plugin:opener|open_path": command<{ path: string }, null>(),
  "plugin:shell|open": command<{ path: string }, null>(),
  "plugin:process|restart": command<NoArgs, null>(),
  // The answer is a one-time address of the file's bytes on the shell's scheme.
  "plugin:fs|read_file": command<{ path: string; offset?: number; length?: number }, string>(),
  "plugin:dialog|open": command<{ options: DialogOptions }, string | null>(),
  "plugin:dialog|save": command<{ options: SaveDialogOptions }, string | null>(),
  "plugin:os|platform": command<NoArgs, string>(),
  "plugin:os|arch": command<NoArgs, string>(),
  "plugin:os|family": command<NoArgs, string>(),
  "plugin:os|os_type": command<NoArgs, string>(),
  "plugin:os|version": command<NoArgs, string>(),
  "plugin:os|locale": command<NoArgs, string | null>(),
  "plugin:os|exe_extension": command<NoArgs, string>(),
};

// Every event the back end sends.
const events = {
  app_state_updated: event<unknown>(), // a signal: the payload (the state without its Athena maps) is not read
  aws_profiles_changed: event<null>(),
  "aws-call-started": event<unknown>(),
  "aws-call-finished": event<unknown>(),
  "aws-call-failed": event<unknown>(),
  "backend-log": event<unknown>(),
  "log://log": event<{ message: string; level: string }>(),
  menu_select_all: event<null>(),
  export_job_updated: event<unknown>(),
  export_job_completed: event<unknown>(),
  export_job_failed: event<unknown>(),
  export_job_cancelled: event<unknown>(),
  import_job_updated: event<unknown>(),
  truncate_job_updated: event<unknown>(),
  snapshot_record_updated: event<unknown>(),
  wexl_collections_changed: event<null>(), // a signal: reload what is shown of collections
  wexl_execution_progress: event<unknown>(),
  dsql_session_updated: event<{ session: DsqlSessionStatus }>(),
  // `partial`: `run.statements` holds only the statements changed since the
  // run's previous update, to be merged by their span's index.
  dsql_run_updated: event<{ run: DsqlRunStatus; partial?: boolean }>(),
};

type Commands = typeof dispatcherCommands & typeof shellCommands;

export type DispatcherCommandName = keyof typeof dispatcherCommands;
export type CommandName = keyof Commands;
export type CommandArgs<N extends CommandName> = NonNullable<Commands[N]["types"]>["args"];
export type CommandReply<N extends CommandName> = NonNullable<Commands[N]["types"]>["reply"];
export type EventName = keyof typeof events;
export type EventPayload<E extends EventName> = NonNullable<(typeof events)[E]["types"]>["payload"];

// The commands whose one argument goes under "request" (or none at all).
export type RequestCommandName = {
  [N in CommandName]: [CommandArgs<N>] extends [RequestArgs]
    ? [RequestArgs] extends [CommandArgs<N>]
      ? N
      : never
    : never;
}[CommandName];

export const dispatcherCommandNames = Object.keys(dispatcherCommands) as DispatcherCommandName[];
export const eventNames = Object.keys(events) as EventName[];
