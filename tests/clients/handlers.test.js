// The RPC handlers through the real server, with real files and the real
// encoders, once per third-party client.
import assert from "node:assert/strict";
import { mkdirSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";

import { CompressSyncResponse_Status, Service } from "./gen/rpc_pb.js";
import { Status, fetchImage, include, settled, subscribe, tempDir } from "./lib/calls.js";
import { CLIENTS } from "./lib/clients.js";
import { writeImage } from "./lib/images.js";
import { baseUrl, eventually } from "./lib/server.js";

const UNKNOWN = 2;

// Not a picture any encoder takes, named like one.
const BMP = Buffer.concat([Buffer.from("BM"), Buffer.alloc(200, 7)]);

for (const { name, make } of CLIENTS) {
  describe(name, () => {
    const client = make(Service, baseUrl);

    test("Include: new images in path order, then nothing new on a second walk", async () => {
      const dir = tempDir("include");
      for (const file of ["a.png", "c.gif", "b.jpg"]) writeImage(join(dir, file), 64, 48);
      writeFileSync(join(dir, "notes.txt"), "not an image");

      const first = await include(client, [dir]);
      const final = first.at(-1);
      assert.equal(final.done, true);
      assert.equal(final.included, 3n);
      assert.equal(final.sampleName, "c.gif");
      assert.deepEqual(final.images.map((i) => i.path), ["a.png", "b.jpg", "c.gif"].map((f) => join(dir, f)));
      for (const [k, image] of final.images.entries()) {
        assert.equal(image.originalSize, BigInt(statSync(image.path).size));
        assert.equal(image.compressedSize, 0n);
        if (k > 0) assert.ok(image.id > final.images[k - 1].id, "ids increase in path order");
      }

      const again = (await include(client, [dir])).at(-1);
      assert.equal(again.done, true);
      assert.equal(again.included, 0n);
      assert.equal(again.images.length, 0);
      assert.equal(again.sampleName, "c.gif");

      const nothing = await include(client, []);
      assert.equal(nothing.length, 1);
      assert.equal(nothing[0].done, true);
      assert.equal(nothing[0].included, 0n);
      assert.equal(nothing[0].sampleName, "");
    });

    // A walk of tens of thousands of files lasts well over 50 ms, so the
    // ticker reports it while it runs.
    test("Include: progress while a long walk runs, the final message last", { timeout: 60000 }, async () => {
      const dir = tempDir("walk");
      const files = 30000;
      for (let d = 0; d < 30; d++) {
        mkdirSync(join(dir, `d${d}`));
        for (let f = 0; f < files / 30; f++) writeFileSync(join(dir, `d${d}`, `${f}.png`), "");
      }
      const messages = await include(client, [dir]);
      const final = messages.at(-1);
      assert.equal(final.done, true);
      assert.equal(final.included, BigInt(files));
      assert.equal(final.images.length, files);
      const progress = messages.slice(0, -1);
      assert.ok(progress.length >= 1, "no progress message during the walk");
      let seen = 0n;
      for (const m of progress) {
        assert.equal(m.done, false);
        assert.equal(m.images.length, 0);
        assert.ok(m.included >= seen && m.included <= BigInt(files), `progress count ${m.included}`);
        seen = m.included;
      }
    });

    // A file name that is not UTF-8 cannot travel in a message: the walk
    // skips it and everything else goes through.
    test("Include: a name that is not UTF-8 does not break the call", async () => {
      const dir = tempDir("utf8");
      writeImage(join(dir, "good.png"), 32, 32);
      writeFileSync(Buffer.concat([Buffer.from(`${dir}/bad-`), Buffer.from([0xff, 0xfe]), Buffer.from(".png")]), BMP);
      const final = (await include(client, [dir])).at(-1);
      assert.deepEqual(final.images.map((i) => i.path), [join(dir, "good.png")]);
    });

    test("CompressProgress: START then SUCCESS or FAILED per image, to the newest subscriber only, also after an older one ends", { timeout: 120000 }, async () => {
      const dir = tempDir("progress");
      const out = tempDir("progress-out");
      writeImage(join(dir, "a.jpg"), 320, 240, 1);
      writeImage(join(dir, "b.png"), 200, 150, 2);
      writeFileSync(join(dir, "c.png"), BMP);
      writeImage(join(dir, "d.gif"), 120, 90, 3);
      const [a, b, c, d] = (await include(client, [dir])).at(-1).images;

      const older = await subscribe(client);
      const newer = await subscribe(client);
      assert.equal((await client.compress({ ids: [a.id, b.id, c.id], options: { outputDir: out } })).success, true);
      assert.ok(await settled(newer, [a.id, b.id, c.id]), `events: ${JSON.stringify(newer.events, (_, v) => (typeof v === "bigint" ? `${v}` : v))}`);
      assert.deepEqual(newer.of(a.id), ["START", "SUCCESS"]);
      assert.deepEqual(newer.of(b.id), ["START", "SUCCESS"]);
      assert.deepEqual(newer.of(c.id), ["START", "FAILED"]);
      const success = newer.events.find((e) => e.id === a.id && e.status === Status.SUCCESS);
      assert.equal(success.compressedSize, BigInt(statSync(join(out, "a.jpg")).size));
      assert.ok(success.compressedSize < a.originalSize);
      assert.equal(newer.events.find((e) => e.status === Status.FAILED).error, "FORMAT_NOT_SUPPORTED");
      assert.equal(older.events.length, 0, "a replaced subscriber heard events");

      // The older subscription ends; the slot is the newer one's, so it keeps hearing events.
      await older.close();
      await client.compress({ ids: [d.id], options: { outputDir: out } });
      assert.ok(await settled(newer, [d.id]), "the newest subscriber lost its events when an older one ended");
      assert.deepEqual(newer.of(d.id), ["START", "SUCCESS"]);
      assert.equal(older.events.length, 0);
      await newer.close();
    });

    test("CompressSync: the result's place, size and type; errors as UNKNOWN with the text", { timeout: 60000 }, async () => {
      const dir = tempDir("sync");
      const out = tempDir("sync-out");
      writeImage(join(dir, "p.jpg"), 320, 240);
      writeFileSync(join(dir, "x.png"), BMP);

      const reply = await client.compressSync({ path: join(dir, "p.jpg"), options: { outputDir: out } });
      assert.equal(reply.status, CompressSyncResponse_Status.SUCCESS);
      assert.equal(reply.type, "jpg");
      assert.equal(reply.compressedPath, join(out, "p.jpg"));
      assert.equal(reply.compressedSize, BigInt(statSync(reply.compressedPath).size));

      await assert.rejects(client.compressSync({ path: join(dir, "x.png") }), (err) => {
        assert.equal(err.code, UNKNOWN);
        assert.match(err.message, /FORMAT_NOT_SUPPORTED/);
        return true;
      });
    });
  });
}
