import type { IpcTransport } from "./transport";

type Handler = (args: unknown, argsText: string) => Promise<string> | string;

// An in-memory shell: commands answer with envelopes built by the test, and
// the test pushes events and channel messages as the shell would.
export class FakeTransport implements IpcTransport {
  readonly calls: Array<{ name: string; argsText: string }> = [];
  private readonly handlers = new Map<string, Handler>();
  private eventSink: ((name: string, payloadText: string) => void) | null = null;
  private channelSink: ((id: number, index: number, text: string) => void) | null = null;
  private nextListenerId = 1;

  constructor() {
    this.on("plugin:event|listen", () => ok(String(this.nextListenerId++)));
    this.on("plugin:event|unlisten", () => ok("null"));
  }

  on(name: string, handler: Handler): this {
    this.handlers.set(name, handler);
    return this;
  }

  invoke(name: string, argsText: string): Promise<string> {
    this.calls.push({ name, argsText });
    const handler = this.handlers.get(name);
    if (!handler) return Promise.resolve(err(JSON.stringify(`Command ${name} not found`)));
    return Promise.resolve(handler(JSON.parse(argsText), argsText));
  }

  addEventSink(sink: (name: string, payloadText: string) => void): () => void {
    this.eventSink = sink;
    return () => (this.eventSink = null);
  }

  addChannelSink(sink: (id: number, index: number, text: string) => void): () => void {
    this.channelSink = sink;
    return () => (this.channelSink = null);
  }

  emit(name: string, payloadText = "null"): void {
    this.eventSink?.(name, payloadText);
  }

  sendChannel(id: number, index: number, text: string): void {
    this.channelSink?.(id, index, text);
  }

  callsOf(name: string): number {
    return this.calls.filter((call) => call.name === name).length;
  }
}

export function ok(valueText: string, channels: Record<string, number> = {}): string {
  return `{"ok":true,"value":${valueText},"channels":${JSON.stringify(channels)}}`;
}

export function err(errorText: string): string {
  return `{"ok":false,"error":${errorText},"channels":{}}`;
}
