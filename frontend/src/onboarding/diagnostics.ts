// The text behind "Copy diagnostics": what the user chose, the notes the
// steps made and the AWS calls that failed, with account ids and access key
// ids taken out. Profile names, regions and error codes stay: they are what
// makes the text useful to whoever helps.

export interface DiagnosticNote {
  time: number;
  label: string;
  text: string;
}

export interface FailedCall {
  headline: string;
  region?: string | null;
  awsErrorCode?: string | null;
  failureKind?: string | null;
}

export interface DiagnosticsInput {
  stepLabel: string;
  // Short name of the result tab open on the discovery step, when one is.
  tabShortName?: string | null;
  databaseName: string | null;
  profile: string | null;
  regions: string[];
  notes: DiagnosticNote[]; // oldest first
  failedCalls: FailedCall[]; // oldest first
}

// Access key ids go first: a key id may hold twelve digits in a row, and
// redacting those first would leave the rest of the key readable.
const ACCESS_KEY = /(^|[^A-Z0-9])(?:AKIA|ASIA)[A-Z0-9]{16}(?![A-Z0-9])/g;
const ACCOUNT_ID = /(^|[^0-9])[0-9]{12}(?![0-9])/g;

export function redactDiagnostics(text: string): string {
  return text.replace(ACCESS_KEY, "$1[access key]").replace(ACCOUNT_ID, "$1[account id]");
}

export function diagnosticsText(input: DiagnosticsInput): string {
  const lines = [
    "Corvabel setup diagnostics",
    `Step: ${input.stepLabel}${input.tabShortName ? ` (${input.tabShortName} tab)` : ""}`,
    `Database: ${input.databaseName ?? "not chosen"}`,
    `Profile: ${input.profile ?? "not chosen"}`,
    `Regions: ${input.regions.length > 0 ? input.regions.join(", ") : "not chosen"}`,
    "",
    "Log:",
  ];
  if (input.notes.length === 0) lines.push("nothing yet");
  for (const note of input.notes) lines.push(`${new Date(note.time).toISOString()} ${note.label} ${note.text}`);
  lines.push("", "Failed AWS calls:");
  if (input.failedCalls.length === 0) lines.push("none");
  for (const call of input.failedCalls) {
    lines.push([call.headline, call.region, call.awsErrorCode || call.failureKind].filter((part) => part).join(" · "));
  }
  return redactDiagnostics(lines.join("\n"));
}
