import { memo, useCallback, useState, type ReactNode } from "react";

import { BUTTON, Modal, PRIMARY } from "../../lib/ui/forms";
import { concernFields, concernOfPath, incompatibleFields, kindLayout, kindNamespace, kindsByNamespace, type Concern } from "../forms/catalog";
import { OperationField } from "../forms/OperationField";
import { OperationForm } from "../forms/OperationForm";
import { ExpressionInput } from "../values/ExpressionInput";
import { ClusterArnInput, DatabaseRoleInput, ProfileInput, TableArnInput } from "../values/TargetInputs";
import { useInputError } from "../values/inputErrors";
import { str, type ValueMap, type WexlValue } from "../values/types";
import {
  createTableArnAccepted,
  dependsOnList,
  diagnosticLine,
  operationFieldsPath,
  operationName,
  operationWithUnrecognized,
  stringValue,
  withDependsOn,
  type EditorDiagnostic,
  type UnrecognizedEntry,
  type WexlOperation,
  type ResolvedConnection,
} from "./model";
import { ResolvedProfileStatus } from "./ResolvedProfileStatus";

// Under the operation's own panel its name goes without saying.
function withoutOperation({ operation: _operation, ...rest }: EditorDiagnostic): EditorDiagnostic {
  return rest;
}
import { UnrecognizedFields } from "./RequestSettings";

function setOrDrop(fields: ValueMap, name: string, text: string): ValueMap {
  const next = { ...fields };
  if (text === "") delete next[name];
  else next[name] = str(text);
  return next;
}

// A header field: an expression-capable text input while the value is text
// (or unset), else the generic field editor so nothing is lost.
function HeaderText({
  fields,
  path,
  name,
  label,
  placeholder,
  help,
  title,
  onFields,
  write,
}: {
  fields: ValueMap;
  path: string;
  name: string;
  label: string;
  placeholder?: string;
  help?: string;
  title?: string;
  onFields: (fields: ValueMap) => void;
  write?: (text: string) => ValueMap;
}) {
  const value = fields[name];
  if (value !== undefined && value.type !== "string") {
    return <OperationField fields={fields} path={path} onFields={onFields} name={name} label={label} kind="value" />;
  }
  return (
    <label className="block text-xs" data-field-path={`${path}.${name}`}>
      {label}
      <ExpressionInput
        label={label}
        path={`${path}.${name}`}
        value={stringValue(value)}
        placeholder={placeholder}
        title={title}
        onChange={(text) => onFields(write ? write(text) : setOrDrop(fields, name, text))}
      />
      {help && <span className="block opacity-60">{help}</span>}
    </label>
  );
}

// A header field edited with one of the target inputs (suggestions from the
// application state) while its value is text or unset.
function HeaderTarget({
  fields,
  path,
  name,
  label,
  help,
  onFields,
  children,
}: {
  fields: ValueMap;
  path: string;
  name: string;
  label: string;
  help?: string;
  onFields: (fields: ValueMap) => void;
  children: ReactNode;
}) {
  const value = fields[name];
  if (value !== undefined && value.type !== "string") {
    return <OperationField fields={fields} path={path} onFields={onFields} name={name} label={label} kind="value" />;
  }
  return (
    <label className="block text-xs" data-field-path={`${path}.${name}`}>
      {label}
      {children}
      {help && <span className="block opacity-60">{help}</span>}
    </label>
  );
}

const setOrDropOptional = (fields: ValueMap, name: string, text: string | undefined): ValueMap => setOrDrop(fields, name, text ?? "");

function CreateTableArnError({ text, path }: { text: string; path: string }) {
  const refused = text !== "" && !createTableArnAccepted(text);
  useInputError(refused ? "Enter the full ARN the table will have" : undefined, false, path);
  return refused ? <p role="alert" className="text-xs text-red-700">Enter the full ARN the table will have</p> : null;
}

