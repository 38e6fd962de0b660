// The connection dialog's form (opened through ConnectionDialog.tsx's
// provider; its code comes with the first opening).
import { Dialog } from "radix-ui";
import { createContext, useCallback, useContext, useEffect, useId, useMemo, useRef, useState, type ReactNode } from "react";

import { useAwsCallLedger } from "../../activity/AwsCallLedgerProvider";
import { useAppStateSelector } from "../../lib/state/AppStateProvider";
import { useAwsProfiles } from "../../identity/useAwsProfiles";
import { useIpc } from "../../lib/ipc/IpcProvider";
import { platformOperations } from "../../lib/ipc/platform";
import { useDsqlOpenActions } from "../DsqlOpenActions";
import { clusterNameFor, clusterOf, DSQL_PORT, isAdminRole, parseClusterArn, serviceHost, serviceId } from "./arn";
import {
  caImportLine,
  distinctSuggestions,
  logEntries,
  publicEndpoint,
  roleHelp,
  roleSuggestions,
  statusLine,
  TITLE_COLOURS,
  TLS_REQUIRE_WARNING,
  type DsqlRoute,
  type DsqlTrustMode,
  type Suggestion,
} from "./form";
import { connectionEntries, type DsqlConnectionEntry } from "./tree";
import { useConnectionForm } from "./useConnectionForm";

import { uuid, type ConnectionDialogRequest } from "./ConnectionDialog";

const input = "w-full rounded border bg-transparent px-2 py-1 text-sm";

function SuggestField(props: {
  label: string;
  value: string;
  onChange: (value: string) => void;
  suggestions: Suggestion[];
  placeholder?: string;
  help?: ReactNode;
  error?: string | null;
  mono?: boolean;
  inputRef?: React.Ref<HTMLInputElement>;
  emphasise?: boolean;
}) {
  const id = useId();
  return (
    <label className="flex flex-col gap-1 text-sm">
      <span className="font-medium">{props.label}</span>
      <input
        ref={props.inputRef}
        className={input + (props.mono ? " font-mono" : "") + (props.emphasise ? " font-bold" : "")}
        list={`${id}-list`}
        value={props.value}
        placeholder={props.placeholder}
        aria-invalid={props.error ? true : undefined}
        onChange={(e) => props.onChange(e.target.value)}
      />
      <datalist id={`${id}-list`}>
        {props.suggestions.map((s) => (
          <option key={s.value} value={s.value} label={[s.label, s.description].filter(Boolean).join(" — ") || undefined} />
        ))}
      </datalist>
      {props.error && <span className="text-xs text-red-600">{props.error}</span>}
      {props.help && <span className="text-xs opacity-70">{props.help}</span>}
    </label>
  );
}

