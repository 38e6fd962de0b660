// The live grid of one discovery run: a cell per region and service, fed by
// the run's channel messages, and the figures and texts made from it.

import { classifyAwsFailure, normalizeCommandError, type AwsFailureClass } from "../lib/ipc/errors";

export type Service = "dynamodb" | "dsql" | "athena";

export const SERVICE_COLUMNS: ReadonlyArray<{ service: Service; label: string; heading: string }> = [
  { service: "dynamodb", label: "DynamoDB", heading: "DynamoDB tables" },
  { service: "dsql", label: "Aurora DSQL", heading: "Aurora DSQL clusters" },
  { service: "athena", label: "Athena", heading: "Athena databases" },
];

export const SERVICE_LABEL: Record<Service, string> = { dynamodb: "DynamoDB", dsql: "Aurora DSQL", athena: "Athena" };

export type CellStatus = "queued" | "running" | "done" | "failed" | "denied" | "unavailable";

export interface Cell {
  status: CellStatus;
  count: number;
  pages: number;
  partial: boolean;
  error: unknown;
}

export interface Grid {
  regions: string[];
  services: Service[];
  cells: Record<string, Cell>;
}

export const cellKey = (region: string, service: string) => `${region}/${service}`;

export function isFinal(status: CellStatus): boolean {
  return status !== "queued" && status !== "running";
}

// A local endpoint answers DynamoDB only, and only in one region.
export function servicesToSearch(local: boolean, regions: readonly string[]): { regions: string[]; services: Service[] } {
  if (local) return { regions: regions.slice(0, 1), services: ["dynamodb"] };
  return { regions: [...regions], services: ["dynamodb", "dsql", "athena"] };
}

export function newGrid(regions: readonly string[], services: readonly Service[]): Grid {
  const cells: Record<string, Cell> = {};
  for (const region of regions)
    for (const service of services) cells[cellKey(region, service)] = { status: "queued", count: 0, pages: 0, partial: false, error: null };
  return { regions: [...regions], services: [...services], cells };
}

const STATUSES: readonly CellStatus[] = ["queued", "running", "done", "failed", "denied", "unavailable"];

function asCount(value: unknown): number | null {
  const n = typeof value === "number" ? value : typeof value === "object" && value !== null ? Number(String(value)) : NaN;
  return Number.isFinite(n) ? n : null;
}

// One channel message: its cell's status, partial flag and error are
// replaced, its count and pages only when sent. Messages for cells outside
// the grid are dropped.
export function applyMessage(grid: Grid, message: unknown): Grid {
  if (typeof message !== "object" || message === null) return grid;
  const m = message as Record<string, unknown>;
  const key = cellKey(String(m.region), String(m.service));
  const cell = grid.cells[key];
  const status = STATUSES.find((s) => s === m.status);
  if (!cell || !status) return grid;
  const count = asCount(m.count);
  const pages = asCount(m.pages);
  const next: Cell = {
    status,
    partial: m.partial === true,
    error: m.error ?? null,
    count: count ?? cell.count,
    pages: pages ?? cell.pages,
  };
  return { ...grid, cells: { ...grid.cells, [key]: next } };
}

// Every cell not yet final becomes "failed".
export function failOpenCells(grid: Grid): Grid {
  const cells = { ...grid.cells };
  for (const [key, cell] of Object.entries(cells)) if (!isFinal(cell.status)) cells[key] = { ...cell, status: "failed" };
  return { ...grid, cells };
}

export interface GridFigures {
  regions: number;
  checks: number;
  done: number;
  refused: number;
  failed: number;
  totals: Record<Service, number>;
}

export function gridFigures(grid: Grid): GridFigures {
  const figures: GridFigures = { regions: grid.regions.length, checks: 0, done: 0, refused: 0, failed: 0, totals: { dynamodb: 0, dsql: 0, athena: 0 } };
  for (const region of grid.regions) {
    for (const service of grid.services) {
      const cell = grid.cells[cellKey(region, service)];
      if (!cell) continue;
      figures.checks += 1;
      if (isFinal(cell.status)) figures.done += 1;
      if (cell.status === "denied") figures.refused += 1;
      if (cell.status === "failed") figures.failed += 1;
      figures.totals[service] += cell.count;
    }
  }
  return figures;
}

export function allFinal(grid: Grid): boolean {
  return Object.values(grid.cells).every((cell) => isFinal(cell.status));
}

function errorCode(error: unknown): string | null {
  if (typeof error !== "object" || error === null) return null;
  const code = (error as Record<string, unknown>).awsErrorCode;
  return typeof code === "string" && code !== "" ? code : null;
}

const STATUS_WORDS: Partial<Record<CellStatus, string>> = { denied: "no access", unavailable: "not available", failed: "failed" };

// The note made when a run ends: "Discovery finished", then one part per region.
export function summaryNote(grid: Grid): string {
  const parts = ["Discovery finished"];
  for (const region of grid.regions) {
    const services = grid.services.map((service) => {
      const cell = grid.cells[cellKey(region, service)]!;
      const what = cell.status === "done" ? `${cell.count}${cell.partial ? " (partial)" : ""}` : (STATUS_WORDS[cell.status] ?? cell.status);
      const code = errorCode(cell.error);
      return `${SERVICE_LABEL[service]} ${what}${code ? ` (${code})` : ""}`;
    });
    parts.push(`${region}: ${services.join(", ")}`);
  }
  return parts.join(" · ");
}

function failureClass(error: unknown): AwsFailureClass | null {
  if (error === null || error === undefined) return null;
  const normalized = normalizeCommandError(error);
  return "failureKind" in normalized ? classifyAwsFailure(normalized) : null;
}

// The sign-in ended during the search: some cell failed on expired or missing credentials.
export function signInEnded(grid: Grid): boolean {
  return Object.values(grid.cells).some((cell) => {
    const kind = failureClass(cell.error);
    return kind === "expired" || kind === "noCredentials";
  });
}
