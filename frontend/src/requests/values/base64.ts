// Standard base64 (RFC 4648 alphabet with padding), checked strictly: the
// text must decode, and the decoding must encode back to the same text, so
// missing padding or stray bits are refused rather than guessed at.

export const BASE64_MESSAGE = "Enter standard base64 text.";

const STANDARD = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

export function encodeBase64(bytes: readonly number[]): string {
  let binary = "";
  for (let i = 0; i < bytes.length; i += 0x8000) {
    binary += String.fromCharCode(...bytes.slice(i, i + 0x8000));
  }
  return btoa(binary);
}

export function decodeBase64(text: string): number[] | undefined {
  if (!STANDARD.test(text)) return undefined;
  let binary: string;
  try {
    binary = atob(text);
  } catch {
    return undefined;
  }
  const bytes = Array.from(binary, (c) => c.charCodeAt(0));
  return encodeBase64(bytes) === text ? bytes : undefined;
}
