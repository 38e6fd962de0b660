import { useMemo, type ReactNode } from "react";

import { useOptionalAppStateSelector as useAppStateSelector } from "../../lib/state/AppStateProvider";
import { clusterDisplayName, dsqlConnections } from "../../dsql/connections";
import { dynamoTableList } from "../../lib/state/stateRecords";
import { ExpressionInput } from "./ExpressionInput";
import type { FieldSuggestion } from "./templates";

// The target inputs of an operation: expression inputs whose suggestions come
// from the application state (profiles, tables, DSQL clusters and the roles
// of saved DSQL connections). What empty text means is each input's: the
// profile, cluster and role inputs report undefined (remove the field), the
// table ARN input keeps the empty string.

type Records = ReadonlyArray<Record<string, unknown>>;

export function profileSuggestions(profiles: Records): FieldSuggestion[] {
  const names = profiles.map((p) => p.name).filter((name): name is string => typeof name === "string" && name !== "");
  return [...new Set(names)].map((name) => ({ value: name, label: name }));
}

export function tableSuggestions(databases: unknown): FieldSuggestion[] {
  const seen = new Set<string>();
  const out: FieldSuggestion[] = [];
  for (const table of dynamoTableList(databases)) {
    if (seen.has(`${table.arn}\u0000${table.profile}`)) continue;
    seen.add(`${table.arn}\u0000${table.profile}`);
    out.push({ value: table.arn, label: `${table.name} (${table.profile})`, description: table.arn });
  }
  return out;
}

// One suggestion per cluster ARN; when the same ARN is listed under several
// profiles, the one of the operation's resolved profile wins, else the first.
export function clusterSuggestions(clusters: Records, resolvedProfile?: string): FieldSuggestion[] {
  const chosen = new Map<string, Record<string, unknown>>();
  for (const cluster of clusters) {
    if (typeof cluster.arn !== "string" || cluster.arn === "") continue;
    const held = chosen.get(cluster.arn);
    if (!held || (resolvedProfile !== undefined && cluster.profile === resolvedProfile && held.profile !== resolvedProfile)) {
      chosen.set(cluster.arn, cluster);
    }
  }
  return [...chosen.values()].map((cluster) => {
    const arn = cluster.arn as string;
    const name = clusterDisplayName({ id: "", profileName: "", clusterArn: arn }, [cluster]);
    const profile = typeof cluster.profile === "string" ? cluster.profile : "";
    return { value: arn, label: `${name} (${profile})`, description: arn };
  });
}

export const ADMIN_ROLE = "admin";

// "admin" first, then the other roles used by saved connections of the
// cluster (of every cluster when none is known), distinct and sorted.
export function roleSuggestions(connections: Records, clusterArn?: string): FieldSuggestion[] {
  const roles = new Set<string>();
  for (const connection of dsqlConnections(connections)) {
    if (clusterArn && connection.clusterArn !== clusterArn) continue;
    if (connection.role && connection.role !== ADMIN_ROLE) roles.add(connection.role);
  }
  return [
    { value: ADMIN_ROLE, label: ADMIN_ROLE, description: "DbConnectAdmin" },
    ...[...roles].sort().map((role) => ({ value: role, label: role, description: "Used before" })),
  ];
}

// The role the operation will connect with: the preview's, else the typed
// one, else the inherited one.
export function effectiveRole(text: string, resolvedRole?: string, inheritedRole?: string): string | undefined {
  if (resolvedRole) return resolvedRole;
  if (text !== "") return text;
  return inheritedRole || undefined;
}

interface CommonProps {
  label?: string;
  path?: string;
  placeholder?: string;
  title?: string;
}

export interface ProfileInputProps extends CommonProps {
  value: string | undefined;
  onChange(value: string | undefined): void;
  // The resolved profile's sign-in status, shown beside the input.
  status?: ReactNode;
}

export function ProfileInput({ value, onChange, label = "AWS profile", path, placeholder = "Select or enter profile", title, status }: ProfileInputProps) {
  const profiles = useAppStateSelector((s) => s.profiles);
  const suggestions = useMemo(() => profileSuggestions(profiles), [profiles]);
  return (
    <span className="wexl-target wexl-target-profile">
      <ExpressionInput
        label={label}
        {...(path !== undefined ? { path } : {})}
        {...(title !== undefined ? { title } : {})}
        placeholder={placeholder}
        suggestions={suggestions}
        value={value ?? ""}
        onChange={(text) => onChange(text === "" ? undefined : text)}
      />
      {status}
    </span>
  );
}

export interface TableArnInputProps extends CommonProps {
  value: string;
  onChange(value: string): void;
}

export function TableArnInput({ value, onChange, label = "Table ARN", path, placeholder = "Select or enter table ARN", title }: TableArnInputProps) {
  const databases = useAppStateSelector((s) => s.databases);
  const suggestions = useMemo(() => tableSuggestions(databases), [databases]);
  return (
    <ExpressionInput
      label={label}
      {...(path !== undefined ? { path } : {})}
      {...(title !== undefined ? { title } : {})}
      placeholder={placeholder}
      suggestions={suggestions}
      value={value}
      onChange={onChange}
    />
  );
}

export interface ClusterArnInputProps extends CommonProps {
  value: string | undefined;
  onChange(value: string | undefined): void;
  resolvedProfile?: string;
}

export function ClusterArnInput({
  value,
  onChange,
  label = "Cluster ARN",
  path,
  placeholder = "arn:aws:dsql:region:account:cluster/id",
  title,
  resolvedProfile,
}: ClusterArnInputProps) {
  const clusters = useAppStateSelector((s) => s.dsqlClusters);
  const suggestions = useMemo(() => clusterSuggestions(clusters, resolvedProfile), [clusters, resolvedProfile]);
  return (
    <ExpressionInput
      label={label}
      {...(path !== undefined ? { path } : {})}
      {...(title !== undefined ? { title } : {})}
      placeholder={placeholder}
      suggestions={suggestions}
      value={value ?? ""}
      onChange={(text) => onChange(text === "" ? undefined : text)}
    />
  );
}

export interface DatabaseRoleInputProps extends CommonProps {
  value: string | undefined;
  onChange(value: string | undefined): void;
  // The cluster whose saved connections suggest roles; all when unknown.
  clusterArn?: string;
  inheritedRole?: string;
  resolvedRole?: string;
}

export function DatabaseRoleInput({ value, onChange, label = "Database role", path, placeholder, clusterArn, inheritedRole, resolvedRole }: DatabaseRoleInputProps) {
  const connections = useAppStateSelector((s) => s.dsqlConnections);
  const suggestions = useMemo(() => roleSuggestions(connections, clusterArn), [connections, clusterArn]);
  const text = value ?? "";
  const admin = effectiveRole(text, resolvedRole, inheritedRole) === ADMIN_ROLE;
  return (
    <ExpressionInput
      label={label}
      {...(path !== undefined ? { path } : {})}
      {...(resolvedRole && resolvedRole !== text ? { title: resolvedRole } : {})}
      placeholder={placeholder ?? (inheritedRole || "admin or a role name")}
      suggestions={suggestions}
      className={admin ? "wexl-expression wexl-role-admin" : "wexl-expression"}
      value={text}
      onChange={(next) => onChange(next === "" ? undefined : next)}
    />
  );
}
