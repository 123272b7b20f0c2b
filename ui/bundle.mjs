// Bundles src/main.tsx into OUT_DIR/assets/<name>-<hash>.{js,css} and writes
// OUT_DIR/index.html that loads them (no inline script or style: the page is
// served under a Content-Security-Policy of default-src 'self').
//   node bundle.mjs OUT_DIR
import { mkdirSync, readFileSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { basename, dirname, join } from "node:path";
import { gzipSync } from "node:zlib";
import { build } from "esbuild";

const out = process.argv[2];
if (!out) throw new Error("usage: node bundle.mjs OUT_DIR");
const tmp = join(dirname(out), `.${basename(out)}.tmp`);
rmSync(tmp, { recursive: true, force: true });

const result = await build({
  entryPoints: ["src/main.tsx"],
  bundle: true,
  minify: true,
  format: "esm",
  target: ["chrome110", "firefox115", "safari16"],
  outdir: join(tmp, "assets"),
  entryNames: "[name]-[hash]",
  assetNames: "[name]-[hash]",
  jsx: "automatic",
  jsxImportSource: "preact",
  legalComments: "none",
  metafile: true,
  logLevel: "warning",
});

const outputs = Object.keys(result.metafile.outputs).map((p) => basename(p));
const js = outputs.filter((n) => n.endsWith(".js"));
const css = outputs.filter((n) => n.endsWith(".css"));
if (js.length !== 1 || css.length !== 1) throw new Error(`unexpected bundle outputs: ${outputs}`);

const template = readFileSync("index.html", "utf8");
const html = template
  .replace("<!-- STYLES -->", `<link rel="stylesheet" href="/assets/${css[0]}">`)
  .replace("<!-- SCRIPTS -->", `<script type="module" src="/assets/${js[0]}"></script>`);
writeFileSync(join(tmp, "index.html"), html);

let raw = 0;
let zipped = 0;
for (const name of [...js, ...css]) {
  const bytes = readFileSync(join(tmp, "assets", name));
  raw += bytes.length;
  zipped += gzipSync(bytes, { level: 9 }).length;
}
mkdirSync(dirname(out), { recursive: true });
rmSync(out, { recursive: true, force: true });
renameSync(tmp, out);
console.log(`page: ${js[0]}, ${css[0]}: ${(raw / 1024).toFixed(1)} KiB, ${(zipped / 1024).toFixed(1)} KiB gzip`);
