// The page's copy of the registry and the counts read from it, under node's
// test runner: merging a snapshot with events, the batch across a reload and
// two tabs, and the totals after Restore, Remove and a server restart.
import assert from "node:assert/strict";
import { before, test } from "node:test";

import { load } from "./load.mjs";

let m;
before(async () => {
  m = await load("src/registry.ts", "src/totals.ts", "src/batchStore.ts");
});

// A registry whose frames run when the test says so, with a clock of its own.
function registry(now = 1000) {
  const frames = [];
  const r = new m.Registry((f) => frames.push(f), () => now);
  r.flush = () => {
    while (frames.length) frames.shift()();
  };
  return r;
}

const S = () => m.ImageInfo_State;
const O = () => m.ImageInfo_Outcome;

function info(id, state, extra = {}) {
  return m.create(m.ImageInfoSchema, {
    id: BigInt(id),
    path: `/p/${id}.jpg`,
    originalSize: 1000n,
    compressedSize: state === S().COMPRESSED ? 600n : 0n,
    state,
    ...extra,
  });
}
const event = (images, removed = []) => m.create(m.ImagesEventSchema, { images, removed: removed.map(BigInt) });

class Storage {
  items = new Map();
  getItem(k) {
    return this.items.get(k) ?? null;
  }
  setItem(k, v) {
    this.items.set(k, String(v));
  }
}

test("a buffered event older than the snapshot does not move a record back; removal leaves the list", () => {
  const r = registry();
  r.replace([info(1, S().COMPRESSED), info(2, S().COMPRESSING), info(3, S().IDLE)], [event([info(1, S().WAITING), info(2, S().WAITING)])]);
  r.flush();
  assert.equal(r.images.get(1).state, S().COMPRESSED, "a finished record stays finished");
  assert.equal(r.images.get(2).state, S().COMPRESSING, "a running record does not go back to waiting");
  // A live event is not stale: it moves a record on.
  r.apply(event([info(1, S().WAITING)]));
  assert.equal(r.images.get(1).state, S().WAITING);
  const membership = r.membership;
  r.apply(event([], [3]));
  assert.equal(r.images.has(3), false);
  assert.ok(r.membership > membership);
});

test("counts are read from the records: kept and stopped are not failures, and Restore and Remove change the summary", () => {
  const r = registry();
  r.replace([1, 2, 3, 4, 5].map((id) => info(id, S().IDLE)), []);
  r.apply(event([1, 2, 3, 4, 5].map((id) => info(id, S().WAITING))));
  r.flush();
  r.apply(event([
    info(1, S().COMPRESSED),
    info(2, S().COMPRESSED),
    info(3, S().FAILED, { outcome: O().KEPT_OPTIMAL, error: "not smaller" }),
    info(4, S().FAILED, { outcome: O().STOPPED }),
  ]));
  r.flush();
  const running = m.countImages(r.batch.ids, r.images);
  assert.deepEqual(running, { total: 5, finished: 4, compressed: 2, kept: 1, stopped: 1, failed: 0, saved: 800 });
  r.apply(event([info(5, S().FAILED, { outcome: O().FAILED_PERMISSION, error: "open /p/5.jpg: permission denied" })]));
  r.flush();
  assert.equal(r.batch, null, "the batch ended");
  const done = m.countImages(r.finished, r.images);
  assert.equal(m.outcomeText(done), "2 images compressed, 1 kept: already optimal, 1 stopped, 1 failed");
  // Restore one: the summary says what is true now.
  r.apply(event([info(1, S().RESTORED)]));
  r.flush();
  assert.equal(m.countImages(r.finished, r.images).compressed, 1);
  // Remove them all: nothing is left to sum up.
  r.apply(event([], [1, 2, 3, 4, 5]));
  r.flush();
  assert.equal(r.finished, null);
  assert.equal(m.totalsText(r.images.values()), "No images yet");
});

test("a summary of a batch that was restored entirely has nothing to tell; a server restart forgets the batch", () => {
  const r = registry();
  r.replace([info(1, S().WAITING), info(2, S().WAITING)], []);
  r.apply(event([info(1, S().COMPRESSED), info(2, S().COMPRESSED)]));
  r.flush();
  assert.ok(m.worthSummary(m.countImages(r.finished, r.images)));
  r.apply(event([info(1, S().RESTORED), info(2, S().RESTORED)]));
  r.flush();
  assert.equal(m.worthSummary(m.countImages(r.finished, r.images)), false);
  r.clear();
  r.replace([], []);
  r.flush();
  assert.equal(r.finished, null);
  assert.equal(r.batch, null);
});

test("after a reload and in a second tab the batch counts every image of it, also those that finished before", () => {
  const storage = new Storage();
  const ids = Array.from({ length: 46 }, (_, i) => i + 1);
  // The first page saw the whole batch queued, then 5 finished.
  const first = registry(5000);
  first.replace(ids.map((id) => info(id, S().IDLE)), []);
  first.apply(event(ids.map((id) => info(id, S().WAITING))));
  first.flush();
  m.saveBatch(first, storage);
  const snapshot = ids.map((id) => info(id, id <= 5 ? S().COMPRESSED : id <= 8 ? S().COMPRESSING : S().WAITING));

  // A reload (or a second tab) reads the registry: only 41 are still active.
  const later = registry(9000);
  later.replace(snapshot, []);
  later.flush();
  assert.equal(m.countImages(later.batch.ids, later.images).total, 41, "without the stored batch the finished ones are lost");
  m.loadBatch(later, storage);
  later.flush();
  const counts = m.countImages(later.batch.ids, later.images);
  assert.equal(counts.total, 46);
  assert.equal(counts.finished, 5);
  assert.equal(later.batch.started, 5000, "the earlier start wins, so the rate holds");

  // Both tabs end with the same summary.
  const end = event(ids.map((id) => info(id, S().COMPRESSED)));
  for (const r of [first, later]) {
    r.apply(end);
    r.flush();
    assert.equal(m.countImages(r.finished, r.images).compressed, 46);
  }
});

test("a stored batch whose ids now name other pictures (a new server) is not taken", () => {
  const storage = new Storage();
  const old = registry();
  old.replace([info(1, S().WAITING), info(2, S().WAITING)], []);
  old.flush();
  m.saveBatch(old, storage);
  const fresh = registry();
  fresh.replace([info(1, S().IDLE, { path: "/other/1.png" }), info(2, S().IDLE, { path: "/other/2.png" })], []);
  m.loadBatch(fresh, storage);
  fresh.flush();
  assert.equal(fresh.batch, null);
  assert.equal(fresh.finished, null);
});

test("whole percents round down, and a saving near the ends keeps a decimal", () => {
  assert.equal(m.percentDone(997, 1000), 99);
  assert.equal(m.percentDone(1000, 1000), 100);
  assert.equal(m.percentDone(0, 0), 0);
  const r = registry();
  r.replace([info(1, S().COMPRESSED, { originalSize: 10000n, compressedSize: 30n })], []);
  assert.equal(m.totalsText(r.images.values()), "1 image, 10.0 kB → 30 bytes, saved 99.7%");
});
