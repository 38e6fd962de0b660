import { Channel } from "./channel";
import type { CommandArgs, CommandName, CommandReply, EventName, EventPayload } from "./contract";
import { parseJson as parseLossless, stringifyJson } from "./json";
import { parseOrderedJson, stringifyOrderedJson } from "./orderedJson";
import type { IpcTransport } from "./transport";

// The channel is the client's too: callers take it from here.
export { CHANNEL_PREFIX, Channel } from "./channel";

// A rejected command: the value the back end serialised for its error (a
// message string or an error object), or the shell's own refusal text.
export type CommandError = unknown;

export interface IpcEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export type UnlistenFn = () => void;

// The arguments `invoke` takes after the name: none for a command without an
// argument object, an optional object where the contract allows leaving it
// out, else the object the command requires.
export type InvokeArgs<N extends CommandName> = [CommandArgs<N>] extends [undefined]
  ? []
  : undefined extends CommandArgs<N>
    ? [args?: CommandArgs<N>]
    : [args: CommandArgs<N>];

interface Envelope {
  ok: boolean;
  value?: unknown;
  error?: unknown;
  channels?: Record<string, number>;
}

function isEnvelope(value: unknown): value is Envelope {
  return typeof value === "object" && value !== null && typeof (value as Envelope).ok === "boolean";
}

// The one client of the back end for the whole front end.
export class IpcClient {
  private readonly transport: IpcTransport;
  private nextChannelId = 1;
  private readonly channels = new Map<number, Channel>();
  private nextLocalListener = 1;
  private readonly handlers = new Map<string, Map<number, (event: IpcEvent) => void>>();

  constructor(transport: IpcTransport) {
    this.transport = transport;
    transport.addEventSink((name, payloadText) => this.deliverEvent(name, payloadText));
    transport.addChannelSink((id, index, messageText) => this.deliverChannel(id, index, messageText));
  }

  // Runs command `name` with `args` (no argument object at all when absent).
  // Resolves with its JSON result, numbers read losslessly; rejects with the
  // command's error value. When the command streamed on channels, settles
  // only after every message it sent was delivered. Only the contract's
  // commands are accepted, with the arguments it gives them.
  invoke<N extends CommandName>(name: N, ...args: InvokeArgs<N>): Promise<CommandReply<N>> {
    return this.send(name, args[0] as Record<string, unknown> | undefined) as Promise<CommandReply<N>>;
  }

  private async send(name: string, args: Record<string, unknown> | undefined): Promise<unknown> {
    // Request documents carry maps whose entries keep the order they were
    // written in, integer-like keys included, there and back.
    const ordered = name.startsWith("wexl_");
    const parseReply = ordered ? parseOrderedJson : parseLossless;
    const argsText = args === undefined ? "{}" : ordered ? stringifyOrderedJson(args) : stringifyJson(args);
    const named = args === undefined ? [] : Object.values(args).filter((v): v is Channel => v instanceof Channel);
    let envelope: Envelope;
    try {
      const replyText = await this.transport.invoke(name, argsText);
      const parsed = parseReply(replyText);
      if (!isEnvelope(parsed)) throw new Error("malformed reply");
      envelope = parsed;
    } catch (error) {
      for (const channel of named) this.channels.delete(channel.id);
      throw typeof error === "string" ? error : error instanceof Error ? error.message : String(error);
    }
    const counts = envelope.channels ?? {};
    await Promise.all(
      named.map((channel) => channel.whenDelivered(Number(counts[String(channel.id)] ?? 0))),
    );
    for (const channel of named) this.channels.delete(channel.id);
    if (!envelope.ok) throw envelope.error;
    return envelope.value ?? null;
  }

  createChannel<T = unknown>(): Channel<T> {
    const channel = new Channel<T>(this.nextChannelId++);
    this.channels.set(channel.id, channel as Channel);
    return channel;
  }

  // Subscribes to back-end event `event`. The handler is in place before the
  // subscription is sent, so no event after it is missed.
  async listen<E extends EventName>(
    event: E,
    handler: (event: IpcEvent<EventPayload<E>>) => void,
  ): Promise<UnlistenFn> {
    const local = this.nextLocalListener++;
    let byName = this.handlers.get(event);
    if (!byName) {
      byName = new Map();
      this.handlers.set(event, byName);
    }
    byName.set(local, handler as (event: IpcEvent) => void);
    let remoteId: number;
    try {
      remoteId = Number(await this.invoke("plugin:event|listen", { event }));
    } catch (error) {
      this.removeHandler(event, local);
      throw error;
    }
    let done = false;
    return () => {
      if (done) return;
      done = true;
      this.removeHandler(event, local);
      this.invoke("plugin:event|unlisten", { event, eventId: remoteId }).catch((error: unknown) => {
        console.warn(`unlisten ${event} failed`, error);
      });
    };
  }

  private removeHandler(event: string, local: number): void {
    const byName = this.handlers.get(event);
    byName?.delete(local);
    if (byName && byName.size === 0) this.handlers.delete(event);
  }

  private deliverEvent(name: string, payloadText: string): void {
    const byName = this.handlers.get(name);
    if (!byName) return;
    let payload: unknown;
    try {
      payload = parseLossless(payloadText);
    } catch (error) {
      console.error(`event ${name} carried malformed JSON`, error);
      return;
    }
    for (const [id, handler] of [...byName]) {
      try {
        handler({ event: name, id, payload });
      } catch (error) {
        console.error(`handler of ${name} failed`, error);
      }
    }
  }

  private deliverChannel(id: number, index: number, messageText: string): void {
    const channel = this.channels.get(id);
    if (!channel) return;
    let message: unknown;
    try {
      message = parseLossless(messageText);
    } catch (error) {
      console.error(`channel ${id} carried malformed JSON`, error);
      message = null;
    }
    channel.receive(index, message);
  }
}
