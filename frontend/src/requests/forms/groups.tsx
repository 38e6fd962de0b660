import { useRef, type ReactNode } from "react";

import { ExpressionInput } from "../values/ExpressionInput";
import { PlaceholderAliasesEditor } from "../values/PlaceholderAliasesEditor";
import { useInputError } from "../values/inputErrors";
import { isMapValue, type ValueMap, type WexlValue } from "../values/types";
import { ListEntries, ValueEditor } from "../values/ValueEditor";
import { OperationField } from "./OperationField";
import { setField } from "./fieldRules";
import type { FormContext, FormNode } from "./nodes";

// Renders a list of form nodes over one field map.
export function FormNodes({ nodes, ...context }: FormContext & { nodes: readonly FormNode[] }) {
  return (
    <>
      {nodes.map((node, index) =>
        node.when && !node.when(context.fields) ? null : <Node key={index} node={node} {...context} />,
      )}
    </>
  );
}

function Node({ node, ...context }: FormContext & { node: FormNode }) {
  switch (node.t) {
    case "field":
      return <OperationField {...node.spec} {...context} />;
    case "section":
      return (
        <section className="wexl-section" aria-label={node.title}>
          <h4>{node.title}</h4>
          <FormNodes nodes={node.children} {...context} />
        </section>
      );
    case "note": {
      const text = node.text(context.fields);
      if (text === undefined) return null;
      return node.alert ? <p role="alert">{text}</p> : <p className="wexl-note">{text}</p>;
    }
    case "aliases":
      return <PlaceholderAliasesEditor {...context} showValues={node.values} />;
    case "map":
      return <MapGroup node={node} {...context} />;
    case "list":
      return <ListGroup node={node} {...context} />;
    case "custom":
      return <>{node.render(context)}</>;
  }
}

interface GroupHeaderProps {
  label: string;
  required: boolean;
  value: WexlValue | undefined;
  emptyLiteral: WexlValue;
  write(value: WexlValue | undefined): void;
}

function GroupHeader({ label, required, value, emptyLiteral, write }: GroupHeaderProps) {
  const remembered = useRef<WexlValue | undefined>(undefined);
  const expression = value?.type === "string";
  return (
    <header className="wexl-group-header">
      <h4>
        {label}
        {required ? <span aria-hidden="true">*</span> : null}
      </h4>
      {expression ? (
        <button type="button" onClick={() => write(remembered.current ?? emptyLiteral)}>
          Use fields
        </button>
      ) : (
        <button
          type="button"
          onClick={() => {
            remembered.current = value;
            write({ type: "string", value: "${}" });
          }}
        >
          Use expression
        </button>
      )}
      {!required && value !== undefined ? (
        <button type="button" aria-label={`Reset ${label}`} onClick={() => write(undefined)}>
          Reset
        </button>
      ) : null}
    </header>
  );
}

function Retained({ message, label, value, path, write, replaceLabel, replacement }: {
  message: string;
  label: string;
  value: WexlValue;
  path: string;
  write(value: WexlValue): void;
  replaceLabel: string;
  replacement: WexlValue;
}) {
  useInputError(message, false, path);
  return (
    <div className="wexl-retained">
      <p role="alert">{message}</p>
      <ValueEditor value={value} label={`${label} retained value`} path={path} onChange={write} />
      <button type="button" onClick={() => write(replacement)}>
        {replaceLabel}
      </button>
    </div>
  );
}

// An optional map-valued field edited through its own sub-form, or as one
// whole-value expression.
export function MapGroup({ node, fields, path, onFields }: FormContext & { node: Extract<FormNode, { t: "map" }> }) {
  const value = fields[node.name];
  const groupPath = `${path}.${node.name}`;
  const required = typeof node.required === "function" ? node.required(fields) : (node.required ?? false);
  const write = (next: WexlValue | undefined) => onFields(setField(fields, node.name, next));
  return (
    <section className="wexl-map-group" aria-label={node.label} data-field-path={groupPath}>
      <GroupHeader label={node.label} required={required} value={value} emptyLiteral={{ type: "map", value: {} }} write={write} />
      <MapGroupBody label={node.label} value={value} path={groupPath} write={write} nodes={node.children} />
    </section>
  );
}

