// The wire under the IPC client. In the window it is the bridge the native
// shell injects (window.__CORVABEL_IPC__); tests pass their own.
//
// Every payload crosses as JSON text, so the client decides how numbers are
// read (losslessly) instead of the platform's JSON.parse.

export interface IpcTransport {
  // Sends one invocation; resolves with the reply envelope's text:
  // {"ok":true,"value":V,"channels":{...}} or {"ok":false,"error":E,...}.
  // Rejects only when the shell refused the call outright.
  invoke(name: string, argsText: string): Promise<string>;
  // Adds a receiver of the events the shell delivers (name, payload JSON
  // text); returns its removal.
  addEventSink(sink: (name: string, payloadText: string) => void): () => void;
  // Adds a receiver of channel messages (channel id, message index from 0,
  // message JSON text); returns its removal.
  addChannelSink(sink: (id: number, index: number, messageText: string) => void): () => void;
}

declare global {
  interface Window {
    __CORVABEL_IPC__?: IpcTransport;
  }
}

// The shell's bridge, or null outside the application's window.
export function bridgeTransport(): IpcTransport | null {
  return typeof window !== "undefined" && window.__CORVABEL_IPC__ ? window.__CORVABEL_IPC__ : null;
}
