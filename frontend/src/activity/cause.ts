// The one-line cause shown for a failed log line or AWS call.

import type { AwsErrorRecord, LogLine } from "./types";
import { nonBlank } from "./values";

// Of a log line: "<aws error type, else error type>: <message>".
export function logCause(log: LogLine): string | null {
  const error = log.details?.error;
  if (!error) return null;
  const type = nonBlank(error.aws_error_type) ? error.aws_error_type : error.error_type;
  const message = typeof error.message === "string" ? error.message : "";
  if (!nonBlank(type)) return nonBlank(message) ? message : null;
  return `${type}: ${message}`;
}

const NOISY_PARTS = ["DispatchFailure(", "ProviderError(", "ConnectorError", "Response {", "Headers {", "SdkBody", "raw: Response"];
const NOISY_LOWER_PARTS = ["dispatch failure", "network dispatch failed", "providererror", "connectorerror"];
const NOISY_LOWER_WHOLE = ["service error", "dispatch failed"];

// A text that is a dump of the client's internals rather than a message.
export function isNoisy(text: string): boolean {
  if (NOISY_PARTS.some((part) => text.includes(part))) return true;
  const lower = text.toLowerCase();
  if (NOISY_LOWER_PARTS.some((part) => lower.includes(part))) return true;
  return NOISY_LOWER_WHOLE.includes(lower.trim());
}

// Escaped line breaks and quotes made real, then the first non-blank line.
function firstLine(text: unknown): string {
  if (typeof text !== "string") return "";
  const unescaped = text.replaceAll("\\n", "\n").replaceAll('\\"', '"');
  return unescaped.split(/\r?\n/).find((line) => line.trim() !== "")?.trim() ?? "";
}

const EXCEPTION = /\b(\w*Exception):\s*([^.()[\]{}\n]+)/;

function exceptionText(line: string): string | null {
  const found = EXCEPTION.exec(line);
  if (!found) return null;
  const text = found[2]!.trim();
  return text === "" ? null : `${found[1]}: ${text}`;
}

// Of a call error: an "<Name>Exception: text" found in the message or the
// user message; else the message unless it is noisy; else the user message
// unless noisy; prefixed by the AWS error code unless it holds it already.
export function callErrorCause(error: AwsErrorRecord | null | undefined): string | null {
  if (!error) return null;
  const message = firstLine(error.message);
  const userMessage = firstLine(error.userMessage);
  let text = exceptionText(message) ?? exceptionText(userMessage);
  if (text === null) {
    if (message !== "" && !isNoisy(message)) text = message;
    else if (userMessage !== "" && !isNoisy(userMessage)) text = userMessage;
    else text = "";
  }
  const code = nonBlank(error.awsErrorCode) ? error.awsErrorCode.trim() : null;
  if (code !== null) {
    if (text === "") return code;
    if (!text.includes(code)) return `${code}: ${text}`;
  }
  return text === "" ? null : text;
}
