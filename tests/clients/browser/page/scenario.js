// The scenario as the application's web view runs it, with the gRPC-Web
// client from npm: include a folder, subscribe to the progress stream,
// compress the pictures four ways, show every thumbnail and every result,
// then restore them all. The page does not judge: it reports what it saw in
// `window.outcome`, and the Node test checks it. The query string names the
// server (`core`), the folder of pictures (`folder`) and the output folder
// (`out`). If the test exposed `window.checkpoint`, the page calls it once
// every picture is on screen and waits for it before restoring.
import { createClient } from "@connectrpc/connect";
import { createGrpcWebTransport } from "@connectrpc/connect-web";

import { CompressProgressResponse_Status as Status, Service } from "/gen/rpc_pb.js";
import { KINDS, PICTURES, optionsFor } from "./plan.js";

const EVENTS_TIMEOUT_MS = 180000;
const IMAGE_TIMEOUT_MS = 30000;

const params = new URLSearchParams(location.search);
const core = params.get("core");
const folder = params.get("folder");
const outputDir = params.get("out");

const outcome = {
  error: null,
  include: null, // {done, included, names}
  compressAnswers: [], // {kind, success}
  events: [], // {id, status, compressedSize, error}, in arrival order
  pictures: [], // per picture, see below
  restoreAnswer: null,
  afterRestore: [], // {id, compressedStatus, originalStatus, originalBytes}
};

function say(text) {
  document.querySelector("#status").textContent = text;
}

function withTimeout(promise, ms, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no answer within ${ms} ms`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// Opens the CompressProgress stream and collects its events. The server sends
// no message to confirm a subscription, but it writes the response header only
// once the subscription is in place, and the transport returns the call to the
// interceptor once that header is in: a Compress call made after that hears
// every event.
async function subscribe() {
  let opened;
  const open = new Promise((resolve) => { opened = resolve; });
  const transport = createGrpcWebTransport({
    baseUrl: core,
    useBinaryFormat: true,
    interceptors: [(next) => async (request) => {
      const response = await next(request);
      opened();
      return response;
    }],
  });
  const controller = new AbortController();
  const reading = (async () => {
    try {
      for await (const e of createClient(Service, transport).compressProgress({}, { signal: controller.signal })) {
        outcome.events.push({
          id: String(e.id),
          status: Status[e.status],
          compressedSize: Number(e.compressedSize),
          error: e.error,
        });
      }
    } catch (err) {
      if (!controller.signal.aborted) throw err;
    }
  })();
  await withTimeout(Promise.race([open, reading]), 10000, "CompressProgress");
  return { reading, close: () => controller.abort() };
}

function finished(id) {
  return outcome.events.some((e) => e.id === id && e.status !== "START");
}

async function allFinished(ids, reading) {
  const deadline = performance.now() + EVENTS_TIMEOUT_MS;
  let failed = null;
  reading.catch((err) => { failed = err; });
  while (!ids.every(finished)) {
    if (failed) throw failed;
    if (performance.now() > deadline) return; // the report shows what is missing
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// Shows a picture from the server and waits until it has loaded or failed.
function show(parent, url, caption) {
  const figure = document.createElement("figure");
  const img = document.createElement("img");
  const label = document.createElement("figcaption");
  label.textContent = caption;
  figure.append(img, label);
  parent.append(figure);
  const settled = new Promise((resolve) => {
    img.addEventListener("load", () => resolve(true), { once: true });
    img.addEventListener("error", () => resolve(false), { once: true });
  });
  img.src = url;
  return withTimeout(settled, IMAGE_TIMEOUT_MS, url).then(
    (loaded) => ({ url, loaded, width: img.naturalWidth, height: img.naturalHeight }),
    () => ({ url, loaded: false, width: img.naturalWidth, height: img.naturalHeight }),
  );
}

function kib(bytes) {
  return `${(bytes / 1024).toFixed(1)} KiB`;
}

async function run() {
  const client = createClient(Service, createGrpcWebTransport({ baseUrl: core, useBinaryFormat: true }));

  say("including the folder");
  const messages = [];
  for await (const m of client.include({ paths: [folder] })) messages.push(m);
  const last = messages.at(-1);
  outcome.include = {
    done: last?.done ?? false,
    included: Number(last?.included ?? 0),
    names: (last?.images ?? []).map((i) => i.path.slice(i.path.lastIndexOf("/") + 1)),
  };
  const byName = new Map((last?.images ?? []).map((i) => [i.path.slice(i.path.lastIndexOf("/") + 1), i]));
  const pictures = PICTURES.map((p) => ({ ...p, info: byName.get(p.name) }));
  const missing = pictures.filter((p) => !p.info).map((p) => p.name);
  if (missing.length) throw new Error(`Include did not register ${missing.join(", ")}`);

  say("subscribing");
  const progress = await subscribe();

  say("compressing");
  for (const kind of Object.keys(KINDS)) {
    const group = pictures.filter((p) => p.kind === kind);
    const options = optionsFor(kind, { outputDir, originalSize: Number(group[0].info.originalSize) });
    const answer = await client.compress({ ids: group.map((p) => p.info.id), options });
    outcome.compressAnswers.push({ kind, success: answer.success });
  }
  const ids = pictures.map((p) => String(p.info.id));
  await allFinished(ids, progress.reading);

  say("showing the pictures");
  const grid = document.querySelector("#pictures");
  const shown = pictures.map(async (p) => {
    const id = String(p.info.id);
    const success = outcome.events.find((e) => e.id === id && e.status === "SUCCESS");
    const card = document.createElement("section");
    const title = document.createElement("h2");
    title.textContent = `${p.name}: ${KINDS[p.kind]}`;
    const sizes = document.createElement("p");
    sizes.textContent = success
      ? `${kib(Number(p.info.originalSize))} → ${kib(success.compressedSize)}`
      : `no result (${outcome.events.filter((e) => e.id === id).map((e) => e.status).join(", ") || "no events"})`;
    card.append(title, sizes);
    grid.append(card);
    const thumbnail = show(card, `${core}/image/${id}/thumbnail`, "thumbnail");
    const result = success ? show(card, `${core}/image/${id}/compressed`, "result") : null;
    return {
      name: p.name,
      kind: p.kind,
      id,
      originalSize: Number(p.info.originalSize),
      thumbnail: await thumbnail,
      result: result && (await result),
    };
  });
  outcome.pictures = await Promise.all(shown);
  say("every picture shown");
  if (window.checkpoint) await window.checkpoint(JSON.parse(JSON.stringify(outcome)));

  say("restoring");
  outcome.restoreAnswer = (await client.restore({ ids: pictures.map((p) => p.info.id) })).success;
  for (const id of ids) {
    const compressed = await fetch(`${core}/image/${id}/compressed`, { cache: "no-store" });
    const original = await fetch(`${core}/image/${id}/original`, { cache: "no-store" });
    const bytes = original.ok ? (await original.arrayBuffer()).byteLength : 0;
    outcome.afterRestore.push({ id, compressedStatus: compressed.status, originalStatus: original.status, originalBytes: bytes });
  }
  progress.close();
  await progress.reading;
  say("restored");
}

try {
  if (!core || !folder || !outputDir) throw new Error("the page needs ?core=…&folder=…&out=…");
  await run();
} catch (err) {
  outcome.error = String(err?.stack ?? err);
  say(`failed: ${err}`);
} finally {
  window.outcome = outcome;
}
