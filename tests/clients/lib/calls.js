// Helpers that call the service the way a user interface does: an Include
// read to its end, a CompressProgress subscription kept open in the
// background, and the image endpoint over plain HTTP.
import { createHash } from "node:crypto";
import { mkdtempSync, readdirSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { CompressProgressResponse_Status as Status } from "../gen/rpc_pb.js";
import { baseUrl, eventually } from "./server.js";

const CANCELLED = 1;

export { Status };

// Every message of one Include call, the final one last.
export async function include(client, paths) {
  const messages = [];
  for await (const m of client.include({ paths })) messages.push(m);
  return messages;
}

// Opens a CompressProgress stream and collects its events until close().
// Returns once the response header has arrived: the server sends it only
// after the subscription is in place, so no later event can be missed.
export async function subscribe(client) {
  const controller = new AbortController();
  const events = [];
  let opened;
  const open = new Promise((resolve) => { opened = resolve; });
  const reading = (async () => {
    try {
      const options = { signal: controller.signal, onHeader: () => opened() };
      for await (const e of client.compressProgress({}, options)) events.push(e);
    } catch (err) {
      if (err.code !== CANCELLED) throw err;
    } finally {
      opened();
    }
  })();
  await open;
  return {
    events,
    // The events of one image, in arrival order, as status names.
    of: (id) => events.filter((e) => e.id === id).map((e) => Status[e.status]),
    async close() {
      controller.abort();
      await reading;
    },
  };
}

// Waits until every id has a SUCCESS or FAILED event.
export async function settled(subscription, ids, timeoutMs = 120000) {
  const finished = (id) => subscription.events.some((e) => e.id === id && e.status !== Status.START);
  return eventually(() => ids.every(finished), timeoutMs);
}

// GET /image/:id/:type; resolves to { status, type, body }.
export async function fetchImage(id, type, headers = {}) {
  const response = await fetch(`${baseUrl}/image/${id}/${type}`, { headers });
  return {
    status: response.status,
    type: response.headers.get("content-type"),
    body: Buffer.from(await response.arrayBuffer()),
  };
}

export function sha256(bytes) {
  return createHash("sha256").update(bytes).digest("hex");
}

// A fresh directory inside the run's work directory, which run.sh removes.
export function tempDir(prefix) {
  return mkdtempSync(join(process.env.CORE_WORK_DIR || tmpdir(), `${prefix}-`));
}

// Every regular file below `dir`, as paths relative to it, sorted.
export function filesBelow(dir) {
  const out = [];
  const walk = (sub) => {
    for (const name of readdirSync(join(dir, sub))) {
      const rel = sub ? join(sub, name) : name;
      if (statSync(join(dir, rel)).isDirectory()) walk(rel);
      else out.push(rel);
    }
  };
  walk("");
  return out.sort();
}
