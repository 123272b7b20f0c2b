// The page's options mapped onto compression requests. Pure functions, so that
// node's test runner checks them without a browser (test/options.test.mjs).
//
// "Max width" and "Max height" bound each picture as it is shown (its EXIF
// orientation applied), keep its proportions and never enlarge it. The wire's
// targetWidth/targetHeight are exact stored dimensions, so the page computes
// them per image and sends one request per distinct pair.
import { findPreset, presetWireQuality } from "./presets";
import type { Options } from "./storage";

export interface WireOptions {
  outputDir: string;
  format: string;
  targetSize: number; // bytes; 0: none
  targetWidth: number;
  targetHeight: number;
  quality: number;
  lossless: boolean;
  metadata: string;
  keepDates?: boolean; // absent: the server's default (keep)
}

// What the mapping needs of an image: its id and its size as shown.
export interface Pictured {
  id: number;
  width: number; // 0: unknown
  height: number;
  orientation: number; // 1 to 8; 0: unknown
}

export interface Request {
  ids: number[];
  options: WireOptions;
}

export interface Plan {
  requests: Request[];
  unknownSize: number[]; // left out: a box was asked for and their size is unknown
}

function count(text: string): number {
  const n = Number(text.trim());
  return Number.isFinite(n) && n > 0 ? Math.floor(n) : 0;
}

// The options shared by every image; targetWidth/targetHeight hold the box
// (0: that side unbounded). Throws an Error whose message is for the person.
export function sharedOptions(options: Options, features: Set<string>): WireOptions {
  const outputDir = features.has("output_dir") && options.mode === "folder" ? options.outputDir.trim() : "";
  if (features.has("output_dir") && options.mode === "folder" && !outputDir) {
    throw new Error("Choose an output folder first, or let the results replace the originals.");
  }
  const targetKb = features.has("target_size") ? count(options.targetKb) : 0;
  if (features.has("target_size") && options.targetKb.trim() !== "" && !targetKb) {
    throw new Error("The target size must be a number of kB above 0.");
  }
  let width = 0;
  let height = 0;
  if (targetKb && features.has("max_dimensions")) {
    width = count(options.maxWidth);
    height = count(options.maxHeight);
    if ((options.maxWidth.trim() !== "" && !width) || (options.maxHeight.trim() !== "" && !height)) {
      throw new Error("The maximum width and height must be whole numbers of pixels above 0.");
    }
  }
  const format = options.format && features.has(options.format) ? options.format : "";
  const lossless = features.has("lossless") && options.lossless;
  if (lossless && targetKb) throw new Error("Lossless results cannot aim at a target size; clear one of them.");
  if (lossless && format === "webp_lossy") throw new Error("Lossless results cannot be lossy WebP; choose another format.");
  const quality = features.has("quality") && !lossless ? wireQuality(options) : 0;
  const metadata = features.has("metadata") ? options.metadata : "";
  const keepDates = features.has("keep_dates") ? { keepDates: options.keepDates } : {};
  return { outputDir, format, targetSize: targetKb * 1000, targetWidth: width, targetHeight: height, quality, lossless, metadata, ...keepDates };
}

// A preset's quality, or the custom number (empty: the server's default).
function wireQuality(options: Options): number {
  const preset = findPreset(options.qualityChoice);
  if (preset) return presetWireQuality(preset);
  const quality = /^\s*\d+\s*$/.test(options.quality) ? count(options.quality) : 0;
  if (options.quality.trim() !== "" && (!quality || quality > 100)) {
    throw new Error("The quality must be a whole number from 1 to 100.");
  }
  return quality;
}

function swapsSides(orientation: number): boolean {
  return orientation >= 5 && orientation <= 8;
}

// a * b / c rounded to the nearest whole pixel, at least 1.
function scaledSide(a: number, b: number, c: number): number {
  return Math.max(1, Math.floor((2 * a * b + c) / (2 * c)));
}

// The stored dimensions that fit the picture, as shown, inside maxWidth x
// maxHeight (0: unbounded), proportions kept, never enlarged. A picture that
// fits already gets its own stored dimensions.
export function fitStoredInBox(
  storedWidth: number,
  storedHeight: number,
  orientation: number,
  maxWidth: number,
  maxHeight: number,
): [number, number] {
  const swap = swapsSides(orientation);
  const w = swap ? storedHeight : storedWidth;
  const h = swap ? storedWidth : storedHeight;
  const bw = maxWidth > 0 && maxWidth < w ? maxWidth : w;
  const bh = maxHeight > 0 && maxHeight < h ? maxHeight : h;
  if (bw === w && bh === h) return [storedWidth, storedHeight];
  const fit: [number, number] =
    bw * h <= bh * w ? [bw, Math.min(bh, scaledSide(h, bw, w))] : [Math.min(bw, scaledSide(w, bh, h)), bh];
  return swap ? [fit[1], fit[0]] : fit;
}

// One request per distinct set of options, images in the order given.
export function planRequests(images: Pictured[], options: Options, features: Set<string>): Plan {
  const shared = sharedOptions(options, features);
  const box = shared.targetWidth > 0 || shared.targetHeight > 0;
  if (!box) return { requests: images.length ? [{ ids: images.map((i) => i.id), options: shared }] : [], unknownSize: [] };
  const byDims = new Map<string, Request>();
  const unknownSize: number[] = [];
  for (const img of images) {
    if (img.width <= 0 || img.height <= 0) {
      unknownSize.push(img.id);
      continue;
    }
    // The page has the shown size; the stored one is it turned back.
    const swap = swapsSides(img.orientation);
    const [w, h] = fitStoredInBox(
      swap ? img.height : img.width,
      swap ? img.width : img.height,
      img.orientation,
      shared.targetWidth,
      shared.targetHeight,
    );
    const key = `${w}x${h}`;
    let request = byDims.get(key);
    if (!request) {
      request = { ids: [], options: { ...shared, targetWidth: w, targetHeight: h } };
      byDims.set(key, request);
    }
    request.ids.push(img.id);
  }
  return { requests: [...byDims.values()], unknownSize };
}

// "5640×3172", or "" when unknown.
export function dimensionsText(width: number, height: number): string {
  return width > 0 && height > 0 ? `${width}×${height}` : "";
}

// "5640×3172 → 800×450" for a result whose dimensions changed, the one size
// when they did not, undefined when the result's are unknown.
export function resultDimensions(img: {
  width: number;
  height: number;
  compressedWidth: number;
  compressedHeight: number;
}): string | undefined {
  const before = dimensionsText(img.width, img.height);
  const after = dimensionsText(img.compressedWidth, img.compressedHeight);
  if (!after) return undefined;
  return before && before !== after ? `${before} → ${after}` : after;
}
