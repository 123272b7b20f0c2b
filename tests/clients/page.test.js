// The service `Page` (the application's own page) through the real server,
// with @connectrpc/connect-node, and the page itself over plain HTTP.
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";

import { ImageInfo_State as State, Page, Service } from "./gen/rpc_pb.js";
import { include, tempDir } from "./lib/calls.js";
import { makeConnectClient } from "./lib/clients.js";
import { writeImage } from "./lib/images.js";
import { baseUrl, eventually } from "./lib/server.js";

const CANCELLED = 1;
const NOT_FOUND = 5;

// Collects the events of one WatchImages stream until close(); resolves once
// the first event (the images waiting or compressing) has arrived.
async function watch(page) {
  const controller = new AbortController();
  const events = [];
  let firstSeen;
  const first = new Promise((resolve) => { firstSeen = resolve; });
  const reading = (async () => {
    try {
      for await (const e of page.watchImages({}, { signal: controller.signal })) {
        events.push(e);
        firstSeen();
      }
    } catch (err) {
      if (err.code !== CANCELLED) throw err;
    } finally {
      firstSeen();
    }
  })();
  await first;
  return {
    events,
    // The latest state seen for id, or undefined.
    stateOf(id) {
      let state;
      for (const e of events) for (const i of e.images) if (i.id === id) state = i.state;
      return state;
    },
    removed: (id) => events.some((e) => e.removed.includes(id)),
    async close() {
      controller.abort();
      await reading;
    },
  };
}

describe("connect-node: Page", () => {
  const page = makeConnectClient(Page, baseUrl);
  const service = makeConnectClient(Service, baseUrl);

  test("ServerInfo names the home folder, the options offered and the workers", async () => {
    const info = await page.serverInfo({});
    assert.ok(info.home.startsWith("/"), info.home);
    assert.ok(info.version.length > 0);
    assert.ok(info.workers >= 1);
    for (const f of ["output_dir", "webp_lossy", "webp_lossless", "target_size", "max_dimensions"]) {
      assert.ok(info.features.includes(f), `feature ${f}: ${info.features}`);
    }
  });

  test("ListDirectory: folders first, images recognised by content, errors in words", async () => {
    const dir = tempDir("list");
    writeImage(join(dir, "b.png"), 20, 10);
    writeFileSync(join(dir, "a.jpg"), "not a picture at all");
    mkdirSync(join(dir, "z"));
    const listing = await page.listDirectory({ path: dir + "/z/.." });
    assert.equal(listing.path, dir);
    assert.deepEqual(
      listing.entries.map((e) => [e.name, e.isDir, e.isImage]),
      [["z", true, false], ["a.jpg", false, false], ["b.png", false, true]],
    );
    assert.equal(listing.entries[1].size, 20n);

    const missing = join(dir, "missing");
    await assert.rejects(page.listDirectory({ path: missing }), (err) => {
      assert.equal(err.code, NOT_FOUND, err.message);
      assert.ok(err.message.includes(`cannot read folder ${missing}: no such file or directory`), err.message);
      return true;
    });
  });

  test("Images and two WatchImages streams follow include, compress and remove", { timeout: 60000 }, async () => {
    const first = await watch(page);
    const second = await watch(page);
    try {
      const dir = tempDir("watch");
      writeImage(join(dir, "a.png"), 64, 48);
      writeImage(join(dir, "b.jpg"), 64, 48);
      const ids = (await include(service, [dir])).at(-1).images.map((i) => i.id);
      assert.equal(ids.length, 2);

      let images = (await page.images({})).images.filter((i) => ids.includes(i.id));
      assert.deepEqual(images.map((i) => [i.path, i.state]), [
        [join(dir, "a.png"), State.IDLE],
        [join(dir, "b.jpg"), State.IDLE],
      ]);

      await service.compress({ ids, options: { outputDir: join(dir, "out") } });
      const done = (w) => ids.every((id) => [State.COMPRESSED, State.FAILED].includes(w.stateOf(id)));
      assert.ok(await eventually(() => done(first) && done(second), 50000), "both streams see the results");
      images = (await page.images({})).images.filter((i) => ids.includes(i.id));
      for (const image of images) {
        assert.equal(image.state, first.stateOf(image.id));
        if (image.state === State.COMPRESSED) assert.ok(image.compressedSize > 0n);
      }
      assert.deepEqual(images.map((i) => i.format), ["png", "jpg"]);

      await service.remove({ ids });
      assert.ok(await eventually(() => ids.every((id) => first.removed(id) && second.removed(id)), 10000));
      assert.equal((await page.images({})).images.filter((i) => ids.includes(i.id)).length, 0);
    } finally {
      await first.close();
      await second.close();
    }
  });

  test("The page is served at / with its security headers", async () => {
    const response = await fetch(`${baseUrl}/`);
    assert.equal(response.status, 200);
    assert.match(response.headers.get("content-type"), /^text\/html/);
    assert.equal(response.headers.get("cache-control"), "no-cache");
    assert.match(response.headers.get("content-security-policy"), /^default-src 'self'/);
    assert.equal(response.headers.get("x-content-type-options"), "nosniff");
    assert.equal(response.headers.get("referrer-policy"), "no-referrer");
    assert.equal((await fetch(`${baseUrl}/assets/no-such-file.js`)).status, 404);
  });
});
