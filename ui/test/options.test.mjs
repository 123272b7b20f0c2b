// The page's option mapping (src/options.ts), its quality presets and the
// options remembered in storage, under node's test runner, without a browser:
// `node --test test/options.test.mjs` from ui/ (node_modules installed, as
// ui/build.sh leaves it). esbuild bundles the modules first (load.mjs).
import assert from "node:assert/strict";
import { before, test } from "node:test";

import { load } from "./load.mjs";

let m;
before(async () => {
  m = await load("src/options.ts", "src/presets.ts", "src/storage.ts");
});

const ALL = new Set(["output_dir", "webp_lossy", "webp_lossless", "target_size", "max_dimensions", "quality", "lossless"]);
const OPTIONS = {
  mode: "replace",
  outputDir: "",
  format: "",
  targetKb: "",
  maxWidth: "",
  maxHeight: "",
  qualityChoice: "smallest",
  quality: "",
  lossless: false,
  metadata: "",
  keepDates: true,
};

test("fitStoredInBox fits the picture as shown, keeps proportions, never enlarges", () => {
  const cases = [
    // [stored w, h, orientation, max w, max h, expected stored w, h]
    [5640, 3172, 1, 800, 600, 800, 450], // the photo: not stretched to 800x600
    [1000, 1000, 1, 800, 600, 600, 600],
    [640, 480, 1, 800, 600, 640, 480], // inside: not scaled
    [100, 50, 1, 4000, 3000, 100, 50], // never enlarged
    [5640, 3172, 1, 1000, 0, 1000, 562], // width alone
    [5640, 3172, 1, 0, 1000, 1778, 1000], // height alone
    [1000, 333, 1, 500, 500, 500, 167], // rounded to the nearest pixel
    [600, 300, 6, 150, 300, 300, 150], // shown 300x600: half size
    [600, 300, 8, 100, 0, 200, 100], // shown 300x600, width alone
  ];
  for (const [w, h, o, mw, mh, ew, eh] of cases) {
    assert.deepEqual(m.fitStoredInBox(w, h, o, mw, mh), [ew, eh], `${w}x${h} o${o} into ${mw}x${mh}`);
  }
  for (let o = 1; o <= 8; o++) {
    const tall = o >= 5;
    assert.deepEqual(m.fitStoredInBox(4000, 2000, o, 1000, 400), tall ? [400, 200] : [800, 400], `orientation ${o}`);
    assert.deepEqual(m.fitStoredInBox(300, 200, o, 300, 300), [300, 200], `inside, orientation ${o}`);
  }
});

test("planRequests sends each image the stored dimensions of its own fit", () => {
  const images = [
    { id: 1, width: 5640, height: 3172, orientation: 1 }, // landscape
    { id: 2, width: 3172, height: 5640, orientation: 6 }, // portrait phone photo, stored sideways
    { id: 3, width: 640, height: 480, orientation: 1 }, // inside the box
    { id: 4, width: 0, height: 0, orientation: 0 }, // could not be probed
    { id: 5, width: 5640, height: 3172, orientation: 1 }, // same as 1: same request
  ];
  const plan = m.planRequests(images, { ...OPTIONS, targetKb: "200", maxWidth: "800", maxHeight: "600" }, ALL);
  const got = plan.requests.map((r) => [r.ids, r.options.targetWidth, r.options.targetHeight, r.options.targetSize]);
  assert.deepEqual(got, [
    [[1, 5], 800, 450, 200000],
    // shown 3172x5640 into 800x600: 337x600 shown, 600x337 stored
    [[2], 600, 337, 200000],
    [[3], 640, 480, 200000],
  ]);
  assert.deepEqual(plan.unknownSize, [4]);

  // No box: one request, no dimensions, every image (known or not).
  const plain = m.planRequests(images, { ...OPTIONS, targetKb: "200" }, ALL);
  assert.equal(plain.requests.length, 1);
  assert.deepEqual(plain.requests[0].ids, [1, 2, 3, 4, 5]);
  assert.equal(plain.requests[0].options.targetWidth, 0);
  assert.deepEqual(plain.unknownSize, []);

  // A box without a target size is not sent (the wire reads it only with one).
  const noTarget = m.planRequests(images, { ...OPTIONS, maxWidth: "800" }, ALL);
  assert.equal(noTarget.requests[0].options.targetWidth, 0);
  assert.equal(noTarget.requests[0].ids.length, 5);
});

