// A channel of a command: the messages the back end streams back while the
// command runs. Apart from the client so that the contract, which names it
// as an argument type, does not import the client that imports the contract.

export const CHANNEL_PREFIX = "__CHANNEL__:";

// Messages a command streams back while it runs. Set onmessage before the
// command is invoked; messages arrive one at a time, in the order sent.
export class Channel<T = unknown> {
  onmessage: (message: T) => void = () => {};
  readonly id: number;
  private delivered = 0;
  private readonly early = new Map<number, unknown>();
  private waiters: Array<{ count: number; resolve: () => void }> = [];

  constructor(id: number) {
    this.id = id;
  }

  // The argument value that names this channel to the back end.
  toJSON(): string {
    return `${CHANNEL_PREFIX}${this.id}`;
  }

  /** @internal Message `index` has arrived; delivers every message now in order. */
  receive(index: number, message: unknown): void {
    if (index < this.delivered) return;
    this.early.set(index, message);
    while (this.early.has(this.delivered)) {
      const next = this.early.get(this.delivered);
      this.early.delete(this.delivered);
      this.delivered += 1;
      try {
        this.onmessage(next as T);
      } catch (error) {
        console.error("channel handler failed", error);
      }
    }
    this.settleWaiters();
  }

  /** @internal Resolves once `count` messages were delivered. */
  whenDelivered(count: number): Promise<void> {
    if (this.delivered >= count) return Promise.resolve();
    return new Promise((resolve) => {
      this.waiters.push({ count, resolve });
    });
  }

  private settleWaiters(): void {
    const ready = this.waiters.filter((w) => this.delivered >= w.count);
    this.waiters = this.waiters.filter((w) => this.delivered < w.count);
    for (const waiter of ready) waiter.resolve();
  }
}
