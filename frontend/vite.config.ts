/// <reference types="vitest/config" />
import tailwindcss from "@tailwindcss/vite";
import react from "@vitejs/plugin-react";
import { defineConfig, type Plugin } from "vite";

// The build lands where the native build asks (CORVABEL_FRONTEND_OUT), so
// several build folders never write into one another's output.
const outDir = process.env.CORVABEL_FRONTEND_OUT ?? "dist";

// Packages the first screen must not load: editors, grids, result readers,
// the SQL checker, the palette's search and the analytics client come when
// first used (lib/area/lazyScreen.tsx, dynamic import()).
const loadedOnFirstUse = [
  "codemirror",
  "@codemirror/",
  "@lezer/",
  "@glideapps/glide-data-grid",
  "apache-arrow",
  "node-sql-parser",
  "posthog-js",
  "flexsearch",
  "cmdk",
];

// Warns when one of those is in what the page loads at start: the entry
// chunk, the application it loads, and the chunks they import statically.
function firstScreenBudget(): Plugin {
  return {
    name: "corvabel-first-screen",
    apply: "build",
    generateBundle(_options, bundle) {
      const chunks = new Map(Object.values(bundle).flatMap((c) => (c.type === "chunk" ? [[c.fileName, c] as const] : [])));
      const atStart = new Set<string>();
      // The entry script loads the application (src/boot.tsx) as soon as the
      // static first frame is drawn: what that imports is at start too.
      const queue = [...chunks.values()].filter((c) => c.isEntry).flatMap((c) => [c.fileName, ...c.dynamicImports]);
      while (queue.length > 0) {
        const name = queue.shift()!;
        if (atStart.has(name)) continue;
        atStart.add(name);
        queue.push(...(chunks.get(name)?.imports ?? []));
      }
      const found = new Set<string>();
      for (const name of atStart) {
        for (const id of Object.keys(chunks.get(name)?.modules ?? {})) {
          const pkg = loadedOnFirstUse.find((p) => id.includes(`/node_modules/${p}`));
          if (pkg) found.add(pkg);
        }
      }
      if (found.size > 0) {
        this.warn(`the first screen loads ${[...found].join(", ")}: import it where it is first used (lazyScreen or import())`);
      }
    },
  };
}

export default defineConfig({
  plugins: [react(), tailwindcss(), firstScreenBudget()],
  base: "/",
  build: {
    outDir,
    emptyOutDir: true,
    sourcemap: false,
    // The page is served from the program itself: no preload polyfill that
    // would need an inline script.
    modulePreload: { polyfill: false },
    rollupOptions: {
      input: "index.html",
      // The grid component's published build places its pure annotations
      // where Rollup cannot use them; the notice says nothing about our code.
      onwarn(warning, warn) {
        if (warning.code === "INVALID_ANNOTATION" && warning.id?.includes("@glideapps/glide-data-grid")) return;
        warn(warning);
      },
      output: {
        entryFileNames: "assets/main-[hash].js",
        assetFileNames: (info) =>
          info.names.some((name) => name.endsWith(".css")) ? "assets/main-[hash][extname]" : "assets/[name]-[hash][extname]",
      },
    },
  },
  test: {
    environment: "jsdom",
    // A loaded machine is slow, never wrong: editors and lazy chunks can take
    // seconds to appear there.
    testTimeout: 30000,
    projects: [
      // Screens and components: each file in a fresh module registry, since
      // their `vi.mock` stand-ins (grids, editors) hold only for their file.
      { extends: true, test: { name: "unit", include: ["src/**/*.test.tsx"], setupFiles: ["src/testSetup.ts"] } },
      // The pure modules' tests mock no module: one worker runs many of them
      // in one environment and one registry, instead of building a document
      // and importing the libraries again for every file (that set-up was
      // most of the run's time on a two-core machine).
      {
        extends: true,
        test: { name: "logic", include: ["src/**/*.test.ts"], setupFiles: ["src/testSetup.ts"], isolate: false },
      },
      // Needs the back end's program (tools/check-contract.sh).
      { extends: true, test: { name: "contract", include: ["src/**/*.contract.ts"], environment: "node" } },
      // Needs PostgreSQL and the DuckDB runner (tools/test-engines.sh).
      { extends: true, test: { name: "engines", include: ["src/**/*.engines.ts"], environment: "node" } },
      // Needs files the back end writes (tools/test-interop.sh).
      { extends: true, test: { name: "interop", include: ["src/**/*.interop.ts"], environment: "node" } },
    ],
  },
});
