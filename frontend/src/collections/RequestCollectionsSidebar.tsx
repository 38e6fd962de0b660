import { ContextMenu } from "radix-ui";
import { useEffect, useMemo, useRef, useState, type FormEvent, type ReactNode } from "react";

import { useTabs } from "../lib/tabs/TabProvider";
import { useIpc } from "../lib/ipc/IpcProvider";
import { platformOperations } from "../lib/ipc/platform";
import { wexlCommands } from "./commands";
import { MigrationDialog } from "./MigrationDialog";
import {
  diagnosticLocation,
  failureMessage,
  isMigrationRequired,
  issueCount,
  lastPathComponent,
  Latest,
  mergeCollection,
  NAME_REFUSED,
  nameRefused,
  newWexlDocument,
  olderCollectionPaths,
  openTabFor,
  REQUEST_EXISTS,
  requestExists,
  requestFilePath,
  tabFromSnapshot,
  toCollection,
  toSnapshot,
  type WexlCollection,
  type WexlDiagnostic,
  type WexlDocumentSnapshot,
} from "./model";
import { BUTTON, ErrorText, INPUT, LINK, PRIMARY } from "../lib/ui/forms";
import { useDiscovery } from "./useDiscovery";
import { useOlderRequestNames } from "./useOlderRequestNames";

const FALLBACK = "Unable to complete this action. Try again.";

type Pending = null | "create" | "open" | { migrating: string };

