// Turning a rejected command into something a screen can show: every screen
// passes rejections through these.

export const DEFAULT_ERROR_FALLBACK = "An AWS request failed";

// The back end's AWS error record.
export interface AwsError {
  message: string;
  userMessage: string;
  service: string;
  operation: string;
  profile: string | null;
  region: string | null;
  resource: string | null;
  sourceService: string | null;
  sourceOperation: string | null;
  providerKind: string | null;
  awsErrorCode: string | null;
  awsRequestId: string | null;
  raw: string | null;
  errorChain: string[] | null;
  httpStatus?: number;
  failureKind: string;
  retryable: boolean | null;
}

export type NormalizedError = AwsError | Error;

type Loose = Record<string, unknown>;

function isObject(value: unknown): value is Loose {
  return typeof value === "object" && value !== null;
}

function hasAwsShape(value: unknown): value is AwsError {
  return (
    isObject(value) &&
    typeof value.message === "string" &&
    typeof value.userMessage === "string" &&
    typeof value.service === "string" &&
    typeof value.operation === "string" &&
    typeof value.failureKind === "string"
  );
}

const text = (value: unknown): string | null => (typeof value === "string" ? value : null);

function completeAwsShape(value: Loose, fallback: string): AwsError {
  const message = (value.message as string).trim() || fallback;
  const userMessage = typeof value.userMessage === "string" ? value.userMessage.trim() : "";
  const completed: AwsError = {
    message,
    userMessage: userMessage || message,
    service: text(value.service) ?? "unknown",
    operation: text(value.operation) ?? "unknown",
    profile: text(value.profile),
    region: text(value.region),
    resource: text(value.resource),
    sourceService: text(value.sourceService),
    sourceOperation: text(value.sourceOperation),
    providerKind: text(value.providerKind),
    awsErrorCode: text(value.awsErrorCode),
    awsRequestId: text(value.awsRequestId),
    raw: text(value.raw),
    errorChain: Array.isArray(value.errorChain)
      ? value.errorChain.filter((entry): entry is string => typeof entry === "string")
      : null,
    failureKind: text(value.failureKind) ?? "unknown",
    retryable: typeof value.retryable === "boolean" ? value.retryable : null,
  };
  if (typeof value.httpStatus === "number") completed.httpStatus = value.httpStatus;
  return completed;
}

export function normalizeCommandError(error: unknown, fallback = DEFAULT_ERROR_FALLBACK): NormalizedError {
  if (hasAwsShape(error)) return error;
  if (isObject(error)) {
    if (hasAwsShape(error.error)) return error.error;
    if (hasAwsShape(error.awsError)) return error.awsError;
  }
  if (isObject(error) && typeof error.message === "string") {
    const detailed = ["userMessage", "awsErrorCode", "awsRequestId"].some((key) => typeof error[key] === "string");
    if (detailed) return completeAwsShape(error, fallback);
    return new Error(error.message.trim() || fallback);
  }
  // Reached only by an Error whose message is not a string.
  if (error instanceof Error) return error.message.trim() ? error : new Error(fallback);
  if (typeof error === "string") return new Error(error.trim() || fallback);
  return new Error(fallback);
}

export function commandErrorMessage(error: unknown, fallback = DEFAULT_ERROR_FALLBACK): string {
  const normalized = normalizeCommandError(error, fallback);
  if ("userMessage" in normalized && normalized.userMessage) return normalized.userMessage;
  return normalized.message || fallback;
}

export type AwsFailureClass = "expired" | "denied" | "badKeys" | "clock" | "noCredentials" | "config" | "network" | "other";

const CODE_CLASSES: Array<[AwsFailureClass, string[]]> = [
  [
    "expired",
    [
      "ExpiredToken",
      "ExpiredTokenException",
      "TokenRefreshRequired",
      "UnauthorizedException",
      "InvalidGrantException",
      "TOKEN_EXPIRED",
      "USER_CREDENTIALS_CHANGED",
    ],
  ],
  ["denied", ["AccessDenied", "AccessDeniedException"]],
  ["badKeys", ["InvalidClientTokenId", "UnrecognizedClientException", "InvalidAccessKeyId"]],
  ["clock", ["SignatureDoesNotMatch", "InvalidSignatureException", "RequestTimeTooSkewed", "RequestExpired"]],
];

// The kind of credentials or access problem, by error code, then by the
// credential provider's kind, then by the failure kind.
export function classifyAwsFailure(error: AwsError): AwsFailureClass {
  for (const [kind, codes] of CODE_CLASSES) {
    if (error.awsErrorCode && codes.includes(error.awsErrorCode)) return kind;
  }
  if (error.providerKind === "credentialsNotLoaded" || error.providerKind === "tokenNotLoaded") return "noCredentials";
  if (error.failureKind === "config") return "config";
  if (error.failureKind === "dispatch" || error.failureKind === "timeout") return "network";
  return "other";
}
