// Progress events of a large batch, through a running core:
//   node bench/progress.js BASE_URL WORK_DIR [IMAGES] [ROUNDS]
// Each round includes a fresh folder of IMAGES small JPEGs and compresses
// them all in one request into an output folder. Rounds alternate between
// a CompressProgress subscriber being open and none. The batch time is
// measured the same way in both: from the Compress call until every result
// file is in the output folder. With a subscriber, every image must have
// sent exactly START then SUCCESS. Prints a Markdown table.
import { copyFileSync, mkdirSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";

import { Service } from "../gen/rpc_pb.js";
import { include, settled, subscribe } from "../lib/calls.js";
import { makeConnectClient } from "../lib/clients.js";
import { writeImage } from "../lib/images.js";

const [baseUrl, work, imagesArg = "1000", roundsArg = "4"] = process.argv.slice(2);
const count = Number(imagesArg);
const rounds = Number(roundsArg);
const client = makeConnectClient(Service, baseUrl);

const sample = join(work, "sample.jpg");
writeImage(sample, 64, 64, 7);

async function batch(round, subscribed) {
  const dir = join(work, `batch${round}`);
  const out = join(work, `batch${round}-out`);
  mkdirSync(dir);
  mkdirSync(out);
  for (let k = 0; k < count; k++) copyFileSync(sample, join(dir, `i${String(k).padStart(5, "0")}.jpg`));
  const images = (await include(client, [dir])).at(-1).images;
  if (images.length !== count) throw new Error(`included ${images.length} of ${count}`);
  const ids = images.map((i) => i.id);

  const progress = subscribed ? await subscribe(client) : null;
  const start = performance.now();
  await client.compress({ ids, options: { outputDir: out } });
  const isResult = (name) => /^i\d+\.jpg$/.test(name);
  while (readdirSync(out).filter(isResult).length < count) await sleep(5);
  const seconds = (performance.now() - start) / 1000;

  let verdict = "no subscriber";
  if (progress) {
    if (!(await settled(progress, ids, 30000))) throw new Error("events missing");
    await progress.close();
    const wrong = ids.filter((id) => progress.of(id).join() !== "START,SUCCESS");
    if (wrong.length > 0) throw new Error(`${wrong.length} images without START then SUCCESS, e.g. ${wrong[0]}: ${progress.of(wrong[0])}`);
    verdict = `${progress.events.length} events, START then SUCCESS for all ${count}`;
  }
  await client.remove({ ids });
  return { seconds, verdict };
}

console.log(`${count} JPEGs of 64x64 per batch, compressed into another folder; rounds alternate.`);
console.log();
console.log("| round | subscriber | batch | per image | events |");
console.log("|---|---|---|---|---|");
const times = { true: [], false: [] };
for (let r = 0; r < rounds; r++) {
  const subscribed = r % 2 === 0;
  const { seconds, verdict } = await batch(r, subscribed);
  times[subscribed].push(seconds);
  console.log(`| ${r + 1} | ${subscribed ? "yes" : "no"} | ${seconds.toFixed(2)} s | ${((seconds * 1000) / count).toFixed(2)} ms | ${verdict} |`);
}
const median = (v) => [...v].sort((a, b) => a - b)[Math.floor((v.length - 1) / 2)];
console.log();
console.log(`Median batch: ${median(times.true).toFixed(2)} s with a subscriber, ${median(times.false).toFixed(2)} s without.`);
