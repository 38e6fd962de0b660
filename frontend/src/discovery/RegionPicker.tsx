// The onboarding's region picker: chips of the chosen regions, a search, an
// "All / Selected" switch and the catalogue grouped by area.

import { useState } from "react";

import { awsRegions, groupRegions, inCatalogueOrder, pickerCountLine, pickerRegions, regionShortName, toggleRegion } from "./regions";

// The whole catalogue's groups, for each group's "k of n selected".
const WHOLE_GROUPS = groupRegions(awsRegions);

export interface RegionPickerProps {
  value: string[];
  onChange: (value: string[]) => void;
  single?: boolean;
  profileRegion?: string | null;
}

export function RegionPicker({ value, onChange, single = false, profileRegion = null }: RegionPickerProps) {
  const [query, setQuery] = useState("");
  const [selectedOnly, setSelectedOnly] = useState(false);
  const shown = pickerRegions(value, query, selectedOnly);
  const q = query.trim().toLowerCase();
  return (
    // The list takes the height the step leaves it; it scrolls within it.
    <div className="flex min-h-0 flex-1 flex-col gap-3">
      {value.length > 0 && (
        <section>
          <div className="flex items-center gap-2 text-sm">
            <span className="font-semibold">Selected</span>
            <span className="rounded bg-slate-200 px-1 text-xs dark:bg-neutral-800">{value.length}</span>
            <button type="button" className="underline" onClick={() => onChange([])}>
              Clear all
            </button>
          </div>
          <div className="mt-1 flex flex-wrap gap-1">
            {inCatalogueOrder(value).map((region) => (
              <span key={region.RegionCode} className="flex items-center gap-1 rounded-full border border-slate-300 px-2 text-xs dark:border-neutral-700">
                <span className="font-mono">{region.RegionCode}</span> {regionShortName(region)}
                <button type="button" aria-label={`Remove ${region.RegionCode}`} onClick={() => onChange(value.filter((c) => c !== region.RegionCode))}>
                  ×
                </button>
              </span>
            ))}
          </div>
        </section>
      )}
      <div className="flex items-center gap-2">
        <input
          aria-label="Search Regions"
          placeholder={`Search ${awsRegions.length} Regions by code or name`}
          value={query}
          onChange={(e) => setQuery(e.target.value)}
          className="w-80 rounded border border-slate-300 px-2 py-1 text-sm dark:border-neutral-700 dark:bg-neutral-900"
        />
        {query && (
          <button type="button" aria-label="Clear search" onClick={() => setQuery("")}>
            ×
          </button>
        )}
        <div role="radiogroup" aria-label="Show" className="ml-auto flex text-xs">
          <button type="button" role="radio" aria-checked={!selectedOnly} onClick={() => setSelectedOnly(false)} className="rounded-l border px-2 py-1">
            All {awsRegions.length}
          </button>
          <button type="button" role="radio" aria-checked={selectedOnly} onClick={() => setSelectedOnly(true)} className="rounded-r border px-2 py-1">
            Selected {value.length}
          </button>
        </div>
      </div>
      <p className="text-xs text-slate-500">{pickerCountLine(value, query, selectedOnly, shown.length)}</p>
      <div className="min-h-40 flex-1 overflow-auto" data-testid="region-list">
        {shown.length === 0 ? (
          <p className="text-sm">{q !== "" ? `No Regions match “${q}”. Try a code such as eu-west or a city such as Tokyo.` : "No Regions selected yet. Switch to All to pick some."}</p>
        ) : (
          groupRegions(shown).map(({ group, regions }) => {
            const whole = WHOLE_GROUPS.find((g) => g.group === group)!.regions;
            const k = whole.filter((r) => value.includes(r.RegionCode)).length;
            return (
              <section key={group} className="mb-2">
                <h4 className="flex justify-between text-xs font-semibold text-slate-500">
                  <span>{group}</span>
                  <span>{k > 0 ? `${k} of ${whole.length} selected` : `${whole.length} ${whole.length === 1 ? "Region" : "Regions"}`}</span>
                </h4>
                {regions.map((region) => (
                  <label key={region.RegionCode} className="flex items-center gap-2 py-0.5 text-sm">
                    <input type="checkbox" checked={value.includes(region.RegionCode)} onChange={() => onChange(toggleRegion(value, region.RegionCode, single))} />
                    <span className="font-mono">{region.RegionCode}</span>
                    <span>{region.RegionName}</span>
                    {region.RegionCode === profileRegion && <span className="rounded bg-sky-100 px-1 text-xs text-sky-800">Your profile's Region</span>}
                  </label>
                ))}
              </section>
            );
          })
        )}
      </div>
    </div>
  );
}
