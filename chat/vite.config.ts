import { defineConfig } from "vitest/config";

// Served from the built-in content under "/here/"; the entry document is "/here/index.html".
export default defineConfig({
  base: "/here/",
  build: {
    emptyOutDir: true,
    // The page's policy allows no inline script: the preload helper stays in the bundle.
    modulePreload: { polyfill: false },
    rollupOptions: {
      output: { manualChunks: { react: ["react", "react-dom"], markdown: ["react-markdown"] } },
    },
  },
  test: {
    environment: "jsdom",
    globals: true,
    setupFiles: ["test/setup.ts"],
    include: ["test/**/*.test.ts", "test/**/*.test.tsx"],
  },
});