test("sharedOptions refuses what the engine would refuse, in words", () => {
  const cases = [
    [{ targetKb: "0" }, /target size must be a number/],
    [{ targetKb: "100", maxWidth: "-5" }, /whole numbers of pixels/],
    [{ targetKb: "100", lossless: true }, /cannot aim at a target size/],
    [{ format: "webp_lossy", lossless: true }, /cannot be lossy WebP/],
    [{ qualityChoice: "custom", quality: "101" }, /from 1 to 100/],
    [{ qualityChoice: "custom", quality: "50.5" }, /whole number from 1 to 100/],
    [{ mode: "folder", outputDir: " " }, /Choose an output folder/],
  ];
  for (const [change, message] of cases) {
    assert.throws(() => m.sharedOptions({ ...OPTIONS, ...change }, ALL), message, JSON.stringify(change));
  }
});

test("resultDimensions says before and after only when they changed", () => {
  assert.equal(m.resultDimensions({ width: 5640, height: 3172, compressedWidth: 379, compressedHeight: 213 }), "5640×3172 → 379×213");
  assert.equal(m.resultDimensions({ width: 800, height: 600, compressedWidth: 800, compressedHeight: 600 }), "800×600");
  assert.equal(m.resultDimensions({ width: 800, height: 600, compressedWidth: 0, compressedHeight: 0 }), undefined);
});

test("a quality preset sends its quality; the default's sends none, as before the presets", () => {
  const byId = Object.fromEntries(m.QUALITY_PRESETS.map((p) => [p.id, p]));
  const cases = [
    // [options changed, quality on the wire]
    [{ qualityChoice: "visually_lossless" }, byId.visually_lossless.quality],
    [{ qualityChoice: "balanced" }, byId.balanced.quality],
    [{ qualityChoice: "smallest" }, 0], // the server's default, 67 for a JPEG
    [{ qualityChoice: "balanced", quality: "20" }, byId.balanced.quality], // a number typed earlier waits
    [{ qualityChoice: "custom", quality: "20" }, 20],
    [{ qualityChoice: "custom", quality: " 100 " }, 100],
    [{ qualityChoice: "custom", quality: "" }, 0],
    [{ qualityChoice: "visually_lossless", lossless: true }, 0], // lossless takes no quality
    [{ qualityChoice: "visually_lossless", format: "webp_lossy" }, byId.visually_lossless.quality],
  ];
  for (const [change, quality] of cases) {
    assert.equal(m.sharedOptions({ ...OPTIONS, ...change }, ALL).quality, quality, JSON.stringify(change));
  }
  // A server without the quality option gets none.
  assert.equal(m.sharedOptions({ ...OPTIONS, qualityChoice: "balanced" }, new Set(["lossless"])).quality, 0);
});

test("the presets: best first, the default quality among them and chosen at the start", () => {
  const qualities = m.QUALITY_PRESETS.map((p) => p.quality);
  assert.deepEqual([...qualities].sort((a, b) => b - a), qualities);
  assert.equal(new Set(qualities).size, qualities.length);
  const distances = m.QUALITY_PRESETS.map((p) => p.distance);
  assert.deepEqual([...distances].sort((a, b) => a - b), distances, "a better preset is nearer the original");
  assert.equal(m.findPreset(m.DEFAULT_CHOICE).quality, m.DEFAULT_QUALITY);
  assert.equal(m.DEFAULT_QUALITY, 67);
  assert.equal(m.DEFAULT_OPTIONS.qualityChoice, m.DEFAULT_CHOICE);
});

test("loadOptions: a saved choice stays, a number saved before the presets becomes a custom quality", () => {
  const saved = new Map();
  globalThis.localStorage = { getItem: (k) => saved.get(k) ?? null, setItem: (k, v) => saved.set(k, v) };
  try {
    const cases = [
      // [saved options, expected choice, expected quality]
      [undefined, m.DEFAULT_CHOICE, ""],
      [{ quality: "" }, m.DEFAULT_CHOICE, ""],
      [{ quality: "80" }, "custom", "80"],
      [{ qualityChoice: "balanced", quality: "80" }, "balanced", "80"],
      [{ qualityChoice: "custom", quality: "" }, "custom", ""],
      [{ qualityChoice: "ultra", quality: "" }, m.DEFAULT_CHOICE, ""],
      [{ qualityChoice: 5 }, m.DEFAULT_CHOICE, ""],
    ];
    for (const [stored, choice, quality] of cases) {
      saved.clear();
      if (stored) saved.set("options", JSON.stringify(stored));
      const options = m.loadOptions();
      assert.equal(options.qualityChoice, choice, JSON.stringify(stored));
      assert.equal(options.quality, quality, JSON.stringify(stored));
    }
    // What is saved comes back.
    m.saveOptions({ ...m.DEFAULT_OPTIONS, qualityChoice: "visually_lossless" });
    assert.equal(m.loadOptions().qualityChoice, "visually_lossless");
  } finally {
    delete globalThis.localStorage;
  }
});
