// Progress events of a large batch, through a running core:
//   node bench/clients/progress.js BASE_URL WORK_DIR [IMAGES] [ROUNDS]
// Each round includes a fresh folder of IMAGES small JPEGs and compresses
// them all in one request into an output folder. Rounds alternate between
// a CompressProgress subscriber being open and none. The batch time is
// measured the same way in both: from the Compress call until every result
// file is in the output folder. With a subscriber, every image must have
// sent exactly START then SUCCESS. The server's own CPU time per batch (the
// core process, not its encoders) shows what the events cost it, apart from
// the CPU that the client spends reading them on the same machine.
// CORE_PID names the server process. Prints a Markdown table.
import { copyFileSync, mkdirSync, readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";

import { Service } from "../../tests/clients/gen/rpc_pb.js";
import { include, settled, subscribe } from "../../tests/clients/lib/calls.js";
import { makeConnectClient } from "../../tests/clients/lib/clients.js";
import { writeImage } from "../../tests/clients/lib/images.js";

const [baseUrl, work, imagesArg = "1000", roundsArg = "4"] = process.argv.slice(2);
const count = Number(imagesArg);
const rounds = Number(roundsArg);
const client = makeConnectClient(Service, baseUrl);

const serverPid = Number(process.env.CORE_PID);
const ticksPerSecond = 100; // USER_HZ on Linux
// User + system CPU seconds of the server process itself.
function serverCpu() {
  const fields = readFileSync(`/proc/${serverPid}/stat`, "utf8").split(") ")[1].split(" ");
  return (Number(fields[11]) + Number(fields[12])) / ticksPerSecond;
}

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
  const cpuBefore = serverCpu();
  const start = performance.now();
  await client.compress({ ids, options: { outputDir: out } });
  const isResult = (name) => /^i\d+\.jpg$/.test(name);
  while (readdirSync(out).filter(isResult).length < count) await sleep(5);
  const seconds = (performance.now() - start) / 1000;
  const cpu = serverCpu() - cpuBefore;

  let verdict = "no subscriber";
  if (progress) {
    if (!(await settled(progress, ids, 30000))) throw new Error("events missing");
    await progress.close();
    const wrong = ids.filter((id) => progress.of(id).join() !== "START,SUCCESS");
    if (wrong.length > 0) throw new Error(`${wrong.length} images without START then SUCCESS, e.g. ${wrong[0]}: ${progress.of(wrong[0])}`);
    verdict = `${progress.events.length} events, START then SUCCESS for all ${count}`;
  }
  await client.remove({ ids });
  return { seconds, cpu, verdict };
}

console.log(`${count} JPEGs of 64x64 per batch, compressed into another folder; rounds alternate.`);
console.log();
console.log("| round | subscriber | batch | per image | server CPU | events |");
console.log("|---|---|---|---|---|---|");
const times = { true: [], false: [] };
const cpus = { true: [], false: [] };
for (let r = 0; r < rounds; r++) {
  const subscribed = (r + (process.env.FIRST === "no" ? 1 : 0)) % 2 === 0;
  const { seconds, cpu, verdict } = await batch(r, subscribed);
  times[subscribed].push(seconds);
  cpus[subscribed].push(cpu);
  console.log(`| ${r + 1} | ${subscribed ? "yes" : "no"} | ${seconds.toFixed(2)} s | ${((seconds * 1000) / count).toFixed(2)} ms | ${cpu.toFixed(2)} s | ${verdict} |`);
}
const mean = (v) => v.reduce((a, b) => a + b, 0) / v.length;
const sd = (v) => Math.sqrt(v.reduce((a, b) => a + (b - mean(v)) ** 2, 0) / Math.max(1, v.length - 1));
const summary = (v) => `${mean(v).toFixed(2)} s (sd ${sd(v).toFixed(2)} s, ${v.length} rounds)`;
console.log();
console.log(`Mean batch: ${summary(times.true)} with a subscriber, ${summary(times.false)} without.`);
console.log(`Mean server CPU per batch: ${summary(cpus.true)} with a subscriber, ${summary(cpus.false)} without.`);
