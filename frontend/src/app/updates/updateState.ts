// The update dialog's state and what it shows, as pure functions.

export interface UpdateMetadata {
  version: string;
  currentVersion: string;
}

export type DownloadEvent =
  | { event: "started"; data: { contentLength?: number | null } }
  | { event: "progress"; data: { downloadedBytes: number; totalBytes: number } }
  | { event: "finished"; data?: unknown };

export interface UpdateState {
  update: UpdateMetadata | null;
  open: boolean;
  downloading: boolean;
  // Percent; null before a download started or while the size is unknown
  // (the server sent a total of 0).
  progress: number | null;
  indeterminate: boolean;
  finished: boolean;
  error: string | null;
}

export const initialUpdateState: UpdateState = {
  update: null,
  open: false,
  downloading: false,
  progress: null,
  indeterminate: false,
  finished: false,
  error: null,
};

export type UpdateAction =
  | { type: "found"; update: UpdateMetadata }
  | { type: "close" }
  | { type: "downloadStarted" }
  | { type: "message"; message: DownloadEvent }
  | { type: "downloadFailed" }
  | { type: "downloadEnded" }
  | { type: "restartFailed" }
  | { type: "retry" };

export const DOWNLOAD_FAILED = "Failed to download the update. Please try again.";
export const RESTART_FAILED = "Failed to restart the application. Please restart manually.";

export function updateReducer(state: UpdateState, action: UpdateAction): UpdateState {
  switch (action.type) {
    case "found":
      return { ...state, update: action.update, open: true };
    case "close":
      return { ...state, open: false };
    case "downloadStarted":
      return { ...state, downloading: true, progress: 0, indeterminate: false, error: null };
    case "message": {
      const { message } = action;
      if (message.event === "started") return { ...state, progress: 0, indeterminate: false };
      if (message.event === "progress") {
        const total = Number(message.data.totalBytes);
        if (!(total > 0)) return { ...state, indeterminate: true };
        return { ...state, progress: (Number(message.data.downloadedBytes) / total) * 100, indeterminate: false };
      }
      return { ...state, progress: 100, indeterminate: false, finished: true };
    }
    case "downloadFailed":
      return { ...state, error: DOWNLOAD_FAILED };
    case "downloadEnded":
      return { ...state, downloading: false };
    case "restartFailed":
      return { ...state, error: RESTART_FAILED };
    case "retry":
      return { ...state, error: null, finished: false, progress: null, indeterminate: false };
  }
}

export interface DialogContent {
  title: string;
  description: string;
  buttons: Array<{ label: string; action: "close" | "retry" | "restart" | "download" | "none"; disabled?: boolean }>;
  // Below the progress bar, while downloading.
  progressText: string | null;
}

export function dialogContent(state: UpdateState): DialogContent {
  const version = state.update?.version ?? "";
  if (state.error !== null) {
    return {
      title: "Update Error",
      description: state.error,
      buttons: [
        { label: "Close", action: "close" },
        { label: "Try Again", action: "retry" },
      ],
      progressText: null,
    };
  }
  if (state.finished) {
    return {
      title: "Update Ready to Install",
      description: "The update has been downloaded. Restart to apply the update.",
      buttons: [
        { label: "Restart Later", action: "close" },
        { label: "Restart Now", action: "restart" },
      ],
      progressText: null,
    };
  }
  if (state.downloading) {
    let progressText: string | null = null;
    if (state.indeterminate) progressText = "Downloading...";
    else if (state.progress !== null) progressText = state.progress >= 100 ? "Download complete" : `Downloading... ${Math.round(state.progress)}%`;
    return {
      title: "Downloading Update",
      description: `Downloading version ${version}...`,
      buttons: [
        { label: "Later", action: "close" },
        { label: "Downloading...", action: "none", disabled: true },
      ],
      progressText,
    };
  }
  return {
    title: "Update Available",
    description: `Version ${version} is available. Would you like to download it now?`,
    buttons: [
      { label: "Later", action: "close" },
      { label: "Download Now", action: "download" },
    ],
    progressText: null,
  };
}
