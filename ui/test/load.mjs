// Loads the page's TypeScript modules under node's test runner: esbuild
// bundles them (with the message code they import) into one temporary ES
// module. `load("src/registry.ts", "src/totals.ts")` returns the exports of all.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "esbuild";

const ui = fileURLToPath(new URL("..", import.meta.url));

export async function load(...modules) {
  const dir = mkdtempSync(join(tmpdir(), "page-unit-"));
  const outfile = join(dir, "bundle.mjs");
  try {
    await build({
      stdin: {
        contents: [
          ...modules.map((m) => `export * from "./${m}";`),
          `export { create } from "@bufbuild/protobuf";`,
          `export { ImageInfoSchema, ImagesEventSchema, ImageInfo_State, ImageInfo_Outcome } from "./gen/rpc_pb";`,
        ].join("\n"),
        resolveDir: ui,
        loader: "ts",
      },
      bundle: true,
      format: "esm",
      platform: "node",
      outfile,
      logLevel: "silent",
    });
    return await import(outfile);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}
