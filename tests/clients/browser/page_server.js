// The web server of the browser test: serves the page, the generated message
// code and the npm packages it imports, on a free port of 127.0.0.1. The page
// loads the packages as ES modules through an import map built from their
// package.json "exports", so no bundler is needed.
import { readFile } from "node:fs/promises";
import { createServer } from "node:http";
import { extname, join, normalize, sep } from "node:path";
import { fileURLToPath } from "node:url";

const clients = fileURLToPath(new URL("..", import.meta.url));

// URL prefix -> folder served below it. Nothing else is served.
const ROOTS = {
  "/page/": join(clients, "browser", "page"),
  "/gen/": join(clients, "gen"),
  "/node_modules/": join(clients, "node_modules"),
};

// The packages the page imports by bare name, with their own imports.
const PACKAGES = ["@bufbuild/protobuf", "@connectrpc/connect", "@connectrpc/connect-web"];

const TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8" };

// {"imports": {"@bufbuild/protobuf/wire": "/node_modules/@bufbuild/protobuf/dist/esm/wire/index.js", ...}}
async function importMap() {
  const imports = {};
  for (const name of PACKAGES) {
    const manifest = JSON.parse(await readFile(join(clients, "node_modules", name, "package.json"), "utf8"));
    for (const [subpath, target] of Object.entries(manifest.exports)) {
      let file = target.import;
      if (typeof file === "object") file = file.default;
      if (typeof file !== "string") throw new Error(`${name}${subpath.slice(1)}: no ES module in its exports`);
      imports[name + subpath.slice(1)] = `/node_modules/${name}/${file.replace(/^\.\//, "")}`;
    }
  }
  return { imports };
}

// A path below one of ROOTS, or null for anything else (.. included).
function fileOf(urlPath) {
  for (const [prefix, root] of Object.entries(ROOTS)) {
    if (!urlPath.startsWith(prefix)) continue;
    const file = normalize(join(root, decodeURIComponent(urlPath.slice(prefix.length))));
    return file.startsWith(root + sep) ? file : null;
  }
  return null;
}

// Starts the server; resolves to {origin, requests, close()}. `requests` lists
// every path asked for, for diagnostics.
export async function startPageServer() {
  const map = JSON.stringify(await importMap());
  const requests = [];
  const server = createServer(async (req, res) => {
    const path = new URL(req.url, "http://127.0.0.1").pathname;
    requests.push(path);
    try {
      if (path === "/page/" || path === "/page/index.html") {
        const html = await readFile(join(ROOTS["/page/"], "index.html"), "utf8");
        const body = html.replace("<!-- IMPORT MAP -->", `<script type="importmap">${map}</script>`);
        res.writeHead(200, { "Content-Type": TYPES[".html"] }).end(body);
        return;
      }
      const file = fileOf(path);
      if (req.method !== "GET" || !file || !(extname(file) in TYPES)) throw Object.assign(new Error(), { code: "ENOENT" });
      res.writeHead(200, { "Content-Type": TYPES[extname(file)] }).end(await readFile(file));
    } catch (err) {
      res.writeHead(err.code === "ENOENT" ? 404 : 500, { "Content-Type": "text/plain" }).end(String(err.message));
    }
  });
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", resolve);
  });
  return {
    origin: `http://127.0.0.1:${server.address().port}`,
    requests,
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}
