import { Component, type ErrorInfo, type ReactNode } from "react";

import { supportSettings } from "../../lib/analytics/settings";
import { crashHandled } from "../testHooks";

interface Props {
  children: ReactNode;
}

interface State {
  error: unknown;
  failed: boolean;
}

function errorText(error: unknown): string {
  if (error instanceof Error) return error.message || String(error);
  return typeof error === "string" ? error : JSON.stringify(error);
}

// Replaces the routed application when a screen throws while drawing; the
// update dialog and the toasts sit outside it and stay usable.
export class ErrorScreen extends Component<Props, State> {
  override state: State = { error: null, failed: false };

  static getDerivedStateFromError(error: unknown): State {
    return { error, failed: true };
  }

  override componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error("Uncaught error:", error, info.componentStack);
    crashHandled();
  }

  override render(): ReactNode {
    if (!this.state.failed) return this.props.children;
    const { feedbackUrl, supportEmail } = supportSettings;
    return (
      <div role="alert" className="flex h-full flex-col items-center justify-center gap-4 bg-slate-50 p-8 text-slate-900">
        <div aria-hidden="true" className="text-6xl text-amber-500">
          ⚠
        </div>
        <h1 className="text-2xl font-semibold">Something went wrong</h1>
        <p className="max-w-lg text-center text-sm text-slate-600">
          An unexpected error occurred. The application encountered a problem and couldn't recover.
        </p>
        {/* The error's text, shown as text: it may come from anywhere. */}
        <pre className="max-h-48 max-w-2xl overflow-auto whitespace-pre-wrap rounded border border-slate-200 bg-white p-3 text-xs ph-no-capture">
          {errorText(this.state.error)}
        </pre>
        <div className="flex gap-2">
          <button type="button" className="rounded bg-sky-600 px-3 py-1.5 text-sm text-white" onClick={() => this.setState({ error: null, failed: false })}>
            Try again
          </button>
          <button type="button" className="rounded border border-slate-300 px-3 py-1.5 text-sm" onClick={() => window.location.reload()}>
            Reload app
          </button>
          <button type="button" className="rounded border border-slate-300 px-3 py-1.5 text-sm" onClick={() => window.location.assign("/")}>
            Go to home
          </button>
        </div>
        <p className="text-xs text-slate-500">
          If this problem persists, please{" "}
          {feedbackUrl ? (
            <a className="underline" href={feedbackUrl} target="_blank" rel="noreferrer">
              submit feedback
            </a>
          ) : (
            "submit feedback"
          )}
          {supportEmail ? (
            <>
              {" or write to "}
              <a className="underline" href={`mailto:${supportEmail}`}>
                {supportEmail}
              </a>
            </>
          ) : null}
          .
        </p>
      </div>
    );
  }
}
