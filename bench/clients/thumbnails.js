// First thumbnail requests through the image endpoint of a running core:
//   node bench/clients/thumbnails.js BASE_URL WORK_DIR [COPIES]
// Writes COPIES 24-megapixel JPEGs (6000x4000) into WORK_DIR, includes them,
// and times the first thumbnail request of each, which builds the thumbnail.
// Prints one line of Markdown; the last line of standard output is the URL
// of the thumbnail now cached, for the wrk runs that follow.
import { copyFileSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";

import { Service } from "../../tests/clients/gen/rpc_pb.js";
import { makeConnectClient } from "../../tests/clients/lib/clients.js";
import { jpeg } from "../../tests/clients/lib/images.js";

const [baseUrl, work, copiesArg = "5"] = process.argv.slice(2);
const copies = Number(copiesArg);
const client = makeConnectClient(Service, baseUrl);

const dir = join(work, "photos24");
mkdirSync(dir, { recursive: true });
const first = join(dir, "p0.jpg");
const bytes = jpeg(6000, 4000, 1);
writeFileSync(first, bytes);
for (let k = 1; k < copies; k++) copyFileSync(first, join(dir, `p${k}.jpg`));

let images = [];
for await (const m of client.include({ paths: [dir] })) images = m.images;

async function get(id) {
  const start = performance.now();
  const response = await fetch(`${baseUrl}/image/${id}/thumbnail`);
  const body = Buffer.from(await response.arrayBuffer());
  const ms = performance.now() - start;
  if (response.status !== 200 || body.subarray(1, 4).toString("latin1") !== "PNG") {
    throw new Error(`thumbnail of ${id}: status ${response.status}, ${body.length} bytes`);
  }
  return ms;
}

const firstTimes = [];
for (const image of images) firstTimes.push(await get(image.id));

const sorted = [...firstTimes].sort((a, b) => a - b);
const ms = (v) => `${v.toFixed(0)} ms`;
console.log(`First request (builds the thumbnail of a 6000x4000 JPEG of ${bytes.length} bytes), ${sorted.length} images, fetch from Node:` +
  ` median ${ms(sorted[Math.floor((sorted.length - 1) / 2)])}, min ${ms(sorted[0])}, max ${ms(sorted.at(-1))}.`);
console.log(`${baseUrl}/image/${images[0].id}/thumbnail`);