export function MapGroupBody({ label, value, path, write, nodes }: {
  label: string;
  value: WexlValue | undefined;
  path: string;
  write(value: WexlValue | undefined): void;
  nodes: readonly FormNode[];
}) {
  if (value?.type === "string") {
    return (
      <ExpressionInput label={`${label} expression`} path={path} placeholder="${variable}" value={value.value} onChange={(text) => write({ type: "string", value: text })} />
    );
  }
  if (value !== undefined && !isMapValue(value)) {
    return (
      <Retained
        message="Expected a map or a whole-value expression. The existing value is retained below."
        label={label}
        value={value}
        path={path}
        write={write}
        replaceLabel="Replace with map"
        replacement={{ type: "map", value: {} }}
      />
    );
  }
  const type = value?.type ?? "map";
  const entries = value?.value ?? {};
  const plain: ValueMap = {};
  const computed: ValueMap = {};
  for (const [key, v] of Object.entries(entries)) (key.includes("$") ? computed : plain)[key] = v;
  const put = (next: ValueMap) => write({ type, value: next });
  return (
    <div className="wexl-map-group-body">
      <FormNodes nodes={nodes} fields={entries} path={path} onFields={put} />
      <ComputedFields label={label} computed={computed} path={path} onComputed={(next) => put({ ...plain, ...next })} />
    </div>
  );
}

function ComputedFields({ label, computed, path, onComputed }: { label: string; computed: ValueMap; path: string; onComputed(map: ValueMap): void }) {
  const keys = Object.keys(computed);
  if (keys.length === 0) {
    return (
      <button type="button" onClick={() => onComputed({ "${}": { type: "string", value: "" } })}>
        Add computed field
      </button>
    );
  }
  return (
    <div className="wexl-computed">
      <h5>Computed fields</h5>
      <p className="wexl-note">Field names may contain references. The resolved names must be supported by this operation.</p>
      <ValueEditor
        value={{ type: "map", value: computed }}
        label={`${label} computed fields`}
        path={path}
        typeChangeable={false}
        onChange={(next) => onComputed(isMapValue(next) ? next.value : {})}
      />
    </div>
  );
}

// A list-valued field: one collapsible entry per element, or one
// whole-value expression.
export function ListGroup({ node, fields, path, onFields }: FormContext & { node: Extract<FormNode, { t: "list" }> }) {
  const value = fields[node.name];
  const groupPath = `${path}.${node.name}`;
  const write = (next: WexlValue | undefined) => onFields(setField(fields, node.name, next));
  let body: ReactNode;
  if (value?.type === "string") {
    body = <ExpressionInput label={`${node.label} expression`} path={groupPath} placeholder="${variable}" value={value.value} onChange={(text) => write({ type: "string", value: text })} />;
  } else if (value !== undefined && value.type !== "list") {
    body = (
      <Retained
        message="Expected a list or a whole-value expression. The existing value is retained below."
        label={node.label}
        value={value}
        path={groupPath}
        write={write}
        replaceLabel="Replace with list"
        replacement={{ type: "list", value: [] }}
      />
    );
  } else {
    const items = value?.value ?? [];
    body = (
      <ListEntries
        items={items}
        label={node.element}
        path={groupPath}
        onItems={(next) => write({ type: "list", value: next })}
        template={node.template}
        addLabel={node.label}
        {...(node.firstExpanded !== undefined ? { firstExpanded: node.firstExpanded } : {})}
        renderItem={(item, index, entryLabel, onItem) =>
          node.children ? (
            <MapGroupBody label={entryLabel} value={item} path={`${groupPath}[${index}]`} write={(v) => onItem(v ?? { type: "map", value: {} })} nodes={node.children} />
          ) : (
            <ValueEditor
              value={item}
              label={entryLabel}
              path={`${groupPath}[${index}]`}
              onChange={onItem}
              typeChangeable={node.elementKind === "value"}
            />
          )
        }
      />
    );
  }
  return (
    <section className="wexl-list-group" aria-label={node.label} data-field-path={groupPath}>
      <GroupHeader label={node.label} required={node.required ?? false} value={value} emptyLiteral={{ type: "list", value: [] }} write={write} />
      {body}
    </section>
  );
}
