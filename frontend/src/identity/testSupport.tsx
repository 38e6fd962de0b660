import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act } from "@testing-library/react";
import type { ReactNode } from "react";
import { vi } from "vitest";

import { IpcClient } from "../lib/ipc/client";
import type { FakeTransport } from "../lib/ipc/fakeTransport";
import { IpcProvider } from "../lib/ipc/IpcProvider";
import { AwsSessionProvider } from "./AwsSessionProvider";

// The providers a sign-in screen runs in, over a fake shell.
export function providers(transport: FakeTransport) {
  const ipc = new IpcClient(transport);
  const queryClient = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  return function Providers({ children }: { children: ReactNode }) {
    return (
      <IpcProvider client={ipc}>
        <QueryClientProvider client={queryClient}>
          <AwsSessionProvider>{children}</AwsSessionProvider>
        </QueryClientProvider>
      </IpcProvider>
    );
  };
}

// Lets timers and the answers they start run, inside act.
export async function advance(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

export function argsOf(transport: FakeTransport, name: string): Array<Record<string, unknown>> {
  return transport.calls.filter((c) => c.name === name).map((c) => JSON.parse(c.argsText) as Record<string, unknown>);
}
