import { describe, expect, it } from "vitest";

import { classifyAwsFailure, commandErrorMessage, normalizeCommandError, type AwsError } from "./errors";

const awsError: AwsError = {
  message: "User is not authorized",
  userMessage: "You lack dynamodb:Scan on orders.",
  service: "dynamodb",
  operation: "Scan",
  profile: "dev",
  region: "eu-west-1",
  resource: null,
  sourceService: null,
  sourceOperation: null,
  providerKind: null,
  awsErrorCode: "AccessDeniedException",
  awsRequestId: "R1",
  raw: null,
  errorChain: [],
  httpStatus: 400,
  failureKind: "service",
  retryable: false,
};

describe("normalizeCommandError", () => {
  it("keeps or unwraps AWS errors and completes partial ones", () => {
    expect(normalizeCommandError(awsError)).toBe(awsError);
    expect(normalizeCommandError({ message: "Scan failed", awsError })).toBe(awsError);
    expect(normalizeCommandError({ error: awsError })).toBe(awsError);

    const partial = normalizeCommandError({
      message: "  denied  ",
      awsErrorCode: "AccessDenied",
      errorChain: ["a", 3, "b"],
      httpStatus: "403",
      retryable: "no",
    }) as AwsError;
    expect(partial).toMatchObject({
      message: "denied",
      userMessage: "denied",
      service: "unknown",
      operation: "unknown",
      failureKind: "unknown",
      profile: null,
      errorChain: ["a", "b"],
      retryable: null,
    });
    expect("httpStatus" in partial).toBe(false);
    expect(classifyAwsFailure(partial)).toBe("denied");
  });

  it("turns everything else into a plain error with a message", () => {
    const cases: Array<[unknown, string]> = [
      ["   ", "An AWS request failed"],
      ["  FILE_CONFLICT: changed on disk ", "FILE_CONFLICT: changed on disk"],
      [{ message: " Table not found " }, "Table not found"],
      [{ message: "" }, "An AWS request failed"],
      [new Error("boom"), "boom"],
      [new Error("  boom  "), "boom"],
      [null, "An AWS request failed"],
      [42, "An AWS request failed"],
    ];
    for (const [input, message] of cases) {
      const normalized = normalizeCommandError(input);
      expect(normalized).toBeInstanceOf(Error);
      expect(normalized.message).toBe(message);
    }
    expect(normalizeCommandError(undefined, "Saving failed").message).toBe("Saving failed");
  });
});

describe("commandErrorMessage", () => {
  it("prefers the user message, then the message, then the fallback", () => {
    expect(commandErrorMessage(awsError, "x")).toBe("You lack dynamodb:Scan on orders.");
    expect(commandErrorMessage("plain", "x")).toBe("plain");
    expect(commandErrorMessage({}, "Could not load the table")).toBe("Could not load the table");
  });
});

describe("classifyAwsFailure", () => {
  it("classifies by code, then provider, then failure kind", () => {
    const cases: Array<[Partial<AwsError>, string]> = [
      [{ awsErrorCode: "ExpiredTokenException", providerKind: "credentialsNotLoaded" }, "expired"],
      [{ awsErrorCode: "USER_CREDENTIALS_CHANGED" }, "expired"],
      [{ awsErrorCode: "UnrecognizedClientException" }, "badKeys"],
      [{ awsErrorCode: "RequestTimeTooSkewed" }, "clock"],
      [{ awsErrorCode: "Throttling", providerKind: "tokenNotLoaded", failureKind: "config" }, "noCredentials"],
      [{ awsErrorCode: null, failureKind: "config" }, "config"],
      [{ awsErrorCode: null, failureKind: "timeout" }, "network"],
      [{ awsErrorCode: null, failureKind: "service" }, "other"],
    ];
    for (const [fields, kind] of cases) {
      expect(classifyAwsFailure({ ...awsError, providerKind: null, ...fields })).toBe(kind);
    }
  });
});
