// Numbers and paths as a person reads them.

const UNITS = ["bytes", "kB", "MB", "GB", "TB"];

// 8100000 -> "8.1 MB"; decimal units, like file managers.
export function formatBytes(bytes: number): string {
  if (bytes < 1000) return `${bytes} ${bytes === 1 ? "byte" : "bytes"}`;
  let value = bytes;
  let unit = 0;
  while (value >= 1000 && unit < UNITS.length - 1) {
    value /= 1000;
    unit++;
  }
  return `${value >= 100 ? value.toFixed(0) : value.toFixed(1)} ${UNITS[unit]}`;
}

export function formatCount(n: number, one: string, many: string): string {
  return `${n.toLocaleString("en-US")} ${n === 1 ? one : many}`;
}

// Share saved, 0..100, rounded; negative results are not possible (the server
// refuses a larger result), but never show "-0%".
export function savingPercent(before: number, after: number): number {
  if (before <= 0) return 0;
  return Math.max(0, Math.round((1 - after / before) * 100));
}

// The share saved as shown: "37%"; near the ends one decimal, so a result
// that is still there never reads "100%" and a small saving never "0%".
export function savingPercentText(before: number, after: number): string {
  if (before <= 0) return "0%";
  const share = Math.max(0, (1 - after / before) * 100);
  if (after > 0 && share >= 99.5) return `${Math.min(99.9, Math.floor(share * 10) / 10)}%`;
  if (share > 0 && share < 0.5) return `${Math.max(0.1, Math.floor(share * 10) / 10)}%`;
  return `${Math.round(share)}%`;
}

export function formatDuration(seconds: number): string {
  if (!isFinite(seconds) || seconds < 0) return "";
  if (seconds < 60) return `${Math.max(1, Math.round(seconds))} s`;
  const minutes = Math.round(seconds / 60);
  if (minutes < 60) return `${minutes} min`;
  return `${Math.floor(minutes / 60)} h ${minutes % 60} min`;
}

export function splitPath(path: string): { dir: string; name: string } {
  const cut = path.lastIndexOf("/");
  if (cut < 0) return { dir: "", name: path };
  return { dir: cut === 0 ? "/" : path.slice(0, cut), name: path.slice(cut + 1) };
}
