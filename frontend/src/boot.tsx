import "@fontsource-variable/inter";
import "@fontsource-variable/jetbrains-mono";
import "./index.css";

import { StrictMode } from "react";
import { createRoot } from "react-dom/client";

import { App } from "./app/App";
import { startAnalytics } from "./lib/analytics/client";
import { installTestHooks, recordOpenedUrls } from "./app/testHooks";
import { IpcClient } from "./lib/ipc/client";
import { bridgeTransport } from "./lib/ipc/transport";

// The application, loaded by the entry script (main.tsx) once the static
// first frame is drawn. Start-up's stages, read by bench/startup --marks:
// every module of this chunk evaluated, then the first render asked for.
performance.mark("corvabel:bundle-evaluated");
installTestHooks();
const root = createRoot(document.getElementById("root") as HTMLElement);
const transport = bridgeTransport();
if (transport) {
  // The analytics client (when the build has one) exists before the first render.
  void startAnalytics()
    .catch((error: unknown) => console.warn("Analytics could not start", error))
    .then(() => {
      performance.mark("corvabel:render-started");
      root.render(
        <StrictMode>
          <App ipc={new IpcClient(recordOpenedUrls(transport))} />
        </StrictMode>,
      );
    });
} else {
  document.getElementById("first-screen")?.remove();
  root.render(<p style={{ padding: 32 }}>This page runs inside the corvabel window only.</p>);
}
