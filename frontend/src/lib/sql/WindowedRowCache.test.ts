import { describe, expect, it } from "vitest";

import { WindowedRowCache } from "./WindowedRowCache";

// A fetch whose answers the test releases one by one.
function controlledFetch(rowsUpTo: () => number) {
  const calls: Array<{ offset: number; limit: number; resolve: () => void; reject: (e: unknown) => void }> = [];
  const fetchWindow = (offset: number, limit: number) =>
    new Promise<unknown[]>((resolve, reject) => {
      calls.push({
        offset,
        limit,
        resolve: () => {
          const end = Math.min(offset + limit, rowsUpTo());
          resolve(Array.from({ length: Math.max(0, end - offset) }, (_, i) => offset + i));
        },
        reject,
      });
    });
  return { calls, fetchWindow };
}

// An answering fetch that records every window read.
function recordingFetch(available: () => number) {
  const reads: Array<[number, number]> = [];
  const fetchWindow = async (offset: number, limit: number) => {
    reads.push([offset, limit]);
    const end = Math.min(offset + limit, available());
    return Array.from({ length: Math.max(0, end - offset) }, (_, i) => offset + i);
  };
  return { reads, fetchWindow };
}

describe("WindowedRowCache", () => {
  it("reads the visible rows and overscan by windows, each once while scrolling forward", async () => {
    const { reads, fetchWindow } = recordingFetch(() => 1000);
    const cache = new WindowedRowCache({ fetchWindow, rowCount: 1000, windowSize: 100, overscanRows: 10 });
    await cache.setVisibleRange(95, 120);
    expect(reads).toEqual([[0, 100], [100, 100]]);
    await cache.setVisibleRange(150, 195);
    await cache.setVisibleRange(295, 300);
    expect(reads).toEqual([[0, 100], [100, 100], [200, 100], [300, 100]]);
    expect(cache.getRow(120)).toEqual({ state: "loaded", row: 120 });
    // The last window is only as long as the rows left.
    await cache.setVisibleRange(990, 1000);
    expect(reads.at(-1)).toEqual([900, 100]);
  });

  it("evicts the least recently used windows but never a visible one", async () => {
    const { reads, fetchWindow } = recordingFetch(() => 1000);
    const cache = new WindowedRowCache({ fetchWindow, rowCount: 1000, windowSize: 10, maxCachedWindows: 3, overscanRows: 0 });
    await cache.setVisibleRange(0, 10);
    await cache.setVisibleRange(10, 20);
    await cache.setVisibleRange(20, 30);
    await cache.setVisibleRange(0, 5); // window 0 used again
    await cache.setVisibleRange(30, 40);
    expect(cache.cachedWindows()).toEqual([2, 0, 3]);
    // Five windows on screen at once: all kept although over the limit.
    await cache.setVisibleRange(50, 100);
    expect(cache.cachedWindows().filter((w) => w >= 5)).toEqual([5, 6, 7, 8, 9]);
    expect(cache.getRow(3)).toEqual({ state: "loading" });
    await cache.setVisibleRange(0, 5);
    expect(reads.filter(([offset]) => offset === 0)).toHaveLength(2);
  });

  it("reads a partial last window again when the result grows", async () => {
    let available = 250;
    const { reads, fetchWindow } = recordingFetch(() => available);
    const cache = new WindowedRowCache({ fetchWindow, rowCount: 250, windowSize: 200, overscanRows: 0 });
    await cache.setVisibleRange(190, 250);
    expect(reads).toEqual([[0, 200], [200, 50]]);
    expect(cache.getRow(260)).toEqual({ state: "loading" });
    available = 320;
    await cache.setRowCount(320);
    expect(reads).toEqual([[0, 200], [200, 50], [200, 120]]);
    expect(cache.getRow(249)).toEqual({ state: "loaded", row: 249 });
    // Shrinking drops the windows past the end.
    await cache.setRowCount(150);
    expect(cache.cachedWindows()).toEqual([0]);
  });

  it("takes an answer only for the window entry that asked for it", async () => {
    let available = 100;
    const { calls, fetchWindow } = controlledFetch(() => available);
    const cache = new WindowedRowCache({ fetchWindow, rowCount: 100, windowSize: 200, overscanRows: 0 });
    const first = cache.setVisibleRange(0, 50);
    // The result shrinks and grows back while the first read is out.
    void cache.setRowCount(0);
    available = 150;
    const second = cache.setRowCount(150);
    expect(calls.map((c) => [c.offset, c.limit])).toEqual([[0, 100], [0, 150]]);
    calls[1]!.resolve();
    await second;
    available = 100;
    calls[0]!.resolve();
    await first;
    expect(cache.getRow(120)).toEqual({ state: "loaded", row: 120 });
  });

  it("keeps a failed window's message until a retry", async () => {
    let fail = true;
    const cache = new WindowedRowCache({
      fetchWindow: async (offset, limit) => {
        if (fail) throw new Error("connection lost");
        return Array.from({ length: limit }, (_, i) => offset + i);
      },
      rowCount: 10,
      windowSize: 5,
      overscanRows: 0,
    });
    await cache.setVisibleRange(0, 3);
    expect(cache.getRow(1)).toEqual({ state: "failed", message: "connection lost" });
    fail = false;
    await cache.setVisibleRange(0, 4);
    expect(cache.getRow(1).state).toBe("failed");
    await cache.retry();
    expect(cache.getRow(1)).toEqual({ state: "loaded", row: 1 });
  });
});
