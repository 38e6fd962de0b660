import type { IpcClient } from "../lib/ipc/client";
import { classifyAwsFailure, commandErrorMessage, normalizeCommandError } from "../lib/ipc/errors";
import { openSignInUrl } from "./openUrl";
import type { StartSsoLoginReply } from "../lib/ipc/types/identity";

// What the AWS client says of a call that never got AWS's answer, in words a
// person can act on; every other text (AWS's own message) stays as it is.
const CLIENT_FAILURE_WORDS: Record<string, string> = {
  "dispatch failure": "Corvabel could not reach AWS. Check this computer's network connection, then sign in again.",
  "request has timed out": "AWS did not answer in time. Sign in again in a moment.",
  "response error": "Corvabel could not read AWS's answer. Sign in again in a moment.",
  "failed to construct request": "Corvabel could not build the sign-in request. Check the profile's settings in ~/.aws/config.",
};

// The failure of starting a sign-in, as shown to the user.
export function signInStartFailure(error: unknown): string {
  const text = commandErrorMessage(error, "Please try again.");
  return `Could not start sign-in. ${CLIENT_FAILURE_WORDS[text.trim().toLowerCase()] ?? text}`;
}

// IAM Identity Center sign-in by the device authorisation grant, as a small
// machine over the IPC client and the page's timers. The grant's secrets
// stay inside the machine: nothing here is stored or logged.

export const DEVICE_POLL_MS = 5_000;
export const SLOW_DOWN_STEP_MS = 5_000;
export const MAX_DEVICE_POLLS = 24;

export interface DeviceLoginInfo {
  verificationUri: string;
  userCode: string | null;
  expiresAt: string | null;
  browserOpened: boolean;
}

export interface DeviceLoginFailure {
  result: "failed" | "expired" | "denied";
  reason: string | null;
  message: string;
}

export interface DeviceLoginState {
  phase: "idle" | "starting" | "waiting" | "signedIn";
  login: DeviceLoginInfo | null;
  failure: DeviceLoginFailure | null;
}

export const TIMED_OUT: DeviceLoginFailure = {
  result: "expired",
  reason: "expired",
  message: "Sign-in timed out. Please try again.",
};

export interface DeviceLoginScope {
  flowId?: string;
  tabId?: string;
}

export class DeviceLoginMachine {
  private generation = 0;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private state: DeviceLoginState = { phase: "idle", login: null, failure: null };

  constructor(
    private readonly ipc: IpcClient,
    private readonly profileName: string,
    private readonly scope: DeviceLoginScope,
    private readonly onChange: (state: DeviceLoginState) => void,
  ) {}

  get current(): DeviceLoginState {
    return this.state;
  }

  private set(next: Partial<DeviceLoginState>): void {
    this.state = { ...this.state, ...next };
    this.onChange(this.state);
  }

  private stop(): number {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    return ++this.generation;
  }

  private fail(failure: DeviceLoginFailure): void {
    this.set({ phase: "idle", failure });
  }

  async start(): Promise<void> {
    const generation = this.stop();
    this.set({ phase: "starting", failure: null, login: null });
    let grant: StartSsoLoginReply;
    try {
      grant = await this.ipc.invoke("start_sso_login", { profileName: this.profileName, ...this.scopeArgs() });
    } catch (error) {
      if (generation !== this.generation) return;
      console.error("Failed to start IAM Identity Center sign-in:", commandErrorMessage(error, "Please try again."));
      this.fail({
        result: "failed",
        reason: null,
        message: signInStartFailure(error),
      });
      return;
    }
    if (generation !== this.generation) return;
    const browserOpened = await openSignInUrl(this.ipc, grant.verificationUri);
    if (generation !== this.generation) return;
    this.set({
      phase: "waiting",
      login: {
        verificationUri: grant.verificationUri,
        userCode: grant.userCode ?? null,
        expiresAt: grant.expiresAt ?? null,
        browserOpened,
      },
    });
    const deadline = grant.expiresAt ? Date.parse(grant.expiresAt) : Number.NaN;
    this.schedule(generation, grant, DEVICE_POLL_MS, 0, deadline);
  }

  private schedule(generation: number, grant: StartSsoLoginReply, interval: number, polls: number, deadline: number) {
    this.timer = setTimeout(() => {
      this.timer = null;
      void this.poll(generation, grant, interval, polls + 1, deadline);
    }, interval);
  }

  private async poll(generation: number, grant: StartSsoLoginReply, interval: number, polls: number, deadline: number) {
    let reply;
    try {
      reply = await this.ipc.invoke("poll_sso_login", {
        profileName: this.profileName,
        clientId: grant.clientId,
        clientSecret: grant.clientSecret,
        deviceCode: grant.deviceCode,
        ...(grant.registrationExpiresAt ? { registrationExpiresAt: grant.registrationExpiresAt } : {}),
        ...this.scopeArgs(),
      });
    } catch (error) {
      if (generation !== this.generation) return;
      console.error("Failed to check IAM Identity Center sign-in:", commandErrorMessage(error));
      this.fail({ result: "failed", reason: null, message: "Sign-in failed. Please try again." });
      return;
    }
    if (generation !== this.generation) return;
    switch (reply.status) {
      case "signedIn":
        this.set({ phase: "signedIn" });
        return;
      case "pending":
      case "slowDown": {
        const pastDeadline = Number.isNaN(deadline) ? polls >= MAX_DEVICE_POLLS : Date.now() >= deadline;
        if (pastDeadline) {
          this.fail(TIMED_OUT);
          return;
        }
        const next = reply.status === "slowDown" ? interval + SLOW_DOWN_STEP_MS : interval;
        this.schedule(generation, grant, next, polls, deadline);
        return;
      }
      case "expired":
        this.fail(TIMED_OUT);
        return;
      case "denied":
        this.fail({
          result: "denied",
          reason: "denied",
          message: "Sign-in was denied in the browser. Sign in again and choose Allow.",
        });
        return;
      default: {
        const reason = reply.error ? classifyAwsFailure(normalizeAws(reply.error)) : null;
        this.fail({
          result: "failed",
          reason,
          message:
            reason === "network"
              ? "Could not reach AWS to finish sign-in. Check your connection and try again."
              : "Sign-in failed. Please try again.",
        });
      }
    }
  }

  cancel(): void {
    this.stop();
    this.set({ phase: "idle", failure: null });
  }

  // The owner went away: late answers change nothing.
  dispose(): void {
    this.stop();
  }

  private scopeArgs(): DeviceLoginScope {
    const args: DeviceLoginScope = {};
    if (this.scope.flowId) args.flowId = this.scope.flowId;
    if (this.scope.tabId) args.tabId = this.scope.tabId;
    return args;
  }
}

// The failure record of a poll answer as the classifier reads it.
function normalizeAws(error: unknown) {
  const normalized = normalizeCommandError(error);
  if ("failureKind" in normalized) return normalized;
  return {
    message: normalized.message,
    userMessage: normalized.message,
    service: "unknown",
    operation: "unknown",
    profile: null,
    region: null,
    resource: null,
    sourceService: null,
    sourceOperation: null,
    providerKind: null,
    awsErrorCode: null,
    awsRequestId: null,
    raw: null,
    errorChain: null,
    failureKind: "unknown",
    retryable: null,
  };
}
