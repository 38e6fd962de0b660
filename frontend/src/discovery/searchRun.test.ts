import { describe, expect, it, vi } from "vitest";

import { OnboardingFinisher, SearchRun, type SearchRunDeps } from "./searchRun";

// A run whose answer the test settles by hand, with every side effect recorded.
function harness(regions = ["us-east-1"], services: Array<"dynamodb" | "dsql" | "athena"> = ["dynamodb", "dsql"]) {
  let clock = 1_000_000;
  let push: (message: unknown) => void = () => {};
  let settle: { resolve: (v: unknown) => void; reject: (e: unknown) => void } | null = null;
  const track = vi.fn();
  const cancel = vi.fn(() => Promise.resolve(null));
  const notes: string[] = [];
  const deps: SearchRunDeps = {
    run: (_request, onEvent) => {
      push = onEvent;
      return new Promise((resolve, reject) => (settle = { resolve, reject }));
    },
    cancel,
    track,
    note: (label, text) => notes.push(`${label} ${text}`),
    onChange: () => {},
    now: () => clock,
    newId: () => "run-1",
  };
  const run = new SearchRun(deps, { profileName: "prod", regions, services });
  const done = run.start();
  return {
    run,
    done,
    track,
    cancel,
    notes,
    tick: (ms: number) => (clock += ms),
    message: (m: Record<string, unknown>) => push(m),
    answer: async (value: unknown) => {
      settle!.resolve(value);
      await done;
    },
    fail: async (error: unknown) => {
      settle!.reject(error);
      await done;
    },
  };
}

const cellEnd = (service: string, status: string, count?: number) => ({ region: "us-east-1", service, status, count, pages: 1, partial: false });

type Step = "endCells" | "answer" | "cancelledAnswer" | "fail" | "abandon";

async function play(h: ReturnType<typeof harness>, step: Step) {
  switch (step) {
    case "endCells":
      h.message(cellEnd("dynamodb", "done", 30));
      h.message(cellEnd("dsql", "denied"));
      break;
    case "answer":
      await h.answer({ results: [], cancelled: false, durationMs: 2_400 });
      break;
    case "cancelledAnswer":
      await h.answer({ results: [], cancelled: true, durationMs: 900 });
      break;
    case "fail":
      await h.fail("network down");
      break;
    case "abandon":
      h.run.abandon();
      h.run.abandon();
      break;
  }
}

describe("a discovery run ends once", () => {
  it.each<[Step[], { cancelled: boolean; seconds: number; cancelCalls: number }]>([
    [["endCells", "answer", "abandon"], { cancelled: false, seconds: 2, cancelCalls: 0 }],
    [["answer", "endCells", "abandon"], { cancelled: false, seconds: 2, cancelCalls: 0 }],
    [["endCells", "abandon", "answer"], { cancelled: true, seconds: 5, cancelCalls: 1 }],
    [["abandon", "endCells", "cancelledAnswer"], { cancelled: true, seconds: 5, cancelCalls: 1 }],
    [["cancelledAnswer", "abandon"], { cancelled: true, seconds: 1, cancelCalls: 0 }],
    [["fail", "abandon", "endCells"], { cancelled: false, seconds: 5, cancelCalls: 0 }],
    [["abandon", "fail"], { cancelled: true, seconds: 5, cancelCalls: 1 }],
  ])("%j", async (steps, expected) => {
    const h = harness();
    h.tick(5_400);
    for (const step of steps) await play(h, step);
    expect(h.track).toHaveBeenCalledTimes(1);
    expect(h.track.mock.calls[0]![0]).toBe("onboarding_discovery_finished");
    expect(h.track.mock.calls[0]![1]).toMatchObject({ cancelled: expected.cancelled, seconds: expected.seconds, regions: 1 });
    expect(h.cancel).toHaveBeenCalledTimes(expected.cancelCalls);
    if (expected.cancelCalls) expect(h.cancel).toHaveBeenCalledWith("run-1");
  });

  it("reports the totals of the grid and a summary note", async () => {
    const h = harness(["us-east-1", "eu-west-1"], ["dynamodb"]);
    h.message({ region: "us-east-1", service: "dynamodb", status: "running", count: 10, pages: 1 });
    h.message({ region: "us-east-1", service: "dynamodb", status: "done", count: 30, partial: true });
    h.message({ region: "eu-west-1", service: "dynamodb", status: "denied", error: { awsErrorCode: "AccessDeniedException" } });
    expect(h.track).not.toHaveBeenCalled();
    await h.answer({ results: [], cancelled: false, durationMs: 1_600 });
    expect(h.track).toHaveBeenCalledWith("onboarding_discovery_finished", {
      seconds: 2,
      regions: 2,
      dynamodbTables: 30,
      dsqlClusters: 0,
      athenaDatabases: 0,
      denied: 1,
      failed: 0,
      cancelled: false,
    });
    expect(h.notes).toEqual(["AWS Discovery finished · us-east-1: DynamoDB 30 (partial) · eu-west-1: DynamoDB no access (AccessDeniedException)"]);
    expect(h.run.state.grid.cells["us-east-1/dynamodb"]!.pages).toBe(1);
  });

  it("a failed command fails the open cells and keeps the message", async () => {
    const h = harness();
    h.message(cellEnd("dynamodb", "done", 3));
    h.tick(3_000);
    await h.fail({ message: "Token expired", userMessage: "Sign in again", service: "sts", operation: "x", failureKind: "service" });
    expect(h.run.state.failure).toBe("Sign in again");
    expect(h.run.state.grid.cells["us-east-1/dsql"]!.status).toBe("failed");
    expect(h.notes[0]).toBe("AWS The search stopped: Sign in again");
    expect(h.track.mock.calls[0]![1]).toMatchObject({ seconds: 3, failed: 1, cancelled: false });
  });

  it("a cancelled answer fails every open cell", async () => {
    const h = harness();
    h.message(cellEnd("dynamodb", "done", 3));
    await h.answer({ results: [], cancelled: true, durationMs: 0 });
    expect(h.run.state.grid.cells["us-east-1/dsql"]!.status).toBe("failed");
    expect(h.track.mock.calls[0]![1]).toMatchObject({ cancelled: true, failed: 1 });
  });
});

describe("the onboarding finishes once", () => {
  it("takes the first finish and aborts a waiting opening", () => {
    const finisher = new OnboardingFinisher();
    const sent: string[] = [];
    const consoleOpening = finisher.begin();
    expect(finisher.finish(() => sent.push("none"))).toBe(true);
    expect(consoleOpening()).toBe(false);
    expect(finisher.finish(() => sent.push("dynamodb"))).toBe(false);
    expect(sent).toEqual(["none"]);
  });

  it("a second console opening supersedes the first", () => {
    const finisher = new OnboardingFinisher();
    const first = finisher.begin();
    const second = finisher.begin();
    expect(first()).toBe(false);
    expect(second()).toBe(true);
    finisher.abort();
    expect(second()).toBe(false);
  });
});
