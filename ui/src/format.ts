// Numbers and server texts as a person reads them.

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

export function formatDuration(seconds: number): string {
  if (!isFinite(seconds) || seconds < 0) return "";
  if (seconds < 60) return `${Math.max(1, Math.round(seconds))} s`;
  const minutes = Math.round(seconds / 60);
  if (minutes < 60) return `${minutes} min`;
  return `${Math.floor(minutes / 60)} h ${minutes % 60} min`;
}

// A compression error in words; the raw text stays available as a tooltip.
export function humanError(raw: string): string {
  const [code, size] = raw.split(",", 2);
  const closest = size && /^\d+$/.test(size) ? ` (closest: ${formatBytes(Number(size))})` : "";
  switch (code) {
    case "COMPRESS_LARGER":
      return "already the smallest it can be";
    case "ALREADY_COMPRESSED":
      return "already compressed; restore it first";
    case "FORMAT_NOT_SUPPORTED":
      return "not a picture that can be compressed this way";
    case "RENAME_FILENAME_FAILED":
      return "could not be moved aside while compressing (is its folder writable?)";
    case "TARGET_SIZE_REQUIRED":
      return "the target size is too small";
    case "TARGET_SIZE_PREDICT_SEARCH_NOT_FOUND":
    case "TARGET_SIZE_BINARY_SEARCH_NOT_FOUND":
      return `could not get down to the target size${closest}`;
    case "NO_QUALITY_FOUND":
      return "PNG and GIF cannot get that small at these dimensions";
    case "COMPRESS_FILE_FAILED":
      return "the result could not be read back";
    case "unsupported format for webp compressions":
      return "cannot be converted to WebP";
  }
  const lower = raw.toLowerCase();
  if (lower.includes("no such file")) return "the file is gone";
  if (lower.includes("permission denied")) return "not allowed to write there";
  if (lower.includes("no space left")) return "the disk is full";
  if (lower.startsWith("exit status") || lower.startsWith("epeg")) return "the encoder failed on this picture";
  return raw;
}

export function splitPath(path: string): { dir: string; name: string } {
  const cut = path.lastIndexOf("/");
  if (cut < 0) return { dir: "", name: path };
  return { dir: cut === 0 ? "/" : path.slice(0, cut), name: path.slice(cut + 1) };
}
