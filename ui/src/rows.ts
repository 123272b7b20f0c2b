// Which images the list shows, and in which order.
import { ending, type Img, State } from "./registry";

export type SortKey = "name" | "size" | "saving";
export interface Sort {
  key: SortKey;
  descending: boolean;
}

export type Filter = "all" | "idle" | "waiting" | "compressing" | "compressed" | "kept" | "stopped" | "failed" | "restored";
export const FILTERS: [Filter, string][] = [
  ["all", "All images"],
  ["idle", "Not compressed"],
  ["waiting", "Waiting"],
  ["compressing", "Compressing"],
  ["compressed", "Compressed"],
  ["kept", "Kept: already optimal"],
  ["stopped", "Stopped"],
  ["failed", "Failed"],
  ["restored", "Restored"],
];

export function shown(img: Img, filter: Filter): boolean {
  switch (filter) {
    case "all":
      return true;
    case "idle":
      return img.state === State.IDLE;
    case "waiting":
      return img.state === State.WAITING;
    case "compressing":
      return img.state === State.COMPRESSING;
    case "compressed":
      return img.state === State.COMPRESSED;
    case "kept":
      return ending(img) === "kept";
    case "stopped":
      return ending(img) === "stopped";
    case "failed":
      return ending(img) === "failed";
    case "restored":
      return img.state === State.RESTORED;
  }
}

const collator = new Intl.Collator("en", { numeric: true, sensitivity: "base" });

function saving(img: Img): number {
  return img.state === State.COMPRESSED && img.original > 0 ? 1 - img.compressed / img.original : -1;
}

export function sortImages(images: Img[], { key, descending }: Sort): Img[] {
  const sign = descending ? -1 : 1;
  const byName = (a: Img, b: Img) => collator.compare(a.name, b.name) || collator.compare(a.dir, b.dir) || a.id - b.id;
  const compare =
    key === "name"
      ? byName
      : key === "size"
        ? (a: Img, b: Img) => a.original - b.original || a.id - b.id
        : (a: Img, b: Img) => saving(a) - saving(b) || a.id - b.id;
  return images.sort((a, b) => sign * compare(a, b));
}
