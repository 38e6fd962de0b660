/// <reference types="vitest/config" />
import tailwindcss from "@tailwindcss/vite";
import react from "@vitejs/plugin-react";
import { defineConfig } from "vite";

// The build lands where the native build asks (CORVABEL_FRONTEND_OUT), so
// several build folders never write into one another's output.
const outDir = process.env.CORVABEL_FRONTEND_OUT ?? "dist";

export default defineConfig({
  plugins: [react(), tailwindcss()],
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
    projects: [
      { extends: true, test: { name: "unit", include: ["src/**/*.test.{ts,tsx}"] } },
      // Needs the back end's program (tools/check-contract.sh).
      { extends: true, test: { name: "contract", include: ["src/**/*.contract.ts"], environment: "node" } },
    ],
  },
});
