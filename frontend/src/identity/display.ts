import { useEffect, useState } from "react";

// Texts and small rules shared by the sign-in screens.

export const ENDS_SOON_MS = 600_000;

export function authKindLabel(kind: string | null | undefined): string {
  switch (kind) {
    case "sso":
      return "IAM Identity Center";
    case "login":
      return "AWS Login";
    case "mfa":
      return "MFA";
    case "access":
      return "Access keys";
    default:
      return "AWS";
  }
}

// One id per credential check or sign-in, so its AWS calls group together
// in the activity panel.
export function newAuthFlowId(profileName: string): string {
  let unique: string;
  if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function") {
    unique = crypto.randomUUID();
  } else {
    unique = `${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;
  }
  return `aws-auth-${profileName}-${unique}`;
}

// "less than a minute", "7 m", "1 h 5 m".
export function remainingTimeText(ms: number): string {
  const minutes = Math.floor(ms / 60_000);
  if (minutes < 1) return "less than a minute";
  if (minutes < 60) return `${minutes} m`;
  return `${Math.floor(minutes / 60)} h ${minutes % 60} m`;
}

// "4:05".
export function countdownText(ms: number): string {
  const seconds = Math.max(0, Math.floor(ms / 1000));
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, "0")}`;
}

// Milliseconds until an ISO time (negative once passed); null when the time
// is missing or does not parse.
export function timeLeftUntil(iso: string | null | undefined, now: number): number | null {
  if (!iso) return null;
  const at = Date.parse(iso);
  return Number.isNaN(at) ? null : at - now;
}

const IAM_ARN = /^arn:[^:]+:(?:iam|sts)::\d*:(.+)$/;

// The readable part of an IAM or STS ARN: role and session of an assumed
// role, else the last piece of the resource; any other text unchanged.
export function shortIdentity(arn: string): string {
  const match = IAM_ARN.exec(arn);
  if (!match) return arn;
  const pieces = (match[1] ?? "").split("/");
  if (pieces[0] === "assumed-role") return pieces.slice(1).join("/");
  return pieces[pieces.length - 1] ?? "";
}

const LOCAL_HOSTS = new Set(["localhost", "127.0.0.1", "::1"]);

export function isLocalEndpoint(endpoint: string | null | undefined): boolean {
  let text = (endpoint ?? "").trim();
  if (!text) return false;
  const scheme = text.indexOf("://");
  if (scheme >= 0) text = text.slice(scheme + 3);
  const at = text.lastIndexOf("@");
  if (at >= 0) text = text.slice(at + 1);
  const cut = text.search(/[/?#]/);
  if (cut >= 0) text = text.slice(0, cut);
  let host: string;
  if (text.startsWith("[")) {
    const close = text.indexOf("]");
    host = close >= 0 ? text.slice(1, close) : text.slice(1);
  } else {
    const colon = text.indexOf(":");
    host = colon >= 0 ? text.slice(0, colon) : text;
  }
  host = host.replace(/\.+$/, "").toLowerCase();
  return LOCAL_HOSTS.has(host);
}

// Addresses the sign-in screens hand to the desktop browser: https, or
// plain http to this machine (a local sign-in stub or callback). Anything
// else (file:, javascript:, a custom scheme, http to another host) is shown
// but never opened.
export function isOpenableSignInUrl(url: string | null | undefined): boolean {
  if (!url) return false;
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return false;
  }
  if (parsed.protocol === "https:") return true;
  return parsed.protocol === "http:" && isLocalEndpoint(url);
}

// The current time, re-read every `intervalMs` while `active`.
export function useNow(intervalMs: number, active = true): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!active) return;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), intervalMs);
    return () => clearInterval(timer);
  }, [intervalMs, active]);
  return now;
}

// "Apr 29, 2024, 9:00 AM".
export function mediumDateTime(value: string | number | Date): string {
  const date = value instanceof Date ? value : new Date(value);
  if (Number.isNaN(date.getTime())) return String(value);
  return new Intl.DateTimeFormat("en-US", { dateStyle: "medium", timeStyle: "short" }).format(date);
}
