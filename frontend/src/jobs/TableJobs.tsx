// The table tab's jobs: the toolbar's entries, the dialogs they open and the
// panels under the toolbar (truncate, import, export, in that order).
import { useEffect, useRef, useState, type ReactNode } from "react";

import { ExportDialog, ExportPanel, useExportTracker, type ExportFormat, type SnapshotOpener } from "./export";
import { ImportDialog } from "./ImportDialog";
import { ImportPanel, useImportTracker } from "./ImportPanel";
import { isActive } from "./tracker";
import { TruncateDialog, TruncatePanel, useTruncateTracker } from "./truncate";

export interface TableJobsOptions {
  tableArn: string;
  profileName: string;
  schemaRegion: string | null;
  pk: string | null;
  sk: string | null;
  // The tab drops its staged changes and reloads after a truncate starts.
  onTruncateStarted: () => void;
  openSnapshot?: SnapshotOpener;
}

export interface TableJobs {
  toolbar: {
    onAddItem: () => void;
    onTruncate: () => void;
    truncateBlocked: boolean;
    onExportFullTable: (format: ExportFormat) => void;
  };
  panels: ReactNode;
  dialogs: ReactNode;
}

interface PanelHandles {
  refreshTruncate: () => void;
  refreshExport: () => void;
  refreshImport: () => void;
}

// The panels own the trackers: a job's events redraw the panels only, never
// the table tab around them.
function TableJobPanels({
  tableArn,
  openSnapshot,
  onBlockedChange,
  handles,
}: {
  tableArn: string;
  openSnapshot?: SnapshotOpener;
  onBlockedChange: (blocked: boolean) => void;
  handles: { current: PanelHandles | null };
}) {
  const truncate = useTruncateTracker(tableArn);
  const exports = useExportTracker(tableArn);
  const imports = useImportTracker(tableArn);
  const blocked = (truncate.job !== null && isActive(truncate.job.status)) || (imports.job !== null && isActive(imports.job.status));
  useEffect(() => onBlockedChange(blocked), [blocked, onBlockedChange]);
  handles.current = {
    refreshTruncate: () => void truncate.refreshLatestJob(),
    refreshExport: () => void exports.refreshLatestJob(),
    refreshImport: () => void imports.refreshLatestJob(),
  };
  return (
    <>
      <TruncatePanel tracker={truncate} tableArn={tableArn} />
      <ImportPanel tracker={imports} />
      <ExportPanel tracker={exports} openSnapshot={openSnapshot} />
    </>
  );
}

export function useTableJobs(options: TableJobsOptions): TableJobs {
  const { tableArn, profileName } = options;
  const handles = useRef<PanelHandles | null>(null);
  const [truncateBlocked, setTruncateBlocked] = useState(false);
  const [dialog, setDialog] = useState<{ kind: "truncate" } | { kind: "import" } | { kind: "export"; format: ExportFormat } | null>(null);
  const close = () => setDialog(null);

  const panels = <TableJobPanels tableArn={tableArn} openSnapshot={options.openSnapshot} onBlockedChange={setTruncateBlocked} handles={handles} />;
  let dialogs: ReactNode = null;
  if (dialog?.kind === "truncate") {
    dialogs = (
      <TruncateDialog
        tableArn={tableArn}
        profileName={profileName}
        onClose={close}
        onStarted={() => {
          options.onTruncateStarted();
          handles.current?.refreshTruncate();
        }}
      />
    );
  } else if (dialog?.kind === "export") {
    dialogs = (
      <ExportDialog tableArn={tableArn} profileName={profileName} initialFormat={dialog.format} onClose={close} onStarted={() => handles.current?.refreshExport()} />
    );
  } else if (dialog?.kind === "import") {
    dialogs = (
      <ImportDialog
        tableArn={tableArn}
        profileName={profileName}
        schemaRegion={options.schemaRegion}
        pk={options.pk}
        sk={options.sk}
        onClose={close}
        onStarted={() => handles.current?.refreshImport()}
      />
    );
  }
  return {
    toolbar: {
      onAddItem: () => setDialog({ kind: "import" }),
      onTruncate: () => setDialog({ kind: "truncate" }),
      truncateBlocked,
      onExportFullTable: (format) => setDialog({ kind: "export", format }),
    },
    panels,
    dialogs,
  };
}
