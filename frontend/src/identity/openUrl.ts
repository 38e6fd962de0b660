import type { IpcClient } from "../lib/ipc/client";
import { isOpenableSignInUrl } from "./display";

// Hands a sign-in address to the desktop browser; true when it went.
// Addresses of another kind are never opened (the link row still shows
// them, with a warning).
export async function openSignInUrl(ipc: IpcClient, url: string): Promise<boolean> {
  if (!isOpenableSignInUrl(url)) return false;
  try {
    await ipc.invoke("plugin:shell|open", { path: url });
    return true;
  } catch {
    return false;
  }
}