// The request collections: every collection with its requests, the older
// collections that wait for migration, and the forms that create collections
// and requests. Nothing here touches the disk: each step is one command.
export function RequestCollectionsSidebar() {
  const ipc = useIpc();
  const wexl = useMemo(() => wexlCommands(ipc), [ipc]);
  const platform = useMemo(() => platformOperations(ipc), [ipc]);
  const { tabs, activeTabId, addTab, setActiveTab } = useTabs();
  const { discovery, loading, error: listError, watchError, reload, setDiscovery, setError: setListError } = useDiscovery(FALLBACK);

  const [expanded, setExpanded] = useState<Set<string>>(() => new Set());
  const [foundOlder, setFoundOlder] = useState<string[]>([]);
  const [errors, setErrors] = useState<Record<string, string | null>>({});
  const [pending, setPending] = useState<Pending>(null);
  const pendingRef = useRef<Pending>(null);
  const [opening, setOpening] = useState<string | null>(null);
  const openAttempts = useRef(new Latest());
  const [createForm, setCreateForm] = useState<{ visible: boolean; name: string; directory: string }>({ visible: false, name: "", directory: "" });
  const [requestForm, setRequestForm] = useState<{ collection: string; name: string } | null>(null);
  const [migration, setMigration] = useState<{ path: string; name: string; trigger: HTMLElement | null } | null>(null);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    const attempts = openAttempts.current;
    attempts.resume();
    return () => {
      mounted.current = false;
      attempts.stop();
    };
  }, []);

  const setErrorFor = (key: string, text: string | null) => setErrors((all) => (all[key] === text ? all : { ...all, [key]: text }));
  const begin = (action: Exclude<Pending, null>): boolean => {
    if (pendingRef.current !== null) return false;
    pendingRef.current = action;
    setPending(action);
    return true;
  };
  const end = () => {
    pendingRef.current = null;
    if (mounted.current) setPending(null);
  };
  const expand = (path: string) => setExpanded((current) => (current.has(path) ? current : new Set([...current, path])));
  const toggle = (path: string) =>
    setExpanded((current) => {
      const next = new Set(current);
      if (!next.delete(path)) next.add(path);
      return next;
    });

  // The active request tab's collection is kept open.
  const activeTab = tabs.find((tab) => tab.id === activeTabId);
  const activeFolder = activeTab?.type === "request" && typeof activeTab.folderPath === "string" ? activeTab.folderPath : null;
  useEffect(() => {
    if (activeFolder !== null) expand(activeFolder);
  }, [activeFolder]);

  const olderPaths = useMemo(() => olderCollectionPaths(discovery, foundOlder), [discovery, foundOlder]);
  const older = useOlderRequestNames(discovery, foundOlder, olderPaths, expanded);

  const tracked = (collection: WexlCollection) => {
    setDiscovery((current) => mergeCollection(current, collection));
    setFoundOlder((paths) => paths.filter((path) => path !== collection.path));
    expand(collection.path);
  };

  const openSnapshot = (snapshot: WexlDocumentSnapshot) => {
    const open = openTabFor(tabs, snapshot.path);
    if (open) setActiveTab(open.id);
    else addTab(tabFromSnapshot(snapshot));
  };

  const toggleCreateForm = () => {
    setErrorFor("create", null);
    setCreateForm((form) => ({ ...form, visible: !form.visible }));
    if (createForm.directory.trim() === "") {
      ipc.invoke("get_requests_base_path_command").then(
        (base) => {
          if (mounted.current && typeof base === "string") setCreateForm((form) => (form.directory.trim() === "" ? { ...form, directory: base } : form));
        },
        () => {},
      );
    }
  };

  const browseForCollection = async () => {
    try {
      const chosen = await platform.pickDirectory({ title: "Select a directory for the collection", defaultPath: createForm.directory || undefined });
      if (typeof chosen === "string" && mounted.current) setCreateForm((form) => ({ ...form, directory: chosen }));
    } catch (failure) {
      setErrorFor("create", failureMessage(failure, FALLBACK));
    }
  };

  const submitCreate = async (event: FormEvent) => {
    event.preventDefault();
    if (pendingRef.current !== null) return;
    const name = createForm.name.trim();
    const directory = createForm.directory.trim();
    if (nameRefused(name, "collection")) return setErrorFor("create", NAME_REFUSED);
    if (directory === "") return setErrorFor("create", "Choose a collection directory.");
    if (!begin("create")) return;
    setErrorFor("create", null);
    try {
      const collection = toCollection(await wexl.create({ basePath: directory, name }));
      if (!mounted.current) return;
      tracked(collection);
      setCreateForm((form) => ({ ...form, visible: false, name: "" }));
      reload();
    } catch (failure) {
      if (mounted.current) setErrorFor("create", failureMessage(failure, FALLBACK));
    } finally {
      end();
    }
  };

  const openCollection = async () => {
    if (pendingRef.current !== null) return;
    setListError(null);
    let chosen: unknown;
    try {
      chosen = await platform.pickDirectory({ title: "Open request collection" });
    } catch (failure) {
      setListError(failureMessage(failure, FALLBACK));
      return;
    }
    if (typeof chosen !== "string" || chosen === "") return;
    if (!begin("open")) return;
    try {
      const collection = toCollection(await wexl.track({ path: chosen }));
      if (!mounted.current) return;
      tracked(collection);
      reload();
    } catch (failure) {
      const message = failureMessage(failure, FALLBACK);
      if (!mounted.current) return;
      if (isMigrationRequired(message)) setFoundOlder((paths) => (paths.includes(chosen) ? paths : [...paths, chosen]));
      else setListError(message);
    } finally {
      end();
    }
  };

  const openRequest = async (snapshot: WexlDocumentSnapshot) => {
    const open = openTabFor(tabs, snapshot.path);
    if (open) {
      setActiveTab(open.id);
      return;
    }
    const token = openAttempts.current.start();
    setOpening(snapshot.path);
    setErrorFor(snapshot.path, null);
    try {
      const loaded = toSnapshot(await wexl.load({ path: snapshot.path }));
      if (!openAttempts.current.isLatest(token)) return;
      openSnapshot(loaded);
    } catch (failure) {
      if (openAttempts.current.isLatest(token)) setErrorFor(snapshot.path, failureMessage(failure, FALLBACK));
    } finally {
      if (openAttempts.current.isLatest(token)) setOpening(null);
    }
  };

  const submitRequest = (event: FormEvent, collection: WexlCollection) => {
    event.preventDefault();
    if (!requestForm) return;
    const name = requestForm.name.trim();
    if (nameRefused(name, "request")) return setErrorFor(collection.path, NAME_REFUSED);
    if (requestExists(collection, name, tabs)) return setErrorFor(collection.path, REQUEST_EXISTS);
    setErrorFor(collection.path, null);
    addTab(tabFromSnapshot({ path: requestFilePath(collection.path, name), sourceDirectory: collection.path, document: newWexlDocument(name) }));
    setRequestForm(null);
  };

  const reveal = (path: string) => {
    platform.openPath(path).catch((failure: unknown) => setListError(failureMessage(failure, FALLBACK)));
  };
  const revealFile = (path: string) => {
    platform
      .dirname(path)
      .then((folder) => platform.openPath(folder))
      .catch((failure: unknown) => setListError(failureMessage(failure, FALLBACK)));
  };

  const busy = pending !== null;
  const collections = discovery?.collections ?? [];
  const empty = discovery !== null && collections.length === 0 && olderPaths.length === 0;

  return (
    <div className="flex min-h-0 flex-col text-sm" data-testid="collections-section">
      <div className="flex items-center justify-between gap-1 px-2 py-1">
        <h2 className="font-semibold">Collections</h2>
        <div className="flex gap-1">
          <IconButton label="New collection" glyph="+" onClick={toggleCreateForm} disabled={busy} />
          <IconButton label="Open collection" glyph="⇱" onClick={() => void openCollection()} disabled={busy} />
          <IconButton label="Refresh collections" glyph="⟳" onClick={reload} disabled={loading} />
        </div>
      </div>
      {listError && <ErrorText testId="collections-error">{listError}</ErrorText>}
      {watchError && <ErrorText testId="collections-watch-error">{watchError}</ErrorText>}
      {createForm.visible && (
        <form className="flex flex-col gap-1 border-y px-2 py-2" onSubmit={(event) => void submitCreate(event)} data-testid="new-collection-form">
          <label className="text-xs">
            Collection name
            <input className={INPUT} value={createForm.name} onChange={(e) => setCreateForm((form) => ({ ...form, name: e.target.value }))} />
          </label>
          <label className="text-xs">
            Directory
            <input className={INPUT} value={createForm.directory} onChange={(e) => setCreateForm((form) => ({ ...form, directory: e.target.value }))} />
          </label>
          <div className="flex gap-1">
            <button type="button" className={BUTTON} onClick={() => void browseForCollection()} disabled={busy}>
              Browse folders
            </button>
            <button type="submit" className={PRIMARY} disabled={busy}>
              {pending === "create" ? "Creating…" : "Create collection"}
            </button>
          </div>
          {errors.create && <ErrorText>{errors.create}</ErrorText>}
        </form>
      )}
      <div className="min-h-0 overflow-auto px-1">
        {discovery === null && !listError && <p className="px-2 text-xs opacity-70">Loading collections…</p>}
        {empty && <p className="px-2 text-xs opacity-70">Create or open a collection to start a request.</p>}
        <ul>
          {collections.map((collection) => {
            const open = expanded.has(collection.path);
            return (
              <li key={collection.path} data-testid="collection-row" data-path={collection.path}>
                <RevealMenu onReveal={() => reveal(collection.path)}>
                  <button type="button" aria-expanded={open} title={collection.path} onClick={() => toggle(collection.path)} className="flex w-full items-center gap-1 truncate rounded px-1 text-left">
                    <span aria-hidden="true">{open ? "▾" : "▸"}</span>
                    <span className="truncate">{lastPathComponent(collection.path)}</span>
                    {collection.diagnostics.length > 0 && <span className="ml-auto text-xs text-amber-700 dark:text-amber-300">{issueCount(collection.diagnostics.length)}</span>}
                  </button>
                </RevealMenu>
                {open && (
                  <div className="pl-4">
                    <Diagnostics diagnostics={collection.diagnostics} onReveal={revealFile} />
                    {collection.requests.length === 0 ? (
                      <p className="px-1 text-xs opacity-70">No requests yet.</p>
                    ) : (
                      <ul>
                        {collection.requests.map((request) => (
                          <li key={request.path}>
                            <button
                              type="button"
                              data-testid="collection-request"
                              data-path={request.path}
                              title={request.path}
                              disabled={opening === request.path}
                              aria-busy={opening === request.path || undefined}
                              onClick={() => void openRequest(request)}
                              className="w-full truncate rounded px-1 text-left disabled:opacity-60"
                            >
                              {opening === request.path && <span aria-hidden="true">… </span>}
                              {request.document.name}
                            </button>
                            {errors[request.path] && <ErrorText>{errors[request.path]}</ErrorText>}
                          </li>
                        ))}
                      </ul>
                    )}
                    {requestForm?.collection === collection.path ? (
                      <form className="flex flex-col gap-1 py-1" onSubmit={(event) => submitRequest(event, collection)}>
                        <label className="text-xs">
                          Request name
                          <input autoFocus className={INPUT} value={requestForm.name} onChange={(e) => setRequestForm({ collection: collection.path, name: e.target.value })} />
                        </label>
                        <div className="flex gap-1">
                          <button type="submit" className={PRIMARY}>
                            Create request
                          </button>
                          <button type="button" className={BUTTON} onClick={() => setRequestForm(null)}>
                            Cancel
                          </button>
                        </div>
                      </form>
                    ) : (
                      <button
                        type="button"
                        className={LINK}
                        onClick={() => {
                          setErrorFor(collection.path, null);
                          setRequestForm({ collection: collection.path, name: "" });
                        }}
                      >
                        New request
                      </button>
                    )}
                    {errors[collection.path] && <ErrorText>{errors[collection.path]}</ErrorText>}
                  </div>
                )}
              </li>
            );
          })}
          {olderPaths.map((path) => {
            const open = expanded.has(path);
            const entry = older.entries[path];
            return (
              <li key={path} data-testid="older-collection-row" data-path={path}>
                <RevealMenu onReveal={() => reveal(path)}>
                  <button type="button" aria-expanded={open} title={path} onClick={() => toggle(path)} className="flex w-full items-center gap-1 truncate rounded px-1 text-left">
                    <span aria-hidden="true">{open ? "▾" : "▸"}</span>
                    <span className="truncate">{lastPathComponent(path)}</span>
                    <span className="ml-auto rounded bg-neutral-200 px-1 text-xs dark:bg-neutral-700">Older format</span>
                  </button>
                </RevealMenu>
                {open && (
                  <div className="pl-4">
                    {!entry || entry.loading ? (
                      <p className="px-1 text-xs opacity-70">Loading requests…</p>
                    ) : entry.failed ? (
                      <p className="px-1 text-xs">
                        Couldn’t load requests.{" "}
                        <button type="button" className={LINK} onClick={older.retry}>
                          Retry
                        </button>
                      </p>
                    ) : entry.names.length === 0 ? (
                      <p className="px-1 text-xs opacity-70">No requests yet.</p>
                    ) : (
                      <ul>
                        {entry.names.map((name) => (
                          <li key={name}>
                            <button
                              type="button"
                              data-testid="older-request"
                              className="w-full truncate rounded px-1 text-left"
                              onClick={(event) => setMigration({ path, name, trigger: event.currentTarget })}
                            >
                              {name}
                            </button>
                          </li>
                        ))}
                      </ul>
                    )}
                  </div>
                )}
              </li>
            );
          })}
        </ul>
        {discovery && <Diagnostics diagnostics={discovery.diagnostics} onReveal={revealFile} />}
      </div>
      {migration && (
        <MigrationDialog
          path={migration.path}
          name={migration.name}
          pendingOther={pending !== null && !(typeof pending === "object" && pending.migrating === migration.path)}
          onBegin={() => begin({ migrating: migration.path })}
          onEnd={end}
          onTracked={tracked}
          onOpen={(snapshot) => openSnapshot(snapshot)}
          onReload={reload}
          onClose={() => {
            const trigger = migration.trigger;
            setMigration(null);
            trigger?.focus();
          }}
        />
      )}
    </div>
  );
}

