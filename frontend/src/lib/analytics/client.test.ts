import http from "node:http";
import type { AddressInfo } from "node:net";
import { gunzipSync } from "node:zlib";

import posthog from "posthog-js";
import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { initAnalytics, trackEvent } from "./client";

// A loopback stand-in for the ingestion service that keeps every event body.
const received: unknown[] = [];
let server: http.Server;
let host = "";

function decode(body: Buffer, contentType: string | undefined): unknown[] {
  let text = body[0] === 0x1f && body[1] === 0x8b ? gunzipSync(body).toString("utf8") : body.toString("utf8");
  if (contentType?.includes("x-www-form-urlencoded")) {
    const data = new URLSearchParams(text).get("data") ?? "";
    text = Buffer.from(data, "base64").toString("utf8");
  }
  const parsed = JSON.parse(text) as unknown;
  if (Array.isArray(parsed)) return parsed;
  const batch = (parsed as { batch?: unknown }).batch;
  return Array.isArray(batch) ? batch : [parsed];
}

beforeAll(async () => {
  server = http.createServer((request, response) => {
    const chunks: Buffer[] = [];
    request.on("data", (chunk: Buffer) => chunks.push(chunk));
    request.on("end", () => {
      if (chunks.length > 0) {
        try {
          received.push(...decode(Buffer.concat(chunks), request.headers["content-type"]));
        } catch {
          // not an event batch
        }
      }
      response.setHeader("access-control-allow-origin", "*");
      response.setHeader("content-type", "application/json");
      response.end("{}");
    });
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  host = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
});

afterAll(() => new Promise<void>((resolve) => server.close(() => resolve())));

describe("the analytics client", () => {
  it("creates no client without a project key", () => {
    expect(initAnalytics(posthog, { projectKey: "", ingestionHost: host })).toBeNull();
  });

  it("sends custom events with their addresses reduced to route patterns", async () => {
    const client = initAnalytics(posthog, { projectKey: "phc_" + "a".repeat(43), ingestionHost: host });
    expect(client).not.toBeNull();
    expect(client!.config.autocapture).toBe(false);
    expect(client!.config.disable_session_recording).toBe(true);
    trackEvent("onboarding_skipped", {
      step: "plain words",
      link: "corvabel://localhost/dsql/dsql-c1-console-1234abcd?x=1",
      $pathname: "/Onboarding/Regions/",
    });
    client!.capture("$pageview", { $current_url: "corvabel://localhost/nowhere/at/all#f" }, { send_instantly: true });
    await expect
      .poll(() => received.find((e) => (e as { event?: string }).event === "onboarding_skipped"), { timeout: 8000 })
      .toBeTruthy();
    const sent = received.find((e) => (e as { event?: string }).event === "onboarding_skipped") as { properties: Record<string, unknown> };
    expect(sent.properties).toMatchObject({
      step: "plain words",
      link: "corvabel://localhost/dsql/:tabId",
      $pathname: "/onboarding/regions",
    });
    const everything = JSON.stringify(received);
    expect(everything).not.toContain("dsql-c1-console");
    expect(everything).not.toContain("nowhere/at");
    expect(everything).not.toContain("$identify");
  }, 15000);
});
