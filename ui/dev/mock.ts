// A stand-in for core when working on the page alone: serves the built page
// and answers the Service and Page methods from memory, "compressing" with a
// timer (the result is the original's bytes, reported at 60% of its size).
// Not used by the tests, which run against the real core.
//   dev/mock.sh OUT_DIR [PORT]
import { createReadStream, readdirSync, readFileSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { extname, join } from "node:path";
import { homedir } from "node:os";

import { create } from "@bufbuild/protobuf";
import type { ConnectRouter } from "@connectrpc/connect";
import { connectNodeAdapter } from "@connectrpc/connect-node";

import {
  type ImageInfo,
  ImageInfo_State as State,
  ImageInfoSchema,
  type ImagesEvent,
  ImagesEventSchema,
  Page,
  Service,
} from "../gen/rpc_pb";

const [dist, portText] = process.argv.slice(2);
if (!dist) throw new Error("usage: mock OUT_DIR [PORT]");
const images = new Map<bigint, ImageInfo>();
let nextId = 1n;
const watchers = new Set<(e: ImagesEvent) => void>();
const queue: bigint[] = [];

function kind(path: string): string {
  try {
    const head = readFileSync(path).subarray(0, 4);
    if (head[0] === 0xff && head[1] === 0xd8) return "jpg";
    if (head.toString("latin1", 1, 4) === "PNG") return "png";
    if (head.toString("latin1", 0, 3) === "GIF") return "gif";
  } catch {}
  return "";
}

function broadcast(changed: ImageInfo[], removed: bigint[] = []) {
  const event = create(ImagesEventSchema, { images: changed.map((i) => create(ImageInfoSchema, i)), removed });
  for (const w of watchers) w(event);
}

function walk(path: string, found: string[]) {
  const st = statSync(path, { throwIfNoEntry: false });
  if (!st) return;
  if (st.isDirectory()) {
    for (const name of readdirSync(path).sort()) walk(join(path, name), found);
  } else if (st.isFile() && kind(path)) {
    found.push(path);
  }
}

setInterval(() => {
  const id = queue.shift();
  const img = id === undefined ? undefined : images.get(id);
  if (!img) return;
  img.state = State.COMPRESSING;
  broadcast([img]);
  setTimeout(() => {
    img.state = img.path.includes("fail") ? State.FAILED : State.COMPRESSED;
    img.error = img.state === State.FAILED ? "COMPRESS_LARGER" : "";
    img.compressedSize = (img.originalSize * 6n) / 10n;
    broadcast([img]);
  }, 400);
}, 300);

function routes(router: ConnectRouter) {
  router.service(Service, {
    async *include(req) {
      const found: string[] = [];
      for (const p of req.paths) walk(p, found);
      const added: ImageInfo[] = [];
      for (const path of found) {
        if ([...images.values()].some((i) => i.path === path)) continue;
        const info = create(ImageInfoSchema, { id: nextId++, path, originalSize: BigInt(statSync(path).size), format: kind(path) });
        images.set(info.id, info);
        added.push(info);
      }
      yield { included: BigInt(found.length), sampleName: found.at(-1) ?? "" };
      broadcast(added);
      yield { done: true, included: BigInt(added.length), images: added.map((i) => ({ id: i.id, path: i.path, originalSize: i.originalSize })) };
    },
    async compress(req) {
      const changed = [];
      for (const id of req.ids) {
        const img = images.get(id);
        if (!img) continue;
        img.state = State.WAITING;
        queue.push(id);
        changed.push(img);
      }
      broadcast(changed);
      return { success: true };
    },
    async restore(req) {
      const changed = [];
      for (const id of req.ids) {
        const img = images.get(id);
        if (img) {
          img.state = State.RESTORED;
          img.compressedSize = 0n;
          changed.push(img);
        }
      }
      broadcast(changed);
      return { success: true };
    },
    async remove(req) {
      for (const id of req.ids) images.delete(id);
      broadcast([], req.ids);
      return { success: true };
    },
    async *subscribeTick(_req, ctx) {
      while (!ctx.signal.aborted) {
        await new Promise((r) => setTimeout(r, 1000));
        yield { timestamp: BigInt(Math.floor(Date.now() / 1000)) };
      }
    },
  });
  router.service(Page, {
    async images() {
      return { images: [...images.values()] };
    },
    async listDirectory(req) {
      const path = req.path || homedir();
      const entries = readdirSync(path, { withFileTypes: true }).map((d) => {
        const full = join(path, d.name);
        const st = statSync(full, { throwIfNoEntry: false });
        return { name: d.name, isDir: d.isDirectory(), isLink: d.isSymbolicLink(), size: BigInt(st?.size ?? 0), isImage: d.isFile() && !!kind(full) };
      });
      entries.sort((a, b) => Number(b.isDir) - Number(a.isDir) || (a.name < b.name ? -1 : 1));
      const parent = path === "/" ? "" : path.replace(/\/[^/]*$/, "") || "/";
      return { path, parent, entries };
    },
    async *watchImages(_req, ctx) {
      const pending: ImagesEvent[] = [create(ImagesEventSchema, { images: [...images.values()].filter((i) => i.state === State.WAITING || i.state === State.COMPRESSING) })];
      let wake = () => {};
      const listener = (e: ImagesEvent) => {
        pending.push(e);
        wake();
      };
      watchers.add(listener);
      try {
        while (!ctx.signal.aborted) {
          while (pending.length) yield pending.shift()!;
          await new Promise<void>((r) => { wake = r; ctx.signal.addEventListener("abort", () => r()); });
        }
      } finally {
        watchers.delete(listener);
      }
    },
    async serverInfo() {
      return { home: homedir(), version: "mock", features: ["output_dir", "webp_lossy", "webp_lossless", "target_size", "max_dimensions", "quality", "lossless", "metadata", "keep_dates"], workers: 1 };
    },
  });
}

const api = connectNodeAdapter({ routes });
const types: Record<string, string> = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" };
createServer((req, res) => {
  const url = new URL(req.url ?? "/", "http://localhost");
  if (url.pathname === "/info") {
    res.writeHead(200, { "Content-Type": "application/json" }).end('{"ack":true}');
    return;
  }
  if (url.pathname.startsWith("/Service/") || url.pathname.startsWith("/Page/")) return api(req, res);
  const image = /^\/image\/(\d+)\/(original|compressed|thumbnail)$/.exec(url.pathname);
  if (image) {
    const img = images.get(BigInt(image[1]!));
    if (!img || (image[2] === "compressed" && img.state !== State.COMPRESSED)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "Content-Type": `image/${img.format === "jpg" ? "jpeg" : img.format}` });
    createReadStream(img.path).pipe(res);
    return;
  }
  const file = url.pathname === "/" ? "index.html" : url.pathname.slice(1);
  try {
    const body = readFileSync(join(dist, file));
    res.writeHead(200, {
      "Content-Type": types[extname(file)] ?? "application/octet-stream",
      "Content-Security-Policy": "default-src 'self'; img-src 'self' blob: data:; style-src 'self'; frame-ancestors 'none'",
    });
    res.end(body);
  } catch {
    res.writeHead(404).end();
  }
}).listen(Number(portText ?? 8090), "127.0.0.1", () => console.log(`mock on http://127.0.0.1:${portText ?? 8090}/`));