function IconButton({ label, glyph, onClick, disabled }: { label: string; glyph: string; onClick: () => void; disabled?: boolean }) {
  return (
    <button type="button" onClick={onClick} disabled={disabled} title={label} className="rounded px-1 disabled:opacity-50">
      <span aria-hidden="true">{glyph}</span>
      <span className="sr-only">{label}</span>
    </button>
  );
}

function RevealMenu({ onReveal, children }: { onReveal: () => void; children: ReactNode }) {
  return (
    <ContextMenu.Root>
      <ContextMenu.Trigger asChild>{children}</ContextMenu.Trigger>
      <ContextMenu.Portal>
        <ContextMenu.Content className="rounded border bg-white p-1 text-sm shadow dark:bg-neutral-900">
          <ContextMenu.Item className="cursor-default rounded px-2 py-1 data-[highlighted]:bg-neutral-100 dark:data-[highlighted]:bg-neutral-800" onSelect={onReveal}>
            Show in file manager
          </ContextMenu.Item>
        </ContextMenu.Content>
      </ContextMenu.Portal>
    </ContextMenu.Root>
  );
}

function Diagnostics({ diagnostics, onReveal }: { diagnostics: WexlDiagnostic[]; onReveal: (path: string) => void }) {
  if (diagnostics.length === 0) return null;
  return (
    <ul className="px-1 text-xs text-amber-800 dark:text-amber-200" data-testid="diagnostics">
      {diagnostics.map((diagnostic, i) => {
        const location = diagnosticLocation(diagnostic);
        return (
          <li key={i}>
            {location && <span className="font-mono">{location} </span>}
            {diagnostic.message}
            {diagnostic.path !== undefined && (
              <>
                {" "}
                <button type="button" className={LINK} onClick={() => onReveal(diagnostic.path!)}>
                  Reveal file
                </button>
              </>
            )}
          </li>
        );
      })}
    </ul>
  );
}
