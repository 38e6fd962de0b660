import { authKindLabel, ENDS_SOON_MS, remainingTimeText, shortIdentity, timeLeftUntil, useNow } from "./display";
import { Button, Spinner, StatusLine, type Tone } from "./panelParts";

export interface IdentityStatusRowProps {
  authKind: string | null | undefined;
  identityArn?: string | null;
  account?: string | null;
  expiresAt?: string | null;
  isRechecking: boolean;
  onRecheck: () => void;
  onRenew?: () => void;
  renewLabel?: string;
}

export function RecheckButton({ busy, onClick }: { busy: boolean; onClick: () => void }) {
  return (
    <button
      type="button"
      aria-label="Re-check connection"
      title="Re-check connection"
      disabled={busy}
      onClick={onClick}
      className="rounded border px-1 text-xs disabled:opacity-50"
    >
      {busy ? <Spinner /> : "↻"}
    </button>
  );
}

export function IdentityStatusRow({
  authKind,
  identityArn,
  account,
  expiresAt,
  isRechecking,
  onRecheck,
  onRenew,
  renewLabel = "Renew",
}: IdentityStatusRowProps) {
  const now = useNow(30_000, Boolean(expiresAt));
  const left = timeLeftUntil(expiresAt, now);
  const short = identityArn ? shortIdentity(identityArn) : null;
  const kind = authKindLabel(authKind);
  const accountText = account ? `account ${account}` : null;
  let tone: Tone = "success";
  let title = short ? `Signed in as ${short}` : "Signed in";
  let detail = [kind, accountText, left !== null ? `expires in ${remainingTimeText(left)}` : null];
  if (left !== null && left <= ENDS_SOON_MS) {
    if (left > 0) {
      tone = "warning";
      title = `Session expires in ${remainingTimeText(left)}`;
    } else {
      tone = "error";
      title = "Session expired";
    }
    detail = [short, kind, accountText];
  }
  return (
    <StatusLine
      tone={tone}
      title={title}
      detail={detail.filter(Boolean).join(" · ")}
      actions={
        <>
          {tone !== "success" && onRenew && <Button onClick={onRenew}>{renewLabel}</Button>}
          <RecheckButton busy={isRechecking} onClick={onRecheck} />
        </>
      }
    />
  );
}