export function ConnectionDialog({ request, onClose }: { request: ConnectionDialogRequest; onClose: () => void }) {
  const ipc = useIpc();
  const [tabId] = useState(() => `dsql-connection-dialog:${uuid()}`);
  const connections = connectionEntries(useAppStateSelector((s) => s.dsqlConnections));
  const editing = request.mode === "edit" ? (connections.find((c) => c.id === request.connectionId) ?? null) : null;
  const form = useConnectionForm(
    {
      editing,
      ...(request.mode !== "edit" && request.profileName ? { profileName: request.profileName } : {}),
      ...(request.mode === "new" && request.clusterArn ? { clusterArn: request.clusterArn } : {}),
    },
    { tabId },
  );
  const { profiles } = useAwsProfiles();
  const { openConnection } = useDsqlOpenActions();
  const ledger = useAwsCallLedger();
  const [openedAt, setOpenedAt] = useState(() => new Date().toISOString());
  const [expanded, setExpanded] = useState<Set<string>>(new Set());
  const profileRef = useRef<HTMLSelectElement>(null);
  const clusterRef = useRef<HTMLInputElement>(null);
  const roleRef = useRef<HTMLInputElement>(null);

  // First focus: the field still to fill (the default in edit mode).
  const firstFocus = (event: Event) => {
    if (request.mode === "edit") return;
    event.preventDefault();
    const hasCluster = request.mode === "new" && Boolean(request.clusterArn);
    const target = !hasCluster ? clusterRef : !request.profileName ? profileRef : roleRef;
    target.current?.focus();
  };

  const arn = parseClusterArn(form.clusterArn);
  const cluster = arn ? clusterOf(form.clusters, form.clusterArn.trim(), form.profileName) : null;
  const clusterName = clusterNameFor(form.clusterArn.trim(), cluster);
  const status = statusLine({ saving: form.saving, message: form.message, test: form.test, role: form.role, fingerprint: form.fingerprint });
  const calls = ledger.records.filter((r) => r.tabId === tabId && (r.startedAt ?? "") >= openedAt);
  const entries = logEntries(form.test, calls);
  const { network } = form;
  const region = arn?.region ?? "<region>";
  const svc = network.endpointServiceName.trim() ? serviceId(network.endpointServiceName) : "<svc-id>";
  const svcHost = arn ? serviceHost(arn, network.endpointServiceName || "<svc-id>") : "";
  const pub = arn ? publicEndpoint(arn, cluster, form.test, form.fingerprint) : null;
  const pubHost = pub?.host ?? "";

  const clusterSuggestions = distinctSuggestions(
    [...form.clusters]
      .sort((a, b) => Number(b.profile === form.profileName) - Number(a.profile === form.profileName))
      .map((c) => ({ value: c.arn, label: `${clusterNameFor(c.arn, c)} (${c.profile})`, description: c.arn })),
  );
  const arnError = form.clusterArn.trim() && !arn ? "Enter a cluster ARN like arn:aws:dsql:<region>:<account>:cluster/<id>." : null;

  const save = async (openConsole: boolean) => {
    const answer = await form.save();
    if (!answer) return;
    if (!openConsole && answer.outcome === "existing") {
      form.switchToExisting(answer.connection);
      return;
    }
    onClose();
    if (openConsole) openConnection(answer.connection as DsqlConnectionEntry);
  };

  const pickCa = async () => {
    const path = await platformOperations(ipc).pickFile({ title: "Choose a CA bundle", filters: [{ name: "PEM certificates", extensions: ["pem", "crt", "cer"] }] });
    if (typeof path === "string" && path) await form.importCa(path);
  };

  const caLine = form.caImport
    ? caImportLine(form.caImport)
    : network.customCaSha256
      ? `sha256 ${network.customCaSha256.slice(0, 12)}…`
      : null;

  const routes: Array<[DsqlRoute, string]> = [
    ["public", "Public endpoint"],
    ["privateLinkPrivateDns", "PrivateLink · private DNS"],
    ["privateLinkNoPrivateDns", "PrivateLink · VPC endpoint"],
  ];
  const trusts: Array<[DsqlTrustMode, string]> = [
    ["system", "System trust store"],
    ["systemAndCustomCa", "System + custom CA"],
    ["customCaOnly", "Custom CA only"],
  ];
  const titlePreview = `${form.profileName || "profile"} : ${arn?.region ?? region} : DSQL : ${arn ? clusterName : "cluster"} · ${form.role.trim() || "role"}`;
  const serviceSuggestions = distinctSuggestions([
    form.resolution?.endpointServiceName ? { value: form.resolution.endpointServiceName, description: clusterName } : null,
    form.stored?.endpointServiceName ? { value: form.stored.endpointServiceName, description: "Used before" } : null,
  ]);
  const hostSuggestions = distinctSuggestions([
    ...(form.resolution?.vpcEndpointHosts ?? []).map((value) => ({ value })),
    form.stored?.vpcEndpointHost ? { value: form.stored.vpcEndpointHost, description: "Used before" } : null,
  ]);

  return (
    <Dialog.Root open onOpenChange={(next) => !next && onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-40 bg-black/40" />
        <Dialog.Content
          className="fixed top-1/2 left-1/2 z-50 flex max-h-[90vh] w-[1000px] max-w-[96vw] -translate-x-1/2 -translate-y-1/2 gap-4 overflow-hidden rounded border bg-white p-4 text-sm shadow dark:bg-neutral-900"
          data-testid="dsql-connection-dialog"
          onOpenAutoFocus={firstFocus}
        >
          <div className="flex min-w-0 flex-1 flex-col gap-3 overflow-auto">
            <Dialog.Title className="text-base font-semibold">{request.mode === "edit" ? "Edit Aurora DSQL connection" : "New Aurora DSQL connection"}</Dialog.Title>
            <Dialog.Description className="text-xs opacity-70">
              AWS sign-in, network route and TLS trust are set separately. No password or token is ever saved.
            </Dialog.Description>
            <label className="flex flex-col gap-1">
              <span className="font-medium">AWS profile</span>
              <select ref={profileRef} className={input} value={form.profileName} onChange={(e) => form.setProfileName(e.target.value)}>
                <option value="">Choose a profile</option>
                {[...new Set([...profiles.map((p) => p.name), ...(form.profileName ? [form.profileName] : [])])].map((name) => (
                  <option key={name} value={name}>
                    {name}
                  </option>
                ))}
              </select>
            </label>
            <SuggestField
              label="Cluster ARN"
              inputRef={clusterRef}
              value={form.clusterArn}
              onChange={form.setClusterArn}
              suggestions={clusterSuggestions}
              mono
              placeholder={request.mode === "addByArn" && request.region ? `arn:aws:dsql:${request.region}:<account>:cluster/<id>` : "Select or paste a cluster ARN"}
              error={arnError}
            />
            <SuggestField
              label="Database role"
              inputRef={roleRef}
              value={form.role}
              onChange={form.setRole}
              suggestions={roleSuggestions(form.savedRoles)}
              placeholder="admin or a role name"
              help={roleHelp(form.role)}
              mono
              emphasise={isAdminRole(form.role.trim())}
            />
            <fieldset className="flex flex-col gap-2">
              <legend className="font-medium">Network route</legend>
              <div role="radiogroup" aria-label="Network route" className="flex gap-2">
                {routes.map(([route, label]) => (
                  <label key={route} className="flex items-center gap-1">
                    <input type="radio" name={`${tabId}-route`} checked={network.route === route} onChange={() => form.pickRoute(route)} />
                    {label}
                  </label>
                ))}
              </div>
              {network.route === "public" ? (
                <div>
                  <div>
                    Endpoint: <code data-testid="dsql-public-endpoint">{pubHost ? `${pubHost}${DSQL_PORT}` : "—"}</code>
                  </div>
                  <p className="text-xs opacity-70">
                    {pub?.source}{" "}
                    Reachable from the internet unless the cluster's resource policy restricts source networks.
                  </p>
                </div>
              ) : (
                <>
                  <SuggestField
                    label="Endpoint service"
                    value={network.endpointServiceName}
                    onChange={(v) => form.setNetwork({ endpointServiceName: v })}
                    suggestions={serviceSuggestions}
                    mono
                    placeholder={form.resolving ? "Looking up the endpoint service…" : `com.amazonaws.${region}.dsql-xxxx`}
                    help={
                      <>
                        Filled in from GetVpcEndpointServiceName when you pick this route. You can pick another suggestion or type a service name.
                        {form.resolution?.notes.map((n) => <span key={n} className="block">{n}</span>)}
                      </>
                    }
                  />
                  {network.route === "privateLinkPrivateDns" ? (
                    <div>
                      Host: <code>{`${network.clusterVpcEndpoint || svcHost}${DSQL_PORT}`}</code>
                      <p className="text-xs opacity-70">
                        Resolves through the VPC endpoint's private DNS, or through a *.{svc}.{region}.{arn ? (arn.partition === "aws-cn" ? "on.amazonwebservices.com.cn" : "on.aws") : "on.aws"} record on your network (VPN, Direct Connect, peering).
                      </p>
                    </div>
                  ) : (
                    <>
                      <SuggestField
                        label="VPC endpoint DNS name"
                        value={network.vpcEndpointHost}
                        onChange={(v) => form.setNetwork({ vpcEndpointHost: v })}
                        suggestions={hostSuggestions}
                        mono
                        placeholder="vpce-0123456789abcdef0-abcdefgh.dsql-xxxx.us-east-1.vpce.amazonaws.com or an IP address"
                        help="Endpoints for this cluster's endpoint service, from DescribeVpcEndpoints, plus endpoints you've used before. You can also paste a DNS name or IP address, for example from a shared networking account. Corvabel connects to the endpoint but checks the certificate against the DSQL name, so no DNS changes are needed."
                      />
                      <details>
                        <summary>Connection details</summary>
                        <dl className="text-xs">
                          <dt>Verify certificate as</dt>
                          <dd title="Sent in the TLS handshake and checked against DSQL's certificate, which names this host rather than the vpce name.">
                            <code>{svcHost}</code>
                          </dd>
                          <dt>Cluster option</dt>
                          <dd title="Tells the endpoint which cluster to reach. It serves every cluster behind this endpoint service.">
                            <code>amzn-cluster-id={arn?.identifier ?? ""}</code>
                          </dd>
                          <dt title="Change this only if DSQL rejects the token on this route.">Sign the IAM token for</dt>
                          <dd>
                            <select className={input} value={network.tokenHost} onChange={(e) => form.setNetwork({ tokenHost: e.target.value as "serviceHost" | "dsqlHost" })}>
                              <option value="serviceHost">{svcHost} · default</option>
                              <option value="dsqlHost">{pubHost}</option>
                            </select>
                          </dd>
                        </dl>
                      </details>
                    </>
                  )}
                </>
              )}
              {form.networkLoadFailed && (
                <button type="button" className="self-start text-xs underline" onClick={form.retryNetwork}>
                  Retry loading the stored network settings
                </button>
              )}
            </fieldset>
            <fieldset className="flex flex-col gap-1">
              <legend className="font-medium">TLS verification</legend>
              <div role="radiogroup" aria-label="TLS verification" className="flex gap-2">
                <label className="flex items-center gap-1">
                  <input type="radio" name={`${tabId}-tls`} checked={network.tlsLevel === "verifyFull"} onChange={() => form.setNetwork({ tlsLevel: "verifyFull" })} />
                  Verify certificate <code className="text-xs">verify-full</code>
                </label>
                <label className="flex items-center gap-1">
                  <input type="radio" name={`${tabId}-tls`} checked={network.tlsLevel === "require"} onChange={() => form.setNetwork({ tlsLevel: "require" })} />
                  Encrypt only <code className="text-xs">require</code>
                </label>
              </div>
              <p className="text-xs opacity-70">
                Verify certificate checks the certificate chain and that it names this cluster. It works on all three routes. Encrypt only skips certificate checks; use it only if verification fails.
              </p>
              {network.tlsLevel === "require" && (
                <p role="alert" className="text-xs text-amber-700">
                  {TLS_REQUIRE_WARNING}
                </p>
              )}
              <label className="flex flex-col gap-1">
                <span className="font-medium">Trusted certificates</span>
                <select className={input} value={network.trustMode} onChange={(e) => form.setNetwork({ trustMode: e.target.value as DsqlTrustMode })}>
                  {trusts.map(([mode, label]) => (
                    <option key={mode} value={mode}>
                      {label}
                    </option>
                  ))}
                </select>
              </label>
              {network.trustMode !== "system" && (
                <div className="flex items-center gap-2">
                  <button type="button" className="rounded border px-2" onClick={() => void pickCa()}>
                    Import PEM…
                  </button>
                  {caLine && <span title={form.caImport?.subjects.join("\n")}>{caLine}</span>}
                </div>
              )}
            </fieldset>
            <fieldset>
              <legend className="font-medium">Title bar colour</legend>
              <div className="flex gap-1">
                {TITLE_COLOURS.map(([colour, label]) => (
                  <button
                    key={colour}
                    type="button"
                    aria-pressed={form.titleColour === colour}
                    className={"rounded border px-2 " + (form.titleColour === colour ? "ring-2 ring-blue-500" : "")}
                    onClick={() => form.setTitleColour(colour)}
                  >
                    {label}
                  </button>
                ))}
              </div>
              <p className={`mt-1 rounded px-2 py-1 text-xs title-colour-${form.titleColour}`} data-testid="dsql-title-preview">
                {titlePreview}
              </p>
            </fieldset>
            <div className="flex items-center gap-2 border-t pt-2">
              <button type="button" className="rounded border px-3 py-1" disabled={form.test.phase === "running"} onClick={() => void form.runTest()}>
                {form.test.phase === "running" ? "Running…" : "Run test"}
              </button>
              <div className="min-w-0 flex-1" role="status" data-testid="dsql-test-status">
                <div className={status.tone === "error" ? "text-red-600" : status.tone === "ok" ? "text-green-700" : ""}>{status.title}</div>
                {status.detail && <div className="truncate text-xs opacity-70">{status.detail}</div>}
              </div>
              <details className="relative">
                <summary className="cursor-pointer text-xs">More save options</summary>
                <button type="button" className="absolute right-0 bottom-6 rounded border bg-white px-3 py-1 dark:bg-neutral-900" disabled={form.saving} onClick={() => void save(false)}>
                  Save
                </button>
              </details>
              <button type="button" className="rounded bg-blue-600 px-3 py-1 text-white disabled:opacity-50" disabled={form.saving} onClick={() => void save(true)}>
                Save and open console
              </button>
            </div>
          </div>
          <aside className="flex w-[340px] shrink-0 flex-col gap-1 border-l pl-3" aria-label="Logs">
            <div className="flex items-center justify-between">
              <h3 className="font-semibold">
                Logs <span className="opacity-60">{entries.length}</span>
              </h3>
              <button
                type="button"
                className="text-xs underline"
                onClick={() => {
                  form.clearTest();
                  setOpenedAt(new Date().toISOString());
                }}
              >
                Clear
              </button>
            </div>
            {entries.length === 0 ? (
              <p className="text-xs opacity-70">No activity yet. AWS calls and test steps appear here.</p>
            ) : (
              <ol className="flex flex-col gap-1 overflow-auto font-mono text-xs" data-testid="dsql-connection-log">
                {entries.map((entry) => {
                  const open = expanded.has(entry.id) || (entry.level === "error" && Boolean(entry.guidance) && !expanded.has(`closed:${entry.id}`));
                  return (
                    <li key={entry.id} className={"rounded border p-1 " + (entry.level === "error" ? "border-red-400" : entry.level === "warning" ? "border-amber-400" : "")}>
                      <button
                        type="button"
                        className="w-full text-left"
                        aria-expanded={open}
                        onClick={() =>
                          setExpanded((s) => {
                            const next = new Set(s);
                            if (open) {
                              next.delete(entry.id);
                              next.add(`closed:${entry.id}`);
                            } else {
                              next.add(entry.id);
                              next.delete(`closed:${entry.id}`);
                            }
                            return next;
                          })
                        }
                      >
                        <span className="mr-1 font-semibold">{entry.tag}</span>
                        {entry.headline}
                      </button>
                      {entry.cause && <div className="text-red-700">{entry.cause}</div>}
                      {entry.metadata.map(([k, v]) => (
                        <div key={k} className="opacity-70">
                          {k}: {v}
                        </div>
                      ))}
                      {open && (
                        <div>
                          {entry.detail && <p>{entry.detail}</p>}
                          {entry.guidance && <p>{entry.guidance}</p>}
                          <button type="button" className="underline" onClick={() => void navigator.clipboard?.writeText(entry.copyText)}>
                            Copy entry
                          </button>
                        </div>
                      )}
                    </li>
                  );
                })}
              </ol>
            )}
          </aside>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

