import { useEffect, useState } from "react";

import { useAppStateSelector } from "../../lib/state/AppStateProvider";
import type { Tab } from "../../lib/tabs/types";
import { useIpc } from "../../lib/ipc/IpcProvider";
import { dsqlCommands } from "../commands";
import { clusterNameFor, clusterOf, clusterRecords, isAdminRole, parseClusterArn } from "./arn";
import type { DsqlClusterNetwork, TitleColour } from "./form";
import { connectionEntries } from "./tree";

export const TITLE_TINTS: Record<TitleColour, string> = {
  neutral: "transparent",
  violet: "rgba(139, 92, 246, 0.18)",
  blue: "rgba(59, 130, 246, 0.18)",
  green: "rgba(34, 197, 94, 0.18)",
  teal: "rgba(20, 184, 166, 0.18)",
  rose: "rgba(244, 63, 94, 0.18)",
};

// The parts of a DSQL tab's title: "<profile> : <region> : DSQL : <cluster> · <role>".
export function dsqlTitleParts(input: { profile: string; region: string | null; clusterName: string; role: string; privateLink: boolean }): {
  prefix: string;
  role: string;
  suffix: string;
} {
  const head = [input.profile, ...(input.region ? [input.region] : []), "DSQL", input.clusterName].join(" : ");
  return { prefix: `${head} · `, role: input.role, suffix: input.privateLink ? " · PrivateLink" : "" };
}

// The title of the active DSQL tab while its connection exists, tinted with the connection's colour.
export function DsqlTitle({ tab }: { tab: Tab }) {
  const ipc = useIpc();
  const connection = connectionEntries(useAppStateSelector((s) => s.dsqlConnections)).find((c) => c.id === tab.connectionId);
  const clusters = clusterRecords(useAppStateSelector((s) => s.dsqlClusters));
  const arn = connection?.clusterArn ?? "";
  const [network, setNetwork] = useState<{ arn: string; route: string | null } | null>(null);
  useEffect(() => {
    if (!arn) return;
    let live = true;
    (dsqlCommands(ipc).getClusterNetwork({ clusterArn: arn }) as Promise<DsqlClusterNetwork | null>).then(
      (answer) => live && setNetwork({ arn, route: answer?.route ?? null }),
      () => live && setNetwork({ arn, route: null }),
    );
    return () => {
      live = false;
    };
  }, [ipc, arn]);
  if (!connection) return <>{tab.label}</>;
  const cluster = clusterOf(clusters, arn, connection.profileName);
  const parts = dsqlTitleParts({
    profile: connection.profileName,
    region: cluster?.region || parseClusterArn(arn)?.region || null,
    clusterName: clusterNameFor(arn, cluster),
    role: connection.role,
    privateLink: network?.arn === arn && network.route !== null && network.route !== "public",
  });
  const colour = (connection.titleColour as TitleColour) ?? "neutral";
  return (
    <span className="rounded px-2" style={{ background: TITLE_TINTS[colour] ?? "transparent" }} data-testid="dsql-title" data-colour={colour}>
      {parts.prefix}
      {isAdminRole(parts.role) ? <strong>{parts.role}</strong> : parts.role}
      {parts.suffix}
    </span>
  );
}
