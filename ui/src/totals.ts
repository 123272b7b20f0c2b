// The counts the page shows, read from the records every time they are shown
// (never counted from events), so they hold after a reload, in every tab, and
// after a Restore, a Remove or a server restart.
import { formatBytes, formatCount, savingPercentText } from "./format";
import { ending, type Img, isActive, State } from "./registry";

export interface Counts {
  total: number;
  finished: number; // neither waiting nor compressing
  compressed: number;
  kept: number; // already optimal: the result was not smaller
  stopped: number;
  failed: number;
  saved: number; // bytes, over the compressed ones
}

export function countImages(ids: Iterable<number>, images: Map<number, Img>): Counts {
  const counts: Counts = { total: 0, finished: 0, compressed: 0, kept: 0, stopped: 0, failed: 0, saved: 0 };
  for (const id of ids) {
    const img = images.get(id);
    if (!img) continue;
    counts.total++;
    if (isActive(img.state)) continue;
    counts.finished++;
    if (img.state === State.COMPRESSED) {
      counts.compressed++;
      counts.saved += img.original - img.compressed;
    } else {
      const end = ending(img);
      if (end === "kept") counts.kept++;
      else if (end === "stopped") counts.stopped++;
      else if (end === "failed") counts.failed++;
    }
  }
  return counts;
}

// Whether a finished batch still has anything to tell (everything restored or
// removed since: no).
export function worthSummary(c: Counts): boolean {
  return c.compressed + c.kept + c.stopped + c.failed > 0;
}

// "3 compressed, 1 kept: already optimal, 2 stopped, 1 failed".
export function outcomeText(c: Counts): string {
  const parts = [`${formatCount(c.compressed, "image", "images")} compressed`];
  if (c.kept > 0) parts.push(`${c.kept} kept: already optimal`);
  if (c.stopped > 0) parts.push(`${c.stopped} stopped`);
  if (c.failed > 0) parts.push(`${c.failed} failed`);
  return parts.join(", ");
}

// The line at the foot of the page, over every image in the list.
export function totalsText(images: Iterable<Img>): string {
  let count = 0;
  let before = 0;
  let after = 0;
  let compressed = 0;
  for (const img of images) {
    count++;
    before += img.original;
    if (img.state === State.COMPRESSED) {
      compressed++;
      after += img.compressed;
    } else {
      after += img.original;
    }
  }
  if (count === 0) return "No images yet";
  const head = `${formatCount(count, "image", "images")}, ${formatBytes(before)}`;
  if (compressed === 0) return `${head}, none compressed yet`;
  return `${head} → ${formatBytes(after)}, saved ${savingPercentText(before, after)}`;
}

// Whole percent done, rounded down: "100" only when everything is done.
export function percentDone(finished: number, total: number): number {
  if (total <= 0) return 0;
  return Math.floor((finished / total) * 100);
}
