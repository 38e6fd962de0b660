import { normalizeCommandError, type AwsError } from "../lib/ipc/errors";

// What the table tab's error panel shows for a failed read: a one-line
// summary, detail rows and the diagnostic chain.

export interface ErrorDetailRow {
  label: string;
  value: string;
}

export interface ErrorPanelModel {
  summary: string;
  rows: ErrorDetailRow[];
  chain: string[];
}

export const FETCH_ERROR_FALLBACK = "An error occurred while fetching data";

const SERVICE_LABELS: Record<string, string> = {
  dynamodb: "DynamoDB",
  athena: "Amazon Athena",
  dsql: "Aurora DSQL",
  sso: "AWS SSO",
  ssoOidc: "AWS SSO OIDC",
  signIn: "AWS Login",
  sts: "AWS STS",
  s3: "Amazon S3",
};

const CHAIN_NOISE = ["DispatchFailure(", "ProviderError(", "ConnectorError", "Response {", "Headers {", "SdkBody", "raw: Response"];

function unescapeText(text: string): string {
  return text.replace(/\\n/g, "\n").replace(/\\"/g, '"');
}

function firstLine(text: string): string {
  return (
    text
      .split(/\r?\n/)
      .map((line) => line.trim())
      .find((line) => line !== "") ?? ""
  );
}

function squash(text: string): string {
  return text.replace(/\s+/g, " ").trim().toLowerCase();
}

function isAwsError(value: unknown): value is AwsError {
  return typeof value === "object" && value !== null && "userMessage" in value && "failureKind" in value;
}

function labelled(service: string | null, operation: string | null): string | undefined {
  const label = service ? SERVICE_LABELS[service] : undefined;
  const op = operation && operation !== "unknown" ? operation : undefined;
  const text = [label, op].filter((part): part is string => Boolean(part)).join(" ");
  return text || undefined;
}

function awsModel(error: AwsError): ErrorPanelModel {
  // Credentials the call could not load: the sentence for the user leads,
  // since it names the profile and, when its session ended, where to sign
  // in (as every service's error says it); the provider's words are the
  // cause.
  const credentials = error.failureKind === "credentials";
  const lead = credentials ? error.userMessage : error.message;
  const other = credentials ? error.message : error.userMessage;
  const summary = firstLine(unescapeText(lead)) || firstLine(unescapeText(other));
  const rows: ErrorDetailRow[] = [];
  const add = (label: string, value: string | null | undefined): void => {
    if (value) rows.push({ label, value });
  };
  if (other && squash(other) !== squash(summary)) add("Cause", other);
  add("Operation", labelled(error.service, error.operation));
  add("Source", labelled(error.sourceService, error.sourceOperation));
  add("Profile", error.profile);
  add("Region", error.region);
  add("Request ID", error.awsRequestId);
  if (typeof error.httpStatus === "number") add("Status", String(error.httpStatus));
  const chain: string[] = [];
  for (const line of error.errorChain ?? []) {
    const trimmed = line.trim();
    if (trimmed === "" || trimmed === summary || chain.includes(trimmed)) continue;
    if (CHAIN_NOISE.some((noise) => trimmed.includes(noise))) continue;
    chain.push(trimmed);
  }
  return { summary, rows, chain };
}

function textModel(text: string): ErrorPanelModel {
  const unescaped = unescapeText(text || FETCH_ERROR_FALLBACK);
  let summary = firstLine(unescaped) || FETCH_ERROR_FALLBACK;
  if (summary.length > 180) summary = `${summary.slice(0, 177)}…`;
  const rows: ErrorDetailRow[] = [];
  const code = /\b(\w*Exception)\b/.exec(unescaped);
  if (code?.[1]) rows.push({ label: "Code", value: code[1] });
  const requestId = /(?:aws_request_id|x-amzn-requestid|requestid)["']?\s*[:=]\s*["']?([A-Za-z0-9-]+)/i.exec(unescaped);
  if (requestId?.[1]) rows.push({ label: "Request ID", value: requestId[1] });
  return { summary, rows, chain: [] };
}

export function errorPanelModel(error: unknown, fallback: string = FETCH_ERROR_FALLBACK): ErrorPanelModel {
  const normalized = normalizeCommandError(error, fallback);
  if (isAwsError(normalized)) return awsModel(normalized);
  return textModel(normalized.message);
}

// The text "Copy details" puts on the clipboard.
export function errorDetailsText(model: ErrorPanelModel): string {
  const lines = model.rows.map((row) => `${row.label}: ${row.value}`);
  if (model.chain.length > 0) lines.push("Diagnostic chain:", ...model.chain);
  return lines.join("\n");
}
