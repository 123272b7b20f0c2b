// The time-left estimate with a made-up clock: close to the truth at a steady
// rate, smooth from second to second, moving while no result comes, and the
// same after a reload.
import assert from "node:assert/strict";
import { before, test } from "node:test";

import { load } from "./load.mjs";

let Eta;
before(async () => {
  ({ Eta } = await load("src/eta.ts"));
});

// 4 workers, each image 4 s: results come 4 at a time every 4 s (1 image/s).
const TOTAL = 200;
const finishedAt = (t) => Math.min(TOTAL, 4 * Math.floor(t / 4));

function run(eta, from, to, started, seen) {
  for (let t = from; t <= to; t++) {
    eta.update(started + t * 1000, finishedAt(t), started);
    seen.push({ t, left: eta.secondsLeft(started + t * 1000, TOTAL) });
  }
}

test("at a steady rate in bursts the estimate is near the truth and moves by about a second each second", () => {
  const eta = new Eta();
  const seen = [];
  run(eta, 0, 150, 0, seen);
  assert.equal(seen[0].left, null, "no rate before the first result");
  for (const { t, left } of seen.filter((s) => s.t >= 8)) {
    const truth = TOTAL - t;
    assert.ok(Math.abs(left - truth) <= 0.15 * truth + 4, `at ${t} s: ${left.toFixed(1)} s left, truly ${truth}`);
  }
  for (let i = 9; i < seen.length; i++) {
    const step = seen[i - 1].left - seen[i].left;
    assert.ok(step > 0 && step < 3, `from ${seen[i - 1].t} s to ${seen[i].t} s the estimate went ${seen[i - 1].left.toFixed(1)} -> ${seen[i].left.toFixed(1)}`);
  }
});

test("while no result comes the estimate keeps moving instead of freezing", () => {
  const eta = new Eta();
  const seen = [];
  run(eta, 0, 40, 0, seen);
  // Then a picture that takes long: 30 s without a result.
  const values = [];
  for (let t = 41; t <= 70; t++) values.push(eta.secondsLeft(t * 1000, TOTAL));
  const changes = values.slice(1).filter((v, i) => Math.abs(v - values[i]) > 0.05).length;
  assert.ok(changes >= values.length - 2, `the estimate changed ${changes} times in ${values.length - 1} s: ${values.map((v) => v.toFixed(0))}`);
  for (let i = 1; i < values.length; i++) {
    assert.ok(Math.abs(values[i] - values[i - 1]) <= 0.1 * values[i - 1], `a jump: ${values.map((v) => v.toFixed(0))}`);
  }
});

test("a reload starts from the batch's average, not from nothing, so the figure does not jump", () => {
  const started = 1_000_000;
  const eta = new Eta();
  run(eta, 0, 100, started, []);
  const before = eta.secondsLeft(started + 100_000, TOTAL);
  const reloaded = new Eta();
  reloaded.update(started + 100_000, finishedAt(100), started);
  const after = reloaded.secondsLeft(started + 100_000, TOTAL);
  assert.ok(Math.abs(after - before) <= 0.2 * before, `before the reload ${before.toFixed(1)} s, after ${after.toFixed(1)} s`);
});
