import type { IpcClient } from "../lib/ipc/client";
import { openSignInUrl } from "./openUrl";
import type { LoginFlowStatus, LoginMode } from "../lib/ipc/types/identity";

// The AWS Login (console sign-in) attempt behind the panel: start, status
// polling, pasted codes and cancel. A generation number makes every late
// answer of a superseded attempt harmless, and a flow that is not final
// never outlives its owner: it is cancelled at the back end.

export const LOGIN_POLL_MS = 1_000;

const FINAL = new Set(["succeeded", "failed", "cancelled", "timedOut"]);
export const isFinal = (flow: LoginFlowStatus | null): boolean => flow !== null && FINAL.has(flow.phase);

export interface AwsLoginState {
  flow: LoginFlowStatus | null;
  authorizationUrl: string | null;
  failedMode: LoginMode | null;
  showCodeEntry: boolean;
  code: string;
  busy: boolean;
  message: string | null;
}

export interface AwsLoginCallbacks {
  onStart?: () => void;
  onFailed?: () => void;
  onCancel?: () => void;
  onSignedIn?: () => void;
  connectionCheckedAt?: () => unknown;
}

export const SIGNED_IN_BUT_FAILED =
  "AWS sign-in succeeded, but the connection failed. Review the connection error or try again.";

export const EMPTY_LOGIN: AwsLoginState = {
  flow: null,
  authorizationUrl: null,
  failedMode: null,
  showCodeEntry: false,
  code: "",
  busy: false,
  message: null,
};

export class AwsLoginFlow {
  private generation = 0;
  private poll: ReturnType<typeof setTimeout> | null = null;
  private signedInFlow: string | null = null;
  private checkedAtSuccess: unknown = undefined;
  state: AwsLoginState = EMPTY_LOGIN;

  constructor(
    private readonly ipc: IpcClient,
    private readonly profileName: string,
    private readonly tabId: string | undefined,
    private readonly callbacks: () => AwsLoginCallbacks,
    private readonly onChange: (state: AwsLoginState) => void,
  ) {}

  private set(next: Partial<AwsLoginState>): void {
    this.state = { ...this.state, ...next };
    this.onChange(this.state);
  }

  private stopPolling(): void {
    if (this.poll !== null) clearTimeout(this.poll);
    this.poll = null;
  }

  private async cancelAtBackEnd(flow: LoginFlowStatus | null): Promise<void> {
    if (!flow || isFinal(flow)) return;
    await this.ipc.invoke("cancel_aws_login", { flowId: flow.flowId });
  }

  setCode(code: string): void {
    this.set({ code });
  }

  showCodeEntry(show: boolean): void {
    this.set({ showCodeEntry: show });
  }

  async start(mode: LoginMode): Promise<void> {
    const generation = ++this.generation;
    this.stopPolling();
    this.callbacks().onStart?.();
    this.set({ busy: true, code: "", message: null });
    await this.cancelAtBackEnd(this.state.flow).catch(() => undefined);
    if (generation !== this.generation) return;
    this.set({ flow: null });
    let reply;
    try {
      reply = await this.ipc.invoke("start_aws_login", {
        profileName: this.profileName,
        mode,
        ...(this.tabId ? { tabId: this.tabId } : {}),
      });
    } catch {
      if (generation !== this.generation) return;
      this.callbacks().onFailed?.();
      this.set({
        failedMode: mode,
        busy: false,
        message:
          mode === "browser"
            ? "Could not open browser sign-in. Try again or use a code instead."
            : "Could not start code sign-in. Please try again.",
      });
      return;
    }
    if (generation !== this.generation) {
      await this.ipc.invoke("cancel_aws_login", { flowId: reply.flow.flowId }).catch(() => undefined);
      return;
    }
    this.set({ authorizationUrl: reply.authorizationUrl, failedMode: null, showCodeEntry: false });
    this.apply(reply.flow, generation);
    const opened = await openSignInUrl(this.ipc, reply.authorizationUrl);
    if (generation !== this.generation) return;
    this.set({
      busy: false,
      ...(opened ? {} : { message: "Could not open your browser. Copy the sign-in link below instead." }),
    });
  }

  private apply(status: LoginFlowStatus, generation: number): void {
    const held = this.state.flow;
    if (held && held.flowId === status.flowId && isFinal(held)) return;
    this.set({ flow: status });
    if (status.phase === "succeeded" && this.signedInFlow !== status.flowId) {
      this.signedInFlow = status.flowId;
      this.checkedAtSuccess = this.callbacks().connectionCheckedAt?.();
      this.set({ code: "" });
      this.callbacks().onSignedIn?.();
    } else if (status.phase === "failed") {
      this.set({ message: status.error || "AWS sign-in failed. Start again to get a new authorization code." });
      this.callbacks().onFailed?.();
    } else if (status.phase === "timedOut") {
      this.set({ message: "AWS sign-in timed out. Please start again." });
      this.callbacks().onFailed?.();
    }
    this.stopPolling();
    if (!isFinal(status)) this.schedulePoll(status.flowId, generation);
  }

  private schedulePoll(flowId: string, generation: number): void {
    this.poll = setTimeout(() => {
      this.poll = null;
      this.ipc.invoke("get_aws_login_status", { flowId }).then(
        (status) => {
          if (generation !== this.generation || this.state.flow?.flowId !== flowId) return;
          this.apply(status, generation);
        },
        () => {
          if (generation !== this.generation || this.state.flow?.flowId !== flowId) return;
          this.set({ message: "Could not check AWS sign-in. Cancel and try again." });
        },
      );
    }, LOGIN_POLL_MS);
  }

  // The embedding screen checked the profile again after a success; when the
  // panel is still showing, that check did not find working credentials.
  connectionChecked(checkedAt: unknown): void {
    const flow = this.state.flow;
    if (flow?.phase !== "succeeded" || flow.flowId !== this.signedInFlow) return;
    if (checkedAt === this.checkedAtSuccess) return;
    this.set({ flow: null, message: SIGNED_IN_BUT_FAILED });
  }

  async submitCode(): Promise<void> {
    const flow = this.state.flow;
    const code = this.state.code.trim();
    if (!flow || !code || this.state.busy) return;
    const generation = this.generation;
    this.set({ code: "", busy: true, message: null });
    try {
      const status = await this.ipc.invoke("submit_aws_login_code", { flowId: flow.flowId, code });
      if (generation !== this.generation) return;
      this.apply(status, generation);
    } catch {
      if (generation !== this.generation) return;
      this.set({ message: "Could not use that authorization code. Check the code or start again." });
    }
    if (generation === this.generation) this.set({ busy: false });
  }

  async cancel(): Promise<void> {
    ++this.generation;
    this.stopPolling();
    const flow = this.state.flow;
    this.set({ code: "", flow: null, busy: false, message: null, showCodeEntry: false });
    try {
      await this.cancelAtBackEnd(flow);
    } catch {
      this.set({ message: "Could not cancel sign-in. The attempt will expire automatically." });
    }
    this.callbacks().onCancel?.();
  }

  // The profile changed or the panel went away.
  dispose(): void {
    ++this.generation;
    this.stopPolling();
    void this.cancelAtBackEnd(this.state.flow).catch(() => undefined);
    this.state = EMPTY_LOGIN;
  }
}
