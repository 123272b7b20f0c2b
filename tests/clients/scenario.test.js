// One whole session as the user interface runs it, with the Connect client:
// add a folder, watch progress, compress four ways, look at every thumbnail,
// original and result, restore everything, and find every original back
// byte for byte with nothing left behind.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";

import { Service } from "./gen/rpc_pb.js";
import { Status, fetchImage, filesBelow, include, settled, sha256, subscribe, tempDir } from "./lib/calls.js";
import { makeConnectClient } from "./lib/clients.js";
import { writeImage } from "./lib/images.js";
import { baseUrl } from "./lib/server.js";

const cacheDir = process.env.CORE_CACHE_DIR;

const TYPES = { ".jpg": "image/jpeg", ".png": "image/png", ".gif": "image/gif", ".webp": "image/webp" };
const typeOf = (path) => TYPES[path.slice(path.lastIndexOf("."))];

// The cache files that belong to images below `root`: their names are the
// base64url spelling of the image's path.
function cacheFiles(sub, root) {
  const all = existsSync(join(cacheDir, sub)) ? filesBelow(join(cacheDir, sub)) : [];
  return all.filter((file) => Buffer.from(file.split("/").pop(), "base64url").toString().startsWith(`${root}/`));
}

// Width and height of a PNG, from its header.
function pngSize(bytes) {
  assert.equal(bytes.subarray(1, 4).toString("latin1"), "PNG", "not a PNG");
  return [bytes.readUInt32BE(16), bytes.readUInt32BE(20)];
}

test("a user's session from include to restore", { timeout: 300000 }, async () => {
  assert.ok(cacheDir, "CORE_CACHE_DIR is not set: start the tests with run.sh");
  const client = makeConnectClient(Service, baseUrl);
  const dir = tempDir("photos");
  const out = tempDir("exports");
  mkdirSync(join(dir, "trip"));

  // How each picture is to be compressed.
  const plan = {
    "g1.gif": { place: "in place" },
    "j1.jpg": { place: "in place" },
    "p1.png": { place: "in place" },
    "t.jpg": { place: "in place", target: true },
    "trip/g2.gif": { place: "elsewhere" },
    "trip/j2.jpg": { place: "elsewhere" },
    "trip/p2.png": { place: "elsewhere" },
    "w.png": { place: "in place", webp: true },
  };
  const originals = {};
  for (const [k, name] of Object.keys(plan).entries()) {
    const [w, h] = name === "t.jpg" ? [1200, 900] : [240 + 40 * k, 180 + 20 * k];
    originals[name] = sha256(writeImage(join(dir, name), w, h, k + 1));
  }
  const names = Object.keys(plan).sort();

  const progress = await subscribe(client);
  const final = (await include(client, [dir])).at(-1);
  assert.equal(final.done, true);
  assert.deepEqual(final.images.map((i) => i.path), names.map((n) => join(dir, n)));
  const image = Object.fromEntries(final.images.map((i, k) => [names[k], i]));
  const ids = (pick) => names.filter(pick).map((n) => image[n].id);

  const targetSize = (image["t.jpg"].originalSize * 2n) / 5n;
  const requests = [
    { ids: ids((n) => plan[n].place === "in place" && !plan[n].webp && !plan[n].target) },
    { ids: ids((n) => plan[n].place === "elsewhere"), options: { outputDir: out } },
    { ids: ids((n) => plan[n].webp), options: { format: "webp_lossy" } },
    { ids: ids((n) => plan[n].target), options: { targetSize } },
  ];
  for (const request of requests) assert.equal((await client.compress(request)).success, true);

  const all = names.map((n) => image[n].id);
  assert.ok(await settled(progress, all), `events so far: ${progress.events.length}`);
  for (const name of names) {
    assert.deepEqual(progress.of(image[name].id), ["START", "SUCCESS"], name);
  }

  // Every thumbnail, original and result, as the interface shows them.
  for (const name of names) {
    const { id, originalSize } = image[name];
    const thumbnail = await fetchImage(id, "thumbnail");
    assert.equal(thumbnail.status, 200, `${name} thumbnail`);
    assert.equal(thumbnail.type, "image/png");
    const [tw, th] = pngSize(thumbnail.body);
    assert.ok(tw > 0 && th > 0 && tw <= 1200 && th <= 900, `${name} thumbnail is ${tw}x${th}`);

    const original = await fetchImage(id, "original");
    assert.equal(original.status, 200, `${name} original`);
    assert.equal(sha256(original.body), originals[name], `${name}: the original served is not the original`);
    assert.equal(original.type, typeOf(name));

    const result = await fetchImage(id, "compressed");
    assert.equal(result.status, 200, `${name} compressed`);
    const where = plan[name].place === "elsewhere" ? join(out, name.split("/").pop()) : join(dir, name);
    const resultPath = plan[name].webp ? `${where}.webp` : where;
    assert.ok(result.body.equals(readFileSync(resultPath)), `${name}: served result differs from ${resultPath}`);
    assert.equal(result.type, typeOf(resultPath));
    const success = progress.events.find((e) => e.id === id && e.status === Status.SUCCESS);
    assert.equal(success.compressedSize, BigInt(result.body.length), name);
    assert.ok(success.compressedSize < originalSize, `${name}: ${success.compressedSize} is not below ${originalSize}`);
    if (plan[name].target) assert.ok(success.compressedSize <= targetSize, `${success.compressedSize} > target ${targetSize}`);
  }

  // On disk: results in place, the WebP beside its (removed) original, the
  // others in the output folder, a backup for everything replaced.
  assert.deepEqual(filesBelow(dir), names.map((n) => (plan[n].webp ? `${n}.webp` : n)).sort());
  assert.deepEqual(filesBelow(out), ["g2.gif", "j2.jpg", "p2.png"]);
  const inPlace = names.filter((n) => plan[n].place === "in place");
  assert.equal(cacheFiles("backup", dir).length, inPlace.length);
  assert.equal(cacheFiles("thumbnail", dir).length, names.length);

  assert.equal((await client.restore({ ids: all })).success, true);
  assert.deepEqual(filesBelow(dir), names);
  for (const name of names) {
    assert.equal(sha256(readFileSync(join(dir, name))), originals[name], `${name} is not back byte for byte`);
    assert.equal((await fetchImage(image[name].id, "compressed")).status, 404);
  }
  assert.deepEqual(filesBelow(out), []);
  assert.deepEqual(cacheFiles("backup", dir), []);

  // Removing the images takes their thumbnails too: nothing of theirs is left
  // in the cache, not even a temporary file.
  assert.equal((await client.remove({ ids: all })).success, true);
  assert.deepEqual(cacheFiles("", dir), []);
  // Besides backups and thumbnails the cache holds only the journal of replacements.
  assert.deepEqual(filesBelow(cacheDir).filter((f) => !/^(backup|thumbnail)\/|^journal\.db(-wal|-shm)?$/.test(f)), []);
  assert.equal((await fetchImage(image["p1.png"].id, "original")).status, 404);
  assert.ok(existsSync(join(dir, "p1.png")) && statSync(join(dir, "p1.png")).size > 0);
  await progress.close();
});