export interface OperationPanelProps {
  index: number;
  id: string;
  operation: WexlOperation;
  names: readonly string[];
  defaults: ValueMap;
  destructive: boolean;
  // What the current preview resolved of this operation's connection.
  resolved?: ResolvedConnection | undefined;
  tabId?: string;
  diagnostics: readonly EditorDiagnostic[];
  diagnosticPaths: readonly (string | null)[];
  concern: Concern | undefined;
  // Distinct field paths with an issue under this operation (diagnostics,
  // input errors, placeholders without an alias).
  issuePaths: readonly string[];
  // Keys kept from the file that this operation's kind does not know.
  unrecognized: readonly UnrecognizedEntry[];
  onConcern: (id: string, concern: Concern) => void;
  onChange: (index: number, operation: WexlOperation) => void;
}

// Kept from drawing again while nothing it shows changed: a document of
// hundreds of operations keeps typing in one of them fast.
export const OperationPanel = memo(function OperationPanel({
  index,
  id,
  operation,
  names,
  defaults,
  destructive,
  resolved,
  tabId,
  diagnostics,
  diagnosticPaths,
  concern,
  issuePaths,
  unrecognized,
  onConcern,
  onChange: change,
}: OperationPanelProps) {
  const onChange = (next: WexlOperation) => change(index, next);
  const otherNames = names.filter((_, i) => i !== index);
  const path = operationFieldsPath(index);
  const { kind, fields } = operation;
  const layout = kindLayout(kind);
  const namespace = kindNamespace(kind);
  const onFields = useCallback((next: ValueMap) => change(index, { ...operation, fields: next }), [change, index, operation]);
  const [pendingKind, setPendingKind] = useState<{ kind: string; drop: string[] } | null>(null);

  const changeKind = (to: string) => {
    if (to === kind) return;
    const drop = incompatibleFields(fields, kind, to);
    if (drop.length === 0) onChange({ ...operation, kind: to });
    else setPendingKind({ kind: to, drop });
  };

  const concerns = layout ? concernFields(layout) : null;
  const sections = concerns
    ? (["action", "output", "execution"] as const).filter((c) => concerns[c].length > 0)
    : [];
  const chosen = concern && concern !== "header" && sections.includes(concern as never) ? concern : sections[0];
  const sectionLabel = (c: Concern) => (c === "action" ? layout?.actionLabel ?? "Action" : c === "output" ? "Output" : "Execution");
  const countIn = (c: Concern) => issuePaths.filter((p) => concernOfPath(kind, p) === c).length;
  const headerMessages = diagnostics.filter((_, i) => {
    const p = diagnosticPaths[i];
    return p !== null && p !== undefined && (p === path || p.startsWith(`${path}.`) || p.startsWith(`${path}[`)) && concernOfPath(kind, p) === "header";
  });

  const usesTableArn = !!layout?.header.includes("tableArn");
  const arnText = stringValue(fields.tableArn);
  const defaultsRegion = stringValue(defaults.region);
  const needsRegion = !(namespace === "dynamodb" && usesTableArn) && namespace !== "dsql";
  const depends = dependsOnList(fields);
  const addable = otherNames.filter((n) => !depends.includes(n));
  const defaultProfile = stringValue(defaults.profileName) || "default";

  return (
    <section aria-label={`Operation ${operationName(operation)}`} className="space-y-3 p-3 text-sm">
      <header className="space-y-2" data-field-path={`${path}.name`}>
        <div className="flex flex-wrap items-center gap-2">
          <h2 className="font-semibold">{operationName(operation)}</h2>
          {destructive && <span className="rounded border border-red-400 px-1 text-xs text-red-700">Destructive</span>}
          {stringValue(fields.endpointUrl) !== "" && (
            <span className="rounded border px-1 text-xs" title="Authored in the request file">{`endpoint · ${stringValue(fields.endpointUrl)}`}</span>
          )}
        </div>
        <label className="block text-xs">
          Operation type
          <select aria-label="Operation type" value={kind} onChange={(e) => changeKind(e.target.value)}>
            {!layout && <option value={kind}>{kind}</option>}
            {kindsByNamespace().map((group) => (
              <optgroup key={group.namespace} label={group.label}>
                {group.kinds.map((k) => (
                  <option key={k.kind} value={k.kind}>
                    {k.label}
                  </option>
                ))}
              </optgroup>
            ))}
          </select>
        </label>
        <fieldset aria-label="Operation target" className="space-y-1">
          {namespace === "dynamodb" && usesTableArn && (
            <>
              <HeaderTarget fields={fields} path={path} name="tableArn" label="Table ARN" onFields={onFields}>
                <TableArnInput
                  path={`${path}.tableArn`}
                  placeholder={kind === "dynamodb.createTable" ? "ARN the table will have" : "arn:aws:dynamodb:region:account:table/name"}
                  value={arnText}
                  onChange={(text) => {
                    // The region comes from the ARN.
                    const next: ValueMap = { ...fields, tableArn: str(text) };
                    delete next.region;
                    onFields(next);
                  }}
                />
              </HeaderTarget>
              {kind === "dynamodb.createTable" && <CreateTableArnError text={arnText} path={`${path}.tableArn`} />}
            </>
          )}
          {namespace === "athena" && (
            <>
              <HeaderText fields={fields} path={path} name="catalog" label="Catalog" placeholder="AwsDataCatalog" onFields={onFields} />
              {["athena.query", "athena.listTables", "athena.describeTable"].includes(kind) && (
                <HeaderText fields={fields} path={path} name="database" label="Database" onFields={onFields} />
              )}
              {kind === "athena.describeTable" && <HeaderText fields={fields} path={path} name="tableName" label="Table" onFields={onFields} />}
            </>
          )}
          {namespace === "dsql" && (
            <>
              <HeaderTarget fields={fields} path={path} name="clusterArn" label="Cluster ARN" onFields={onFields}>
                <ClusterArnInput
                  path={`${path}.clusterArn`}
                  {...(stringValue(defaults.clusterArn) ? { placeholder: stringValue(defaults.clusterArn) } : {})}
                  resolvedProfile={stringValue(fields.profileName) || defaultProfile}
                  value={fields.clusterArn ? stringValue(fields.clusterArn) : undefined}
                  onChange={(text) => onFields(setOrDropOptional(fields, "clusterArn", text))}
                />
              </HeaderTarget>
              {(kind === "dsql.listTables" || kind === "dsql.describeTable") && (
                <HeaderText fields={fields} path={path} name="schema" label="Schema" placeholder={kind === "dsql.describeTable" ? "public" : undefined} onFields={onFields} />
              )}
              {kind === "dsql.describeTable" && <HeaderText fields={fields} path={path} name="tableName" label="Table" onFields={onFields} />}
            </>
          )}
          {needsRegion && namespace !== "athena" && (
            <HeaderText fields={fields} path={path} name="region" label="Region" placeholder={defaultsRegion} onFields={onFields} />
          )}
        </fieldset>
        <fieldset aria-label="Operation context" className="space-y-1">
          <HeaderTarget fields={fields} path={path} name="profileName" label="AWS profile" help={`Inherited: ${defaultProfile}`} onFields={onFields}>
            <ProfileInput
              path={`${path}.profileName`}
              placeholder={defaultProfile}
              {...(resolved?.profileName ? { status: <ResolvedProfileStatus profile={resolved.profileName} tabId={tabId} /> } : {})}
              value={fields.profileName ? stringValue(fields.profileName) : undefined}
              onChange={(text) => onFields(setOrDropOptional(fields, "profileName", text))}
            />
          </HeaderTarget>
          {namespace === "dsql" && (
            <HeaderTarget
              fields={fields}
              path={path}
              name="databaseRole"
              label="Database role"
              {...(stringValue(defaults.databaseRole) ? { help: `Inherited: ${stringValue(defaults.databaseRole)}` } : {})}
              onFields={onFields}
            >
              <DatabaseRoleInput
                path={`${path}.databaseRole`}
                {...(stringValue(fields.clusterArn) || stringValue(defaults.clusterArn) ? { clusterArn: stringValue(fields.clusterArn) || stringValue(defaults.clusterArn) } : {})}
                {...(stringValue(defaults.databaseRole) ? { inheritedRole: stringValue(defaults.databaseRole) } : {})}
                {...(resolved?.databaseRole ? { resolvedRole: resolved.databaseRole } : {})}
                value={fields.databaseRole ? stringValue(fields.databaseRole) : undefined}
                onChange={(text) => onFields(setOrDropOptional(fields, "databaseRole", text))}
              />
            </HeaderTarget>
          )}
          {namespace === "athena" && (
            <>
              <HeaderText fields={fields} path={path} name="region" label="Region" placeholder={defaultsRegion} onFields={onFields} />
              <HeaderText fields={fields} path={path} name="workgroup" label="Workgroup" placeholder={stringValue(defaults.workgroup) || "default"} onFields={onFields} />
            </>
          )}
        </fieldset>
        <div role="group" aria-label="Dependencies" className="flex flex-wrap items-center gap-1 text-xs" data-field-path={`${path}.dependsOn`}>
          <span>Dependencies</span>
          {depends.map((name, i) => (
            <span key={name} className="rounded border px-1">
              {name}
              {depends.length > 1 && i > 0 && (
                <button type="button" aria-label={`Move dependency ${name} left`} onClick={() => onFields(withDependsOn(fields, swap(depends, i, i - 1)))}>
                  ‹
                </button>
              )}
              {depends.length > 1 && i < depends.length - 1 && (
                <button type="button" aria-label={`Move dependency ${name} right`} onClick={() => onFields(withDependsOn(fields, swap(depends, i, i + 1)))}>
                  ›
                </button>
              )}
              <button type="button" aria-label={`Remove dependency ${name}`} onClick={() => onFields(withDependsOn(fields, depends.filter((n) => n !== name)))}>
                ×
              </button>
            </span>
          ))}
          {addable.length > 0 && (
            <select aria-label="Add dependency" value="" onChange={(e) => e.target.value && onFields(withDependsOn(fields, [...depends, e.target.value]))}>
              <option value="">Add dependency</option>
              {addable.map((name) => (
                <option key={name} value={name}>
                  {name}
                </option>
              ))}
            </select>
          )}
        </div>
        {needsRegion && !stringValue(fields.region) && !defaultsRegion && <p className="text-xs text-amber-700">Set a region here or in Request settings.</p>}
        {headerMessages.length > 0 && (
          <section aria-label="Operation errors" className="text-xs text-red-700">
            <h4 className="font-medium">Operation errors</h4>
            {headerMessages.map((d, i) => (
              <p key={i} role="alert">
                {diagnosticLine(withoutOperation(d))}
              </p>
            ))}
          </section>
        )}
      </header>
      {layout && sections.length > 1 && (
        <div role="tablist" aria-label="Operation concerns" className="flex gap-2 border-b text-xs">
          {sections.map((c) => (
            <button key={c} type="button" role="tab" aria-selected={chosen === c} onClick={() => onConcern(id, c)}>
              {sectionLabel(c)}
              {countIn(c) > 0 ? ` (${countIn(c)})` : ""}
            </button>
          ))}
        </div>
      )}
      {layout && sections.length === 1 && <h3 className="font-medium">{sectionLabel(sections[0]!)}</h3>}
      {!layout && <OperationForm kind={kind} fields={fields} path={path} concern="action" onFields={onFields} />}
      {layout &&
        sections.map((c) => (
          <div key={c} role={sections.length > 1 ? "tabpanel" : undefined} hidden={c !== chosen}>
            <OperationForm kind={kind} fields={fields} path={path} concern={c} onFields={onFields} />
          </div>
        ))}
      <UnrecognizedFields
        entries={unrecognized}
        onRemove={(entry) => onChange(operationWithUnrecognized(operation, entry, undefined))}
        onChange={(entry, value) => onChange(operationWithUnrecognized(operation, entry, value))}
      />
      {pendingKind && (
        <Modal open title="Change operation type?" onClose={() => setPendingKind(null)}>
          <p>Changing type removes these incompatible fields:</p>
          <ul className="list-disc pl-5" aria-label="Incompatible fields">
            {pendingKind.drop.map((name) => (
              <li key={name}>{name}</li>
            ))}
          </ul>
          <div className="mt-2 flex justify-end gap-2">
            <button type="button" className={BUTTON} onClick={() => setPendingKind(null)}>
              Keep current type
            </button>
            <button
              type="button"
              className={PRIMARY}
              onClick={() => {
                const next = { ...fields };
                for (const name of pendingKind.drop) delete next[name];
                onChange({ ...operation, kind: pendingKind.kind, fields: next });
                setPendingKind(null);
              }}
            >
              Change type and remove these fields
            </button>
          </div>
        </Modal>
      )}
    </section>
  );
});

function swap<T>(items: readonly T[], a: number, b: number): T[] {
  const out = [...items];
  [out[a], out[b]] = [out[b]!, out[a]!];
  return out;
}

