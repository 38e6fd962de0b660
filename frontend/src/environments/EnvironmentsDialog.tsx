import { useEffect, useRef, useState } from "react";

import { useIpc } from "../lib/ipc/IpcProvider";
import { BUTTON, ErrorText, INPUT, Modal, PRIMARY } from "../lib/ui/forms";
import { environmentCommands } from "./commands";
import { useConfirm } from "./Confirm";
import { useEnvironmentContext } from "./EnvironmentProvider";
import {
  editedVariable,
  enabledCount,
  failureMessage,
  mergeIncoming,
  nameTaken,
  newVariable,
  parseBulkText,
  scopeKey,
  type AppEnvironment,
  type AppEnvVarState,
  type EnvironmentMap,
  type EnvironmentScope,
} from "./model";

const DESCRIPTION = "Define environment variables to use in your DynamoDB operations. Variables can be referenced using ${variable_name} syntax.";
const UNSAVED_SWITCH = "You have unsaved changes. Would you like to save them before switching?";
const UNSAVED_CLOSE = "You have unsaved changes. Would you like to save them before closing?";
const RETRY = "Please try again.";

type View = "table" | "bulk";

// The environments of one scope (global, or one collection), edited in a
// working copy: nothing reaches the back end before "Save Changes" (or a
// confirmed save on switching or closing). Secret values stay masked unless
// revealed, and every revealed value is hidden again when the dialog closes.
export function EnvironmentsDialog({
  open,
  scope,
  title = "Configure Environments",
  onClose,
}: {
  open: boolean;
  scope: EnvironmentScope;
  title?: string;
  onClose: () => void;
}) {
  const context = useEnvironmentContext();
  const source = scope.kind === "global" ? context.globalEnvironments : context.collectionEnvironments;
  const [working, setWorking] = useState<EnvironmentMap>({});
  const [selected, setSelected] = useState<string | null>(null);
  const [newName, setNewName] = useState("");
  const [revealed, setRevealed] = useState<Set<number>>(() => new Set());
  const [bulk, setBulk] = useState<Record<string, string>>({});
  const [unsaved, setUnsaved] = useState<Set<string>>(() => new Set());
  const [inFlight, setInFlight] = useState<Set<string>>(() => new Set());
  const [error, setError] = useState<string | null>(null);
  const [view, setView] = useState<View>("table");
  const [busy, setBusy] = useState(false);
  const [storageNote, setStorageNote] = useState<string | null>(null);
  const confirm = useConfirm();
  const ipc = useIpc();
  const opening = useRef(0);
  const openedScope = useRef<string | null>(null);
  const focusName = useRef<number | null>(null);
  const nameInputs = useRef(new Map<number, HTMLInputElement>());
  const fileInput = useRef<HTMLInputElement | null>(null);

  // Each opening starts from the environments as they are.
  useEffect(() => {
    if (!open) {
      opening.current += 1;
      openedScope.current = null;
      setRevealed(new Set());
      return;
    }
    opening.current += 1;
    openedScope.current = scopeKey(scope);
    setWorking(source);
    setSelected(Object.keys(source)[0] ?? null);
    setNewName("");
    setRevealed(new Set());
    setBulk({});
    setUnsaved(new Set());
    setInFlight(new Set());
    setError(null);
    setView("table");
    setBusy(false);
    // Where secret values are kept (the keyring, or the private data folder):
    // told once per opening; no text when the back end cannot say.
    const token = opening.current;
    environmentCommands(ipc)
      .secretStorage()
      .then(
        (note) => {
          if (opening.current === token) setStorageNote(typeof note === "string" ? note : null);
        },
        () => {
          if (opening.current === token) setStorageNote(null);
        },
      );
    // Only an opening copies (the scope and environments of that moment);
    // later arrivals are merged below.
  }, [open]); // eslint-disable-line react-hooks/exhaustive-deps

  // The active tab moved to another collection: this copy is of no use.
  const key = scopeKey(scope);
  useEffect(() => {
    if (open && openedScope.current !== null && openedScope.current !== key) onClose();
  }, [open, key, onClose]);

  // Environments changed from outside: taken, except those being edited.
  useEffect(() => {
    if (!open) return;
    setWorking((current) => {
      const kept = new Set([...unsaved, ...inFlight, ...Object.keys(bulk).filter((k) => bulk[k] !== "")]);
      const merged = mergeIncoming(current, source, kept);
      setSelected((chosen) => (chosen !== null && chosen in merged ? chosen : (Object.keys(merged)[0] ?? null)));
      return merged;
    });
  }, [source]); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(() => {
    if (focusName.current === null) return;
    nameInputs.current.get(focusName.current)?.focus();
    focusName.current = null;
  });

  const current = selected !== null ? working[selected] : undefined;
  const keys = Object.keys(working);
  const totalVariables = keys.reduce((sum, k) => sum + working[k]!.variables.length, 0);

  // Runs one step of this opening: controls are disabled meanwhile, and a
  // result arriving after the dialog closed or reopened is dropped.
  const step = async <T,>(run: (stillOpen: () => boolean) => Promise<T>): Promise<T | undefined> => {
    const token = opening.current;
    const stillOpen = () => opening.current === token;
    setBusy(true);
    try {
      return await run(stillOpen);
    } finally {
      if (stillOpen()) setBusy(false);
    }
  };

  const markUnsaved = (k: string) => setUnsaved((all) => (all.has(k) ? all : new Set([...all, k])));
  const editVariables = (change: (variables: AppEnvVarState[]) => AppEnvVarState[]) => {
    if (selected === null || !current) return;
    setWorking((all) => ({ ...all, [selected]: { ...current, variables: change(current.variables) } }));
    markUnsaved(selected);
  };
  const editVariable = (index: number, patch: Partial<AppEnvVarState>) =>
    editVariables((variables) => variables.map((variable, i) => (i === index ? editedVariable(variable, patch) : variable)));
  const addVariable = () => {
    if (!current) return;
    focusName.current = current.variables.length;
    editVariables((variables) => [...variables, newVariable()]);
  };
  const removeVariable = (index: number) => {
    setRevealed(new Set());
    editVariables((variables) => variables.filter((_, i) => i !== index));
  };

  // Writes the given environments one after the other; false on the first failure.
  const save = (toSave: string[]) =>
    step(async (stillOpen) => {
      setError(null);
      for (const k of toSave) {
        const environment = working[k];
        if (!environment) continue;
        setInFlight((all) => new Set([...all, k]));
        try {
          if (scope.kind === "global") await context.updateGlobalEnvironment(environment.name, environment.variables);
          else await context.updateCollectionEnvironment(environment.name, environment.variables);
        } catch (failure) {
          if (stillOpen()) setError(`Unable to save environment. ${failureMessage(failure, RETRY)}`);
          return false;
        } finally {
          if (stillOpen()) setInFlight((all) => new Set([...all].filter((x) => x !== k)));
        }
        if (!stillOpen()) return false;
        setUnsaved((all) => new Set([...all].filter((x) => x !== k)));
      }
      return true;
    }).then((done) => done === true);

  const addEnvironment = () => {
    const name = newName;
    if (name.trim() === "") return;
    if (nameTaken(working, name)) {
      setError("An environment with this name already exists. Choose a different name.");
      return;
    }
    const environment: AppEnvironment = { name, variables: [] };
    void step(async (stillOpen) => {
      setError(null);
      try {
        if (scope.kind === "global") await context.addGlobalEnvironment(environment);
        else await context.updateCollectionEnvironment(name, []);
      } catch (failure) {
        if (stillOpen()) setError(`Unable to add environment. ${failureMessage(failure, RETRY)}`);
        return;
      }
      if (!stillOpen()) return;
      setWorking((all) => ({ ...all, [name]: all[name] ?? environment }));
      setSelected(name);
      setRevealed(new Set());
      setNewName("");
    });
  };

  const deleteEnvironment = async (k: string) => {
    const environment = working[k];
    if (!environment) return;
    const token = opening.current;
    if (!(await confirm.ask(`Are you sure you want to delete the environment “${environment.name}”?`, "Delete", "Cancel"))) return;
    if (token !== opening.current) return;
    await step(async (stillOpen) => {
      setError(null);
      try {
        if (scope.kind === "global") await context.deleteGlobalEnvironment(environment.name);
        else await context.deleteCollectionEnvironment(environment.name);
      } catch (failure) {
        if (stillOpen()) setError(`Unable to delete environment. ${failureMessage(failure, RETRY)}`);
        return;
      }
      if (!stillOpen()) return;
      const remaining = { ...working };
      delete remaining[k];
      setWorking((all) => {
        const next = { ...all };
        delete next[k];
        return next;
      });
      setUnsaved((all) => new Set([...all].filter((x) => x !== k)));
      setBulk((all) => {
        const next = { ...all };
        delete next[k];
        return next;
      });
      if (selected === k) {
        setSelected(Object.keys(remaining)[0] ?? null);
        setRevealed(new Set());
      }
    });
  };

  const choose = async (k: string) => {
    if (k === selected) return;
    if (selected !== null && unsaved.has(selected)) {
      const token = opening.current;
      const saveFirst = await confirm.ask(UNSAVED_SWITCH, "Save", "Don't save");
      if (token !== opening.current) return;
      if (saveFirst && !(await save([selected]))) return;
    }
    setSelected(k);
    setRevealed(new Set());
    setView("table");
  };

  const attemptClose = async () => {
    if (busy) return;
    if (unsaved.size > 0) {
      const token = opening.current;
      const saveFirst = await confirm.ask(UNSAVED_CLOSE, "Save", "Don't save");
      if (token !== opening.current) return;
      if (saveFirst && !(await save([...unsaved]))) return;
    }
    setRevealed(new Set());
    onClose();
  };

  const importFile = async (file: File | undefined) => {
    if (!file || selected === null) return;
    const k = selected;
    let text: string;
    try {
      text = await readText(file);
    } catch (failure) {
      setError(`Unable to read the file. ${failureMessage(failure, RETRY)}`);
      return;
    }
    setBulk((all) => ({ ...all, [k]: text }));
    setView("bulk");
  };

  const addBulk = () => {
    if (selected === null) return;
    const parsed = parseBulkText(bulk[selected] ?? "");
    if (parsed.length > 0) editVariables((variables) => [...variables, ...parsed]);
    setBulk((all) => ({ ...all, [selected]: "" }));
    setView("table");
  };

  const copyReference = (name: string) => {
    void navigator.clipboard?.writeText(`\${${name}}`).catch(() => {});
  };

  return (
    <Modal open={open} title={title} description={DESCRIPTION} onClose={() => void attemptClose()} wide>
      <fieldset disabled={busy} className="flex min-h-[24rem] gap-4" data-testid="environments-dialog">
        {error && (
          <div className="absolute left-4 right-4 top-2">
            <ErrorText testId="environments-error">{error}</ErrorText>
          </div>
        )}
        <section className="flex w-56 flex-col gap-2 border-r pr-3" aria-label="Environments">
          <h3 className="font-semibold" title="Environments allow you to define different sets of variables for different contexts (dev, staging, prod, etc.)">
            Environments
          </h3>
          <div className="flex gap-1">
            <input
              aria-label="New Environment Name"
              placeholder="New Environment Name"
              className={INPUT}
              value={newName}
              onChange={(e) => setNewName(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === "Enter") {
                  e.preventDefault();
                  addEnvironment();
                }
              }}
            />
            <button type="button" className={BUTTON} onClick={addEnvironment} aria-label="Add environment" title="Add environment">
              +
            </button>
          </div>
          {keys.length === 0 ? (
            <div className="text-xs opacity-70">
              <p>No environments defined yet</p>
              <p>Create one to get started</p>
            </div>
          ) : (
            <ul className="flex flex-col gap-1">
              {keys.map((k) => {
                const environment = working[k]!;
                return (
                  <li key={k} className={`flex items-center gap-1 rounded px-1 ${k === selected ? "bg-neutral-200 dark:bg-neutral-700" : ""}`}>
                    <button type="button" className="min-w-0 flex-1 text-left" aria-current={k === selected || undefined} onClick={() => void choose(k)}>
                      <span className="block truncate">{environment.name}</span>
                      <span className="block text-xs opacity-70">
                        {environment.unreadable !== undefined
                          ? "Cannot be read"
                          : `${enabledCount(environment)} of ${environment.variables.length} ${environment.variables.length === 1 ? "variable" : "variables"} enabled`}
                      </span>
                    </button>
                    <button type="button" aria-label={`Delete ${environment.name} environment`} title={`Delete ${environment.name} environment`} onClick={() => void deleteEnvironment(k)}>
                      ✕
                    </button>
                  </li>
                );
              })}
            </ul>
          )}
        </section>
        <section className="flex min-w-0 flex-1 flex-col gap-2">
          {!current ? (
            <div className="m-auto text-center">
              <p className="mb-2 opacity-70">Select an environment from the list or create a new one</p>
              <button type="button" className={PRIMARY} onClick={() => setNewName("New Environment")}>
                Create Environment
              </button>
            </div>
          ) : (
            <>
              <div className="flex items-center justify-between">
                <div>
                  <h3 className="font-semibold">{current.name} Variables</h3>
                  <p className="text-xs opacity-70">
                    {enabledCount(current)} enabled · Variables can be used in your operations using the ${"{variable_name}"} syntax
                  </p>
                </div>
                <div className="flex gap-1" role="tablist">
                  <button type="button" role="tab" aria-selected={view === "table"} className={BUTTON} onClick={() => setView("table")}>
                    Table
                  </button>
                  <button type="button" role="tab" aria-selected={view === "bulk"} className={BUTTON} onClick={() => setView("bulk")}>
                    Bulk Edit
                  </button>
                  <button type="button" className={BUTTON} onClick={() => fileInput.current?.click()}>
                    Import from .env file
                  </button>
                  <input
                    ref={fileInput}
                    type="file"
                    accept=".env,text/plain"
                    hidden
                    data-testid="env-file-input"
                    onChange={(e) => {
                      const file = e.target.files?.[0];
                      e.target.value = "";
                      void importFile(file);
                    }}
                  />
                </div>
              </div>
              {view === "bulk" ? (
                <div className="flex flex-col gap-2">
                  <p className="text-xs">Enter variables one per line in NAME=VALUE or NAME: VALUE format.</p>
                  <textarea
                    aria-label="Bulk variables"
                    className={`${INPUT} h-48 font-mono`}
                    placeholder={"API_URL=https://api.example.com\nREGION: eu-west-1\nTABLE_NAME=orders"}
                    value={bulk[selected!] ?? ""}
                    onChange={(e) => setBulk((all) => ({ ...all, [selected!]: e.target.value }))}
                  />
                  <div>
                    <button type="button" className={PRIMARY} onClick={addBulk}>
                      Add Variables
                    </button>
                  </div>
                </div>
              ) : current.unreadable !== undefined ? (
                <p className="m-auto text-center text-red-700 dark:text-red-400" data-testid="unreadable-environment">
                  This environment&apos;s file cannot be read: {current.unreadable}
                </p>
              ) : current.variables.length === 0 ? (
                <div className="m-auto text-center">
                  <p className="mb-2 opacity-70">No variables defined in this environment</p>
                  <div className="flex justify-center gap-2">
                    <button type="button" className={PRIMARY} onClick={addVariable}>
                      Add Variable
                    </button>
                    <button type="button" className={BUTTON} onClick={() => setView("bulk")}>
                      Bulk Add
                    </button>
                  </div>
                </div>
              ) : (
                <>
                  <table className="w-full text-left text-sm">
                    <thead>
                      <tr>
                        <th>Enabled</th>
                        <th>Name</th>
                        <th>Value</th>
                        <th>Actions</th>
                      </tr>
                    </thead>
                    <tbody>
                      {current.variables.map((variable, index) => {
                        const shown = revealed.has(index);
                        const last = index === current.variables.length - 1;
                        return (
                          <tr key={index} data-testid="variable-row">
                            <td>
                              <input type="checkbox" aria-label="Enabled" checked={variable.enabled} onChange={(e) => editVariable(index, { enabled: e.target.checked })} />
                            </td>
                            <td>
                              <input
                                ref={(element) => {
                                  if (element) nameInputs.current.set(index, element);
                                  else nameInputs.current.delete(index);
                                }}
                                aria-label="Variable name"
                                placeholder="Variable name"
                                className={INPUT}
                                value={variable.name}
                                onChange={(e) => editVariable(index, { name: e.target.value })}
                              />
                            </td>
                            <td className="flex items-center gap-1">
                              <input
                                aria-label="Variable value"
                                placeholder="Variable value"
                                className={INPUT}
                                type={variable.isSecret && !shown ? "password" : "text"}
                                autoComplete="off"
                                spellCheck={false}
                                value={variable.value}
                                onChange={(e) => editVariable(index, { value: e.target.value })}
                                onKeyDown={(e) => {
                                  if (e.key === "Enter" && last) {
                                    e.preventDefault();
                                    addVariable();
                                  }
                                }}
                              />
                              {variable.isSecret && variable.unreadable !== undefined && (
                                <span className="text-xs text-red-700 dark:text-red-400" data-testid="unreadable-secret">
                                  The stored value cannot be read: {variable.unreadable}. Saving keeps it unless you type a new one.
                                </span>
                              )}
                              {variable.isSecret && (
                                <button
                                  type="button"
                                  className="px-1 text-xs underline" aria-label={shown ? "Hide value" : "Show value"}
                                  title={shown ? "Hide value" : "Show value"}
                                  onClick={() =>
                                    setRevealed((all) => {
                                      const next = new Set(all);
                                      if (!next.delete(index)) next.add(index);
                                      return next;
                                    })
                                  }
                                >
                                  {shown ? "Hide" : "Show"}
                                </button>
                              )}
                            </td>
                            <td className="whitespace-nowrap">
                              <button
                                type="button"
                                className="px-1 text-xs underline" aria-label={variable.isSecret ? "Not a secret" : "Mark as secret"}
                                title={variable.isSecret ? "Not a secret" : "Mark as secret"}
                                onClick={() => editVariable(index, { isSecret: !variable.isSecret })}
                              >
                                {variable.isSecret ? "Secret" : "Plain"}
                              </button>
                              {variable.name !== "" && (
                                <button
                                  type="button"
                                  className="px-1 text-xs underline" aria-label={`Copy reference: \${${variable.name}}`}
                                  title={`Copy reference: \${${variable.name}}`}
                                  onClick={() => copyReference(variable.name)}
                                >
                                  Copy
                                </button>
                              )}
                              <button type="button" className="px-1" aria-label="Remove variable" title="Remove variable" onClick={() => removeVariable(index)}>
                                ✕
                              </button>
                            </td>
                          </tr>
                        );
                      })}
                    </tbody>
                  </table>
                  <div>
                    <button type="button" className={BUTTON} onClick={addVariable}>
                      Add Variable
                    </button>
                  </div>
                </>
              )}
            </>
          )}
        </section>
      </fieldset>
      <footer className="mt-3 flex items-center justify-between border-t pt-2">
        <div className="flex flex-col">
          <span className="text-xs opacity-70" data-testid="environments-summary">
            {keys.length} {keys.length === 1 ? "environment" : "environments"}, {totalVariables} {totalVariables === 1 ? "variable" : "variables"} total
          </span>
          {storageNote !== null && (
            <span className="text-xs opacity-70" data-testid="secret-storage-note">
              {storageNote}
            </span>
          )}
        </div>
        <div className="flex gap-2">
          {selected !== null && unsaved.has(selected) && (
            <button type="button" className={PRIMARY} disabled={busy} onClick={() => void save([selected])}>
              Save Changes
            </button>
          )}
          <button type="button" className={BUTTON} disabled={busy} onClick={() => void attemptClose()}>
            Close
          </button>
        </div>
      </footer>
      {confirm.element}
    </Modal>
  );
}

function readText(file: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(typeof reader.result === "string" ? reader.result : "");
    reader.onerror = () => reject(reader.error ?? new Error("The file could not be read."));
    reader.readAsText(file);
  });
}
