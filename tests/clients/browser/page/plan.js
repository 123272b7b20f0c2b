// What the browser scenario does to each picture, shared by the page (which
// sends the requests) and by the Node test (which makes the pictures and
// checks the disk). No imports, so that both can load it as it stands.

export const WIDTH = 360;
export const HEIGHT = 240;

// The largest side of a thumbnail; the placeholder picture is larger.
export const THUMBNAIL_BOX = 120;

// One Compress request per kind; the options of a request are shared by all
// of its images, so the target-size request names one picture only.
export const KINDS = {
  inPlace: "compressed in place",
  outputDir: "compressed into the output folder",
  webp: "converted to WebP in place",
  targetSize: "compressed to a target size",
};

export const PICTURES = [
  { name: "a-photo.jpg", kind: "inPlace" },
  { name: "b-photo.jpg", kind: "targetSize" },
  { name: "c-chart.png", kind: "outputDir" },
  { name: "d-chart.png", kind: "webp" },
  { name: "e-anim.gif", kind: "inPlace" },
  { name: "f-anim.gif", kind: "outputDir" },
];

// The wanted size of the target-size request, as a share of the original.
export const TARGET_SHARE = 0.5;

export function targetSizeOf(originalSize) {
  return Math.floor(originalSize * TARGET_SHARE);
}

// The CompressOptions of the request for `kind`.
export function optionsFor(kind, { outputDir, originalSize }) {
  switch (kind) {
    case "inPlace":
      return {};
    case "outputDir":
      return { outputDir };
    case "webp":
      return { format: "webp_lossy" };
    case "targetSize":
      return { targetSize: BigInt(targetSizeOf(originalSize)) };
  }
  throw new Error(`no options for ${kind}`);
}

// Where the result of a picture lies, relative to its folder or the output folder.
export function resultName({ name, kind }) {
  return kind === "webp" ? `${name}.webp` : name;
}
