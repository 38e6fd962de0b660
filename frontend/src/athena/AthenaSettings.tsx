import { Popover } from "radix-ui";
import { useState } from "react";
import type { WorkgroupRecord } from "./workgroups";

interface Props {
  workgroup: string | null;
  outputLocation: string | null;
  offered: WorkgroupRecord[];
  automatic: string | null;
  // Stored at once; texts are trimmed and an empty one stored as null by the tab.
  onChange: (workgroup: string | null, outputLocation: string | null) => void;
}

const CUSTOM = "\u0000custom";
const inputClass = "w-full rounded border bg-transparent px-2 py-1 text-sm";

// "Configure Athena query": the workgroup and the result output location.
export function AthenaSettings(props: Props) {
  return (
    <Popover.Root>
      <Popover.Trigger asChild>
        <button type="button" className="rounded border px-2 py-1 text-sm" aria-label="Configure Athena query">
          ⚙
        </button>
      </Popover.Trigger>
      <Popover.Portal>
        <Popover.Content
          align="end"
          sideOffset={4}
          aria-label="Athena query settings"
          className="z-50 w-80 rounded border bg-white p-3 text-sm shadow-lg dark:bg-neutral-900"
        >
          <AthenaSettingsForm {...props} />
        </Popover.Content>
      </Popover.Portal>
    </Popover.Root>
  );
}

export function AthenaSettingsForm({ workgroup, outputLocation, offered, automatic, onChange }: Props) {
  const listed = workgroup === null || offered.some((w) => w.name === workgroup);
  // Typing by hand: asked for, or forced when nothing is offered or the
  // tab's workgroup is not among the discovered ones.
  const [typing, setTyping] = useState(false);
  const showInput = typing || offered.length === 0 || !listed;
  const [custom, setCustom] = useState(outputLocation !== null);
  const shownWorkgroup = workgroup ?? automatic ?? "";
  return (
    <div className="flex flex-col gap-3">
      <h3 className="font-medium">Athena query settings</h3>
      <label className="flex flex-col gap-1">
        <span>Workgroup</span>
        {showInput ? (
          <input
            className={inputClass}
            placeholder="Workgroup default"
            aria-label="Workgroup"
            value={workgroup ?? ""}
            onChange={(event) => {
              setTyping(true);
              onChange(event.target.value, outputLocation);
            }}
          />
        ) : (
          <select
            className={inputClass}
            aria-label="Workgroup"
            value={shownWorkgroup}
            onChange={(event) => {
              if (event.target.value === CUSTOM) setTyping(true);
              else onChange(event.target.value, outputLocation);
            }}
          >
            {shownWorkgroup === "" && <option value="">Workgroup default</option>}
            {offered.map((w) => (
              <option key={w.id} value={w.name}>
                {w.name}
              </option>
            ))}
            <option value={CUSTOM}>Use custom name...</option>
          </select>
        )}
      </label>
      {showInput && offered.length > 0 && (
        <button
          type="button"
          className="self-start text-xs underline"
          onClick={() => {
            setTyping(false);
            const chosen = workgroup !== null && offered.some((w) => w.name === workgroup) ? workgroup : automatic;
            onChange(chosen, outputLocation);
          }}
        >
          Use discovered workgroups
        </button>
      )}
      <fieldset className="flex flex-col gap-1">
        <legend>Output</legend>
        <label className="flex items-center gap-2">
          <input
            type="radio"
            name="athena-output"
            checked={!custom}
            onChange={() => {
              setCustom(false);
              onChange(workgroup, null);
            }}
          />
          Workgroup default
        </label>
        <label className="flex items-center gap-2">
          <input type="radio" name="athena-output" checked={custom} onChange={() => setCustom(true)} />
          Custom S3 output
        </label>
        {custom && (
          <input
            className={inputClass}
            aria-label="S3 output location"
            placeholder="s3://bucket/prefix/"
            value={outputLocation ?? ""}
            onChange={(event) => onChange(workgroup, event.target.value)}
          />
        )}
      </fieldset>
    </div>
  );
}
